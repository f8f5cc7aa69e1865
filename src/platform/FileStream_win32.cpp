#include "platform/Streams.h"

#include <windows.h>

#include <algorithm>

#include "platform/SysUtils.h"

namespace {

// Translates the share bits of Mode (mask 0xF0) into what other openers may do meanwhile; 0 lets
// nobody else open the file.
DWORD ShareOf(unsigned Mode) {
    switch (Mode & 0xF0) {
        case fmShareExclusive: return 0;
        case fmShareDenyWrite: return FILE_SHARE_READ;
        case fmShareDenyNone: return FILE_SHARE_READ | FILE_SHARE_WRITE;
        // No share mode named: others may read, as with a file opened for reading anywhere.
        default: return FILE_SHARE_READ;
    }
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, unsigned Mode) : FFileName(FileName) {
    HANDLE H;
    if (Mode == fmCreate) {
        H = ::CreateFileA(FileName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (H == INVALID_HANDLE_VALUE)
            throw EFCreateError("Cannot create file \"" + FileName + "\". " +
                                SystemErrorText(LastSystemError()));
    } else if (Mode == fmAppend) {
        // Append-only access makes the system put every write at the end.
        H = ::CreateFileA(FileName.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (H == INVALID_HANDLE_VALUE)
            throw EFOpenError("Cannot open file \"" + FileName + "\". " + SystemErrorText(LastSystemError()));
    } else {
        DWORD Access;
        switch (Mode & 0x3) {
            case fmOpenWrite: Access = GENERIC_WRITE; break;
            case fmOpenReadWrite: Access = GENERIC_READ | GENERIC_WRITE; break;
            default: Access = GENERIC_READ; break;
        }
        // A directory cannot be opened without the backup flag, so it fails here as on POSIX.
        H = ::CreateFileA(FileName.c_str(), Access, ShareOf(Mode), nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (H == INVALID_HANDLE_VALUE)
            throw EFOpenError("Cannot open file \"" + FileName + "\". " + SystemErrorText(LastSystemError()));
    }
    FHandle = reinterpret_cast<intptr_t>(H);
}

TFileStream::~TFileStream() {
    // -1 is INVALID_HANDLE_VALUE seen as an integer.
    if (FHandle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    int64_t Total = 0;
    auto* Out = static_cast<char*>(Buffer);
    while (Total < Count) {
        // ReadFile takes a 32-bit count, so a large request goes in pieces of at most 1 GiB: 2.5
        // GiB becomes 1, 1 and 0.5.
        const DWORD Chunk = static_cast<DWORD>(std::min<int64_t>(Count - Total, 1 << 30));
        DWORD Got = 0;
        // A failure ends the loop but keeps what earlier rounds read, so the result may be short
        // rather than 0.
        if (!::ReadFile(reinterpret_cast<HANDLE>(FHandle), Out + Total, Chunk, &Got, nullptr)) break;
        // Success with no bytes means end of file; without this exit the loop would not finish.
        if (Got == 0) break;
        Total += Got;
    }
    return Total;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    int64_t Total = 0;
    const auto* In = static_cast<const char*>(Buffer);
    while (Total < Count) {
        const DWORD Chunk = static_cast<DWORD>(std::min<int64_t>(Count - Total, 1 << 30));
        DWORD Put = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(FHandle), In + Total, Chunk, &Put, nullptr)) break;
        if (Put == 0) break;
        Total += Put;
    }
    return Total;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    const DWORD Method = Origin == soBeginning ? FILE_BEGIN : Origin == soCurrent ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER Distance{};
    Distance.QuadPart = Offset;
    LARGE_INTEGER NewPosition{};
    // A target before the start of the file is refused and gives -1.
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(FHandle), Distance, &NewPosition, Method)) return -1;
    return NewPosition.QuadPart;
}

void TFileStream::SetSize(int64_t NewSize) {
    const int64_t Pos = Position();
    if (Seek(NewSize, soBeginning) < 0 || !::SetEndOfFile(reinterpret_cast<HANDLE>(FHandle)))
        throw EWriteError("Stream write error: " + SystemErrorText(LastSystemError()));
    Seek(Pos > NewSize ? NewSize : Pos, soBeginning);
}
