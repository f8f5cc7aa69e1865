#include "platform/AppendFile.h"

#include <windows.h>

#include <algorithm>

#include "platform/SysUtils.h"

// Shared for deleting too, so that a clean-up tool or another program's rotation can
// take the file away while it is open; the next record then notices and opens anew.

namespace {

[[noreturn]] void Fail(DWORD AError) { throw EPlatformError(SystemErrorText(static_cast<int>(AError))); }

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SameFile(HANDLE A, HANDLE B) {
    BY_HANDLE_FILE_INFORMATION X{}, Y{};
    return ::GetFileInformationByHandle(A, &X) && ::GetFileInformationByHandle(B, &Y) &&
           X.dwVolumeSerialNumber == Y.dwVolumeSerialNumber && X.nFileIndexHigh == Y.nFileIndexHigh &&
           X.nFileIndexLow == Y.nFileIndexLow;
}

}  // namespace

TAppendFile::TAppendFile(const std::string& AFileName) : FFileName(AFileName) {
    const HANDLE File = ::CreateFileA(AFileName.c_str(), GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) Fail(::GetLastError());
    FHandle = reinterpret_cast<intptr_t>(File);
    LARGE_INTEGER Size{};
    if (!::GetFileSizeEx(File, &Size)) {
        const DWORD Error = ::GetLastError();
        ::CloseHandle(File);
        Fail(Error);
    }
    FSize = Size.QuadPart;
    if (FSize > 0) {
        LARGE_INTEGER At{};
        At.QuadPart = FSize - 1;
        char Last = '\n';
        DWORD Got = 0;
        if (!::SetFilePointerEx(File, At, nullptr, FILE_BEGIN) || !::ReadFile(File, &Last, 1, &Got, nullptr) ||
            Got != 1)
            Last = '\n';
        FEndsWithLineEnd = Last == '\n';
    }
}

TAppendFile::~TAppendFile() { ::CloseHandle(reinterpret_cast<HANDLE>(FHandle)); }

void TAppendFile::Append(const std::string& ABytes) {
    const HANDLE File = reinterpret_cast<HANDLE>(FHandle);
    LARGE_INTEGER End{};
    End.QuadPart = FSize;
    // The end as this object knows it: another writer's bytes would be written over, but
    // nobody else writes this file.
    if (!::SetFilePointerEx(File, End, nullptr, FILE_BEGIN)) Fail(::GetLastError());
    size_t Done = 0;
    while (Done < ABytes.size()) {
        DWORD Wrote = 0;
        const DWORD Chunk = static_cast<DWORD>(std::min<size_t>(ABytes.size() - Done, 1u << 20));
        if (!::WriteFile(File, ABytes.data() + Done, Chunk, &Wrote, nullptr) || Wrote == 0) {
            const DWORD Error = Wrote == 0 && ::GetLastError() == 0 ? ERROR_DISK_FULL : ::GetLastError();
            if (Done > 0 && !(::SetFilePointerEx(File, End, nullptr, FILE_BEGIN) && ::SetEndOfFile(File)))
                FEndsWithLineEnd = false;
            Fail(Error);
        }
        Done += Wrote;
    }
    FSize += static_cast<int64_t>(Done);
    if (!ABytes.empty()) FEndsWithLineEnd = ABytes.back() == '\n';
}

bool TAppendFile::IsStillAtName() const {
    const HANDLE Named = ::CreateFileA(FFileName.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Named == INVALID_HANDLE_VALUE) return false;
    const bool Same = SameFile(reinterpret_cast<HANDLE>(FHandle), Named);
    ::CloseHandle(Named);
    return Same;
}
