#include "http/IdMimeTable.h"

#include <mutex>
#include <unordered_map>

#include "platform/SysUtils.h"

namespace {

// Sets AName=AValue in AList as its name=value rules do (the first entry of
// that name, names compared without regard to case), with an index so that
// a reload of the whole registry stays linear in its size.
class TNameValueMerger {
public:
    explicit TNameValueMerger(TStringList& AList) : FList(AList) {
        for (int I = 0; I < FList.Count(); ++I) FIndex.emplace(LowerCaseAscii(FList.Names(I)), I);
    }

    void Set(const std::string& AName, const std::string& AValue) {
        const std::string Line = AName + FList.NameValueSeparator() + AValue;
        const auto [It, Added] = FIndex.emplace(LowerCaseAscii(AName), FList.Count());
        if (Added) {
            FList.Add(Line);
        } else {
            FList.Put(It->second, Line);
        }
    }

private:
    TStringList& FList;
    std::unordered_map<std::string, int> FIndex;  // lower-cased name -> first line with it
};

}  // namespace

TIdMimeTable::TIdMimeTable(bool AFillNow, std::string ARegistrySource)
    : FRegistrySource(std::move(ARegistrySource)),
      FExtensionTypes(std::make_unique<TStringList>()),
      FDatabaseTypes(std::make_unique<TStringList>()) {
    if (AFillNow) LoadFromRegistry();
}

TIdMimeTable::~TIdMimeTable() = default;

void TIdMimeTable::LoadFromRegistry() {
    // Read outside the lock: lookups on other threads only wait for the merge.
    const TIdContentTypeRegistrations Found = ReadContentTypeRegistry(FRegistrySource);

    std::unique_lock<std::shared_mutex> Guard(FLock);
    TNameValueMerger Extensions(*FExtensionTypes);
    for (const auto& [Ext, Type] : Found.ExtensionKeys) {
        if (Ext.size() > 1 && Ext[0] == '.' && !Type.empty()) Extensions.Set(Ext, Type);
    }
    TNameValueMerger Database(*FDatabaseTypes);
    for (const auto& [Type, Ext] : Found.DatabaseKeys) {
        // A database entry that records no extension says nothing about any
        // file name; filed under "" it would type every extensionless file.
        if (Ext.empty() || Type.empty()) continue;
        Database.Set(Ext, Type);
    }
}

std::string TIdMimeTable::ExtensionOf(const std::string& AFileName) {
    const size_t Dot = AFileName.rfind('.');
    if (Dot == std::string::npos) return std::string();
    if (AFileName.find_first_of("\\:", Dot + 1) != std::string::npos) return std::string();
    return AFileName.substr(Dot);
}

std::string TIdMimeTable::MediaTypeForFile(const std::string& AFileName) {
    const std::string Ext = ExtensionOf(AFileName);
    std::string Result;
    {
        std::shared_lock<std::shared_mutex> Guard(FLock);
        Result = FExtensionTypes->Values(Ext);
    }
    if (Result.empty()) {
        LoadFromRegistry();
        std::shared_lock<std::shared_mutex> Guard(FLock);
        Result = FDatabaseTypes->Values(Ext);
    }
    if (Result.empty()) Result = "application/octet-stream";
    return Result;
}
