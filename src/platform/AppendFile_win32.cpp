#include "platform/AppendFile.h"

#include <windows.h>

#include <algorithm>

#include "platform/SysUtils.h"

// The file is opened for each record and closed again: a file this process holds open
// cannot be deleted or renamed on Windows without the delete staying pending until it is
// closed, so a clean-up tool or another program's rotation would never take effect.

namespace {

[[noreturn]] void Fail(DWORD AError) { throw EPlatformError(SystemErrorText(static_cast<int>(AError))); }

/// The file opened for writing at its end, created when missing; VSize is its size.
HANDLE OpenAtEnd(const std::string& AFileName, int64_t& VSize) {
    const HANDLE File = ::CreateFileA(AFileName.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) Fail(::GetLastError());
    LARGE_INTEGER Size{};
    if (!::GetFileSizeEx(File, &Size)) {
        const DWORD Error = ::GetLastError();
        ::CloseHandle(File);
        Fail(Error);
    }
    VSize = Size.QuadPart;
    return File;
}

class THandle {
public:
    explicit THandle(HANDLE AHandle) : FHandle(AHandle) {}
    ~THandle() { ::CloseHandle(FHandle); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE Get() const noexcept { return FHandle; }

private:
    HANDLE FHandle;
};

}  // namespace

TAppendFile::TAppendFile(const std::string& AFileName) : FFileName(AFileName), FHandle(0) {
    const THandle File(OpenAtEnd(AFileName, FSize));
    if (FSize > 0) {
        LARGE_INTEGER At{};
        At.QuadPart = FSize - 1;
        char Last = '\n';
        DWORD Got = 0;
        if (!::SetFilePointerEx(File.Get(), At, nullptr, FILE_BEGIN) ||
            !::ReadFile(File.Get(), &Last, 1, &Got, nullptr) || Got != 1)
            Last = '\n';
        FEndsWithLineEnd = Last == '\n';
    }
}

TAppendFile::~TAppendFile() = default;

void TAppendFile::Append(const std::string& ABytes) {
    const THandle File(OpenAtEnd(FFileName, FSize));
    LARGE_INTEGER End{};
    End.QuadPart = FSize;
    if (!::SetFilePointerEx(File.Get(), End, nullptr, FILE_BEGIN)) Fail(::GetLastError());
    size_t Done = 0;
    while (Done < ABytes.size()) {
        DWORD Wrote = 0;
        const DWORD Chunk = static_cast<DWORD>(std::min<size_t>(ABytes.size() - Done, 1u << 20));
        if (!::WriteFile(File.Get(), ABytes.data() + Done, Chunk, &Wrote, nullptr) || Wrote == 0) {
            const DWORD Error = Wrote == 0 && ::GetLastError() == 0 ? ERROR_DISK_FULL : ::GetLastError();
            // What went in goes out again; when even that fails, the owner starts the next
            // record on a line of its own.
            if (Done > 0 &&
                !(::SetFilePointerEx(File.Get(), End, nullptr, FILE_BEGIN) && ::SetEndOfFile(File.Get())))
                FEndsWithLineEnd = false;
            Fail(Error);
        }
        Done += Wrote;
    }
    FSize += static_cast<int64_t>(Done);
    if (!ABytes.empty()) FEndsWithLineEnd = ABytes.back() == '\n';
}

bool TAppendFile::IsStillAtName() const {
    // Each record opens the file by its name; only a file gone from there is news.
    const DWORD Attributes = ::GetFileAttributesA(FFileName.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
