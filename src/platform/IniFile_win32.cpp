#include "platform/IniFile.h"

#include <windows.h>

// On Windows the settings file is read by the system's own profile reader, so
// a file edited with the system's tools reads exactly as they show it. That
// reader wants a full path: a bare name is looked for in the Windows directory.

namespace {

// One value, at most MaxValueLength characters, or ADefault when the key is
// not there.
std::string ProfileString(const std::string& AFile, const std::string& ASection, const std::string& AKey,
                          const char* ADefault) {
    char Buffer[TIniFile::MaxValueLength + 1] = {};
    const DWORD Length = ::GetPrivateProfileStringA(ASection.c_str(), AKey.c_str(), ADefault, Buffer,
                                                    sizeof Buffer, AFile.c_str());
    return std::string(Buffer, Length);
}

}  // namespace

bool TIniFile::Lookup(const std::string& Section, const std::string& Ident, std::string& Value) const {
    // The reader answers a missing key with the default it is given, so a key
    // present with an empty value and a missing one look alike: ask with two
    // different defaults; only a missing key returns each of them.
    std::string First = ProfileString(FFileName, Section, Ident, "");
    if (!First.empty()) {
        Value = std::move(First);
        return true;
    }
    const std::string Second = ProfileString(FFileName, Section, Ident, "\x01");
    if (Second == "\x01") return false;
    Value = Second;
    return true;
}
