#include "platform/IniFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SysUtils.h"

namespace {

// Blanks here are spaces and tabs; the format knows no other.
std::string TrimBlanks(const std::string& S) {
    size_t b = 0, e = S.size();
    while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
    while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
    // For a text of blanks only, b has reached e and the result is empty.
    return S.substr(b, e - b);
}

void AppendUtf8(std::string& AText, uint32_t ACode) {
    if (ACode < 0x80) {
        AText += static_cast<char>(ACode);
    } else if (ACode < 0x800) {
        AText += static_cast<char>(0xC0 | (ACode >> 6));
        AText += static_cast<char>(0x80 | (ACode & 0x3F));
    } else if (ACode < 0x10000) {
        AText += static_cast<char>(0xE0 | (ACode >> 12));
        AText += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        AText += static_cast<char>(0x80 | (ACode & 0x3F));
    } else {
        AText += static_cast<char>(0xF0 | (ACode >> 18));
        AText += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
        AText += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        AText += static_cast<char>(0x80 | (ACode & 0x3F));
    }
}

/// UTF-16 text after its byte-order mark, as UTF-8; false when it is not whole UTF-16.
bool Utf16ToUtf8(const std::string& ABytes, bool ABigEndian, std::string& VText) {
    if (ABytes.size() % 2 != 0) return false;
    auto Unit = [&](size_t I) {
        const auto A = static_cast<unsigned char>(ABytes[I]), B = static_cast<unsigned char>(ABytes[I + 1]);
        return static_cast<uint32_t>(ABigEndian ? (A << 8) | B : (B << 8) | A);
    };
    VText.clear();
    for (size_t I = 2; I < ABytes.size(); I += 2) {
        uint32_t Code = Unit(I);
        if (Code >= 0xDC00 && Code <= 0xDFFF) return false;
        if (Code >= 0xD800 && Code <= 0xDBFF) {
            if (I + 2 >= ABytes.size()) return false;
            const uint32_t Low = Unit(I + 2);
            if (Low < 0xDC00 || Low > 0xDFFF) return false;
            Code = 0x10000 + ((Code - 0xD800) << 10) + (Low - 0xDC00);
            I += 2;
        }
        AppendUtf8(VText, Code);
    }
    return true;
}

/// The file's bytes, or the state that kept them from being read.
TIniFile::TFileState ReadBytes(const std::string& AFileName, std::string& VBytes, std::string& VReason) {
    // Settings paths are written the Windows way ("dir\Options.ini").
    std::string Path = AFileName;
    for (char& C : Path)
        if (C == '\\') C = '/';
    int Fd;
    do {
        Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) {
        // Only a file that is not there gives the defaults; one that is there but may not
        // be read must not pass for an empty one.
        if (errno == ENOENT || errno == ENOTDIR) return TIniFile::fsMissing;
        VReason = SystemErrorText(errno);
        return TIniFile::fsUnreadable;
    }
    struct stat St {};
    if (::fstat(Fd, &St) == 0 && S_ISDIR(St.st_mode)) {
        ::close(Fd);
        VReason = SystemErrorText(EISDIR);
        return TIniFile::fsUnreadable;
    }
    VBytes.clear();
    char Buffer[8192];
    for (;;) {
        const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) {
            VReason = SystemErrorText(errno);
            ::close(Fd);
            return TIniFile::fsUnreadable;
        }
        if (N == 0) break;
        VBytes.append(Buffer, static_cast<size_t>(N));
    }
    ::close(Fd);
    return TIniFile::fsRead;
}

/// The file's text as UTF-8, or the state that kept it from being read.
TIniFile::TFileState ReadText(const std::string& AFileName, std::string& VText, std::string& VReason) {
    std::string Bytes;
    const TIniFile::TFileState State = ReadBytes(AFileName, Bytes, VReason);
    if (State != TIniFile::fsRead) return State;
    const bool Little = Bytes.compare(0, 2, "\xFF\xFE") == 0, Big = Bytes.compare(0, 2, "\xFE\xFF") == 0;
    if (Little || Big) {
        if (Utf16ToUtf8(Bytes, Big, VText)) return TIniFile::fsRead;
        VReason = "it begins as UTF-16 text but is not valid UTF-16";
        return TIniFile::fsUnreadable;
    }
    VText = Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? Bytes.substr(3) : std::move(Bytes);
    return TIniFile::fsRead;
}

