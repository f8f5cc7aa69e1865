#include "platform/IniFile.h"

#include <windows.h>

#include "platform/SysUtils.h"

// On Windows the settings file is read by the system's own profile reader, so
// a file edited with the system's tools reads exactly as they show it (it reads
// "Unicode" files itself). That reader wants a full path: a bare name is looked
// for in the Windows directory. It reports no failure of its own: Probe opens the
// file to learn whether it can be read.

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

/// A list of names the reader hands out one after another, each ended by a zero; AGet
/// fills a buffer of the given size and returns what it wrote, the size less 2 when the
/// list did not fit.
template <class F>
std::vector<std::string> NameList(F AGet) {
    for (DWORD Size = 4096;; Size *= 2) {
        std::string Buffer(Size, '\0');
        const DWORD Length = AGet(Buffer.data(), Size);
        if (Length + 2 >= Size && Size < (1u << 24)) continue;
        std::vector<std::string> Names;
        for (size_t Pos = 0; Pos < Length;) {
            const size_t End = Buffer.find('\0', Pos);
            if (End == Pos || End == std::string::npos) break;
            Names.push_back(Buffer.substr(Pos, End - Pos));
            Pos = End + 1;
        }
        return Names;
    }
}

}  // namespace

bool TIniFile::Lookup(const std::string& Section, const std::string& Ident, std::string& Value) const {
    Asked(Section, Ident);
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

TIniFile::TFileState TIniFile::ProbeFile(std::string& VReason) const {
    const HANDLE File = ::CreateFileA(FFileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) {
        const DWORD Error = ::GetLastError();
        if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND) return fsMissing;
        VReason = SystemErrorText(static_cast<int>(Error));
        return fsUnreadable;
    }
    char Byte;
    DWORD Got = 0;
    const bool Readable = ::ReadFile(File, &Byte, 1, &Got, nullptr) != 0;
    const DWORD Error = ::GetLastError();
    ::CloseHandle(File);
    if (Readable) return fsRead;
    VReason = SystemErrorText(static_cast<int>(Error));
    return fsUnreadable;
}

std::vector<std::string> TIniFile::ReadSections() const {
    return NameList([this](char* ABuffer, DWORD ASize) {
        return ::GetPrivateProfileSectionNamesA(ABuffer, ASize, FFileName.c_str());
    });
}

std::vector<std::string> TIniFile::ReadSectionKeys(const std::string& Section) const {
    return NameList([this, &Section](char* ABuffer, DWORD ASize) {
        return ::GetPrivateProfileStringA(Section.c_str(), nullptr, "", ABuffer, ASize, FFileName.c_str());
    });
}
