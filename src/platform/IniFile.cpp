#include "platform/IniFile.h"

#include "platform/SysUtils.h"

TIniFile::TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    std::string v;
    if (Lookup(Section, Ident, v)) return v;
    return Default;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
    std::string v;
    // Only a missing key returns here; an empty value goes on to StrToIntDef.
    if (!Lookup(Section, Ident, v)) return Default;
    return StrToIntDef(v, Default);
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    std::string v;
    return Lookup(Section, Ident, v);
}

TIniFile::TFileState TIniFile::Probe(std::string& VReason) const {
    const TFileState State = ProbeFile(VReason);
    if (State == fsUnreadable) Failed(VReason);
    return State;
}

std::string TIniFile::ReadFailure() const {
    std::scoped_lock Guard(FLock);
    return FReadFailure;
}

std::vector<std::pair<std::string, std::string>> TIniFile::AskedKeys() const {
    std::scoped_lock Guard(FLock);
    return {FAsked.begin(), FAsked.end()};
}

void TIniFile::Asked(const std::string& Section, const std::string& Ident) const {
    std::scoped_lock Guard(FLock);
    FAsked.emplace(Section, Ident);
}

void TIniFile::Failed(const std::string& AReason) const {
    std::scoped_lock Guard(FLock);
    if (FReadFailure.empty()) FReadFailure = AReason;
}
