#include "http/IdMimeTable.h"

#include <mutex>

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
    for (const auto& [Ext, Type] : Found.ExtensionKeys) {
        if (!Ext.empty() && Ext[0] == '.') FExtensionTypes->SetValues(Ext, Type);
    }
    for (const auto& [Type, Ext] : Found.DatabaseKeys) {
        // A database entry that records no extension says nothing about any
        // file name; filed under "" it would type every extensionless file.
        if (Ext.empty()) continue;
        FDatabaseTypes->SetValues(Ext, Type);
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