/// Calls AEach(section, key, value) for every entry line and AEach(section, "", "") for
/// every section line, in the file's order, until it returns false. A key line has its
/// key and value trimmed; quotes are left on the value.
template <class F>
void ForEachLine(const std::string& AText, F AEach) {
    std::string Section;
    size_t Pos = 0;
    while (Pos < AText.size()) {
        size_t End = AText.find_first_of("\r\n", Pos);
        if (End == std::string::npos) End = AText.size();
        const std::string Line = TrimBlanks(AText.substr(Pos, End - Pos));
        Pos = End;
        if (Pos < AText.size() && AText[Pos] == '\r') ++Pos;
        if (Pos < AText.size() && AText[Pos] == '\n') ++Pos;

        if (Line.empty() || Line[0] == ';') continue;
        if (Line[0] == '[') {
            const size_t Close = Line.find(']');
            Section = TrimBlanks(Line.substr(1, Close == std::string::npos ? std::string::npos : Close - 1));
            if (!AEach(Section, std::string(), std::string(), true)) return;
            continue;
        }
        const size_t Eq = Line.find('=');
        if (Eq == std::string::npos) continue;
        if (!AEach(Section, TrimBlanks(Line.substr(0, Eq)), TrimBlanks(Line.substr(Eq + 1)), false)) return;
    }
}

}  // namespace

bool TIniFile::ReadFileText(std::string& Text) const {
    std::string Reason;
    const TFileState State = ReadText(FFileName, Text, Reason);
    if (State == fsUnreadable) Failed(Reason);
    return State == fsRead;
}

TIniFile::TFileState TIniFile::ProbeFile(std::string& VReason) const {
    std::string Text;
    return ReadText(FFileName, Text, VReason);
}

bool TIniFile::Lookup(const std::string& Section, const std::string& Ident, std::string& Value) const {
    Asked(Section, Ident);
    std::string Text;
    if (!ReadFileText(Text)) return false;
    const std::string WantSection = TrimBlanks(Section), WantKey = TrimBlanks(Ident);
    bool SectionSeen = false;  // the first matching section was entered
    bool InSection = false, Found = false;
    ForEachLine(Text,
                [&](const std::string& ASection, const std::string& AKey, std::string AValue, bool AHeader) {
                    if (AHeader) {
                        if (InSection) return false;  // only the first matching section counts
                        InSection = !SectionSeen && CompareTextLocale(ASection, WantSection) == 0;
                        SectionSeen = SectionSeen || InSection;
                        return true;
                    }
                    if (!InSection || CompareTextLocale(AKey, WantKey) != 0) return true;
                    if (AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') &&
                        AValue.back() == AValue.front())
                        AValue = AValue.substr(1, AValue.size() - 2);
                    if (AValue.size() > MaxValueLength) AValue.resize(MaxValueLength);
                    Value = AValue;
                    Found = true;
                    return false;
                });
    return Found;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> Sections;
    std::string Text;
    if (!ReadFileText(Text)) return Sections;
    ForEachLine(Text, [&](const std::string& ASection, const std::string&, const std::string&, bool AHeader) {
        if (AHeader) Sections.push_back(ASection);
        return true;
    });
    return Sections;
}

std::vector<std::string> TIniFile::ReadSectionKeys(const std::string& Section) const {
    std::vector<std::string> Keys;
    std::string Text;
    if (!ReadFileText(Text)) return Keys;
    const std::string WantSection = TrimBlanks(Section);
    bool SectionSeen = false, InSection = false;
    ForEachLine(Text,
                [&](const std::string& ASection, const std::string& AKey, const std::string&, bool AHeader) {
                    if (AHeader) {
                        if (InSection) return false;
                        InSection = !SectionSeen && CompareTextLocale(ASection, WantSection) == 0;
                        SectionSeen = SectionSeen || InSection;
                    } else if (InSection) {
                        Keys.push_back(AKey);
                    }
                    return true;
                });
    return Keys;
}
