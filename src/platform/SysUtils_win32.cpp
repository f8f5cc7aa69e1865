#include "platform/SysUtils.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string_view>

namespace {

int ComparePiece(const char* A, size_t ALength, const char* B, size_t BLength) {
    const int Result = ::CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A, static_cast<int>(ALength), B,
                                        static_cast<int>(BLength));
    if (Result == 0) {
        // Only a bad argument fails; fall back to the byte order rather than "equal".
        const int Raw = std::string_view(A, ALength).compare(std::string_view(B, BLength));
        return Raw < 0 ? -1 : Raw > 0 ? 1 : 0;
    }
    return Result - CSTR_EQUAL;
}

}  // namespace

int CompareTextLocale(const std::string& A, const std::string& B) {
    // The locale's rules give a zero byte no weight at all, so "name" and "name\0" would
    // be the same name. Zero bytes count here: the texts are compared piece by piece
    // between them, and a text with fewer pieces sorts first.
    size_t AStart = 0, BStart = 0;
    for (;;) {
        const size_t AEnd = std::min(A.find('\0', AStart), A.size());
        const size_t BEnd = std::min(B.find('\0', BStart), B.size());
        const int Result = ComparePiece(A.data() + AStart, AEnd - AStart, B.data() + BStart, BEnd - BStart);
        if (Result != 0) return Result;
        const bool AMore = AEnd < A.size(), BMore = BEnd < B.size();
        if (AMore != BMore) return AMore ? 1 : -1;
        if (!AMore) return 0;
        AStart = AEnd + 1;
        BStart = BEnd + 1;
    }
}

TLeadByteSet LeadBytes() {
    TLeadByteSet Set;
    CPINFO Info{};
    if (!::GetCPInfo(CP_ACP, &Info)) return Set;
    // Pairs of (first, last) values, ended by a pair of zeros.
    for (int I = 0; I + 1 < MAX_LEADBYTES && (Info.LeadByte[I] != 0 || Info.LeadByte[I + 1] != 0); I += 2) {
        for (unsigned V = Info.LeadByte[I]; V <= Info.LeadByte[I + 1] && V < 256; ++V) Set.set(V);
    }
    return Set;
}

TDateTime Now() {
    SYSTEMTIME T{};
    ::GetLocalTime(&T);
    FILETIME Local{};
    ::SystemTimeToFileTime(&T, &Local);
    ULARGE_INTEGER Ticks{};
    Ticks.LowPart = Local.dwLowDateTime;
    Ticks.HighPart = Local.dwHighDateTime;
    // File times count 100 ns from 1601-01-01, which is 109205 days before 1899-12-30.
    const double Days = static_cast<double>(Ticks.QuadPart) / (864000000000.0);
    return Days - 109205.0;
}

TLocalTime LocalTimeNow() {
    // Both readings come from one moment, so the offset is the zone's at that moment
    // (daylight saving time included) and never off by a tick between two clock reads.
    SYSTEMTIME Utc{};
    ::GetSystemTime(&Utc);
    SYSTEMTIME Local = Utc;
    ::SystemTimeToTzSpecificLocalTime(nullptr, &Utc, &Local);
    FILETIME UtcTicks{}, LocalTicks{};
    ::SystemTimeToFileTime(&Utc, &UtcTicks);
    ::SystemTimeToFileTime(&Local, &LocalTicks);
    ULARGE_INTEGER U{}, L{};
    U.LowPart = UtcTicks.dwLowDateTime;
    U.HighPart = UtcTicks.dwHighDateTime;
    L.LowPart = LocalTicks.dwLowDateTime;
    L.HighPart = LocalTicks.dwHighDateTime;
    const int64_t Difference = static_cast<int64_t>(L.QuadPart) - static_cast<int64_t>(U.QuadPart);
    // File times count 100 ns.
    const int OffsetMinutes = static_cast<int>(Difference / 600000000LL);
    return TLocalTime{Local.wYear,   Local.wMonth,  Local.wDay,          Local.wHour,
                      Local.wMinute, Local.wSecond, Local.wMilliseconds, OffsetMinutes};
}

uint32_t OsRandomWord() {
    uint32_t extra = 0;
    if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&extra), sizeof extra,
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return extra;
    return 0;
}

std::string CryptoRandomBytes(size_t Count) {
    std::string out(Count, '\0');
    if (Count == 0) return out;
    const NTSTATUS Status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                              static_cast<ULONG>(Count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(Status))
        throw EPlatformError(Format("The random source failed: status 0x%08x", static_cast<uint32_t>(Status)));
    return out;
}

uint64_t TickCountMs() { return static_cast<uint64_t>(::GetTickCount64()); }

TThreadID CurrentThreadId() { return static_cast<TThreadID>(::GetCurrentThreadId()); }

std::string GetCurrentDir() {
    const DWORD Needed = ::GetCurrentDirectoryA(0, nullptr);
    if (Needed == 0) return ".";
    std::string Buf(Needed, '\0');
    const DWORD Got = ::GetCurrentDirectoryA(Needed, Buf.data());
    if (Got == 0 || Got >= Needed) return ".";
    Buf.resize(Got);
    // A drive's root comes with its separator ("C:\"); no other directory does.
    if (Buf.size() > 3 && (Buf.back() == '\\' || Buf.back() == '/'))
        Buf.pop_back();
    else if (Buf.size() == 3 && Buf[1] == ':' && Buf.back() == '\\')
        Buf.pop_back();
    return Buf;
}

char PathDelim() { return '\\'; }

const char* LineBreak() { return "\r\n"; }

bool IsRelativePath(const std::string& FileName) {
    if (FileName.empty()) return true;
    if (FileName[0] == '\\' || FileName[0] == '/') return false;
    return !(FileName.size() >= 2 && FileName[1] == ':');
}

std::string ExtractFilePath(const std::string& FileName) {
    const std::string::size_type Separator = FileName.find_last_of("\\/:");
    return Separator == std::string::npos ? std::string() : FileName.substr(0, Separator + 1);
}

std::string SystemErrorText(int AError) {
    char* Text = nullptr;
    const DWORD Length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(AError), 0, reinterpret_cast<char*>(&Text), 0, nullptr);
    std::string Result = Length != 0 && Text != nullptr ? std::string(Text, Length) : std::string();
    if (Text != nullptr) ::LocalFree(Text);
    // The system ends its texts with a full stop and a line end; a message goes on after them.
    while (!Result.empty() &&
           (Result.back() == '\n' || Result.back() == '\r' || Result.back() == ' ' || Result.back() == '.'))
        Result.pop_back();
    if (Result.empty()) Result = Format("System error %u", static_cast<uint32_t>(AError));
    return Result;
}

int LastSystemError() { return static_cast<int>(::GetLastError()); }

bool RenameFile(const std::string& OldName, const std::string& NewName) {
    return ::MoveFileExA(OldName.c_str(), NewName.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool FileExists(const std::string& FileName) {
    const DWORD Attributes = ::GetFileAttributesA(FileName.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
