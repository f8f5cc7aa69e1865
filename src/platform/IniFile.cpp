/*
 * Answers each read of a setting through a fresh Lookup, caching nothing, and supplies the
 * caller's default when that finds no key.
 */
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
