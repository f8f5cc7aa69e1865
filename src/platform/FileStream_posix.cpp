/*
 * Implements the file stream over POSIX descriptors. The constructor turns the mode into open
 * flags and either stores a valid descriptor or throws, so the other methods use FHandle without
 * checking it. Reads, writes and seeks share the offset the kernel keeps for that descriptor.
 * Failed reads and writes report 0 and a failed seek -1, while the constructor and SetSize throw.
 */
#include "platform/Streams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX files carry no share modes: other processes may always read and
// write, which is what readers of shared files want anyway.

TFileStream::TFileStream(const std::string& FileName, unsigned Mode) : FFileName(FileName) {
    int fd;
    if (Mode == fmCreate) {
        do {
            fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    } else if (Mode == fmAppend) {
        do {
            // O_APPEND moves to the end of the file before each write, whatever Seek did. The
            // descriptor is write-only, so Read on it fails and gives 0.
            fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
    } else {
        int flags = O_CLOEXEC;
        switch (Mode & 0x3) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
        do {
            fd = ::open(FileName.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
        // Saved now because fstat and close below may overwrite errno.
        int err = errno;
        if (fd >= 0) {
            struct stat st {};
            // Opening a directory read-only succeeds on POSIX, so it is detected here, closed and
            // reported as EISDIR.
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                ::close(fd);
                fd = -1;
                err = EISDIR;
            }
        }
        if (fd < 0) throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(err));
    }
    FHandle = fd;
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(static_cast<int>(FHandle));
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    ssize_t n;
    // Repeats only after an interruption by a signal; a read shorter than Count is returned as it
    // is.
    do {
        n = ::read(static_cast<int>(FHandle), Buffer, static_cast<size_t>(Count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    ssize_t n;
    do {
        n = ::write(static_cast<int>(FHandle), Buffer, static_cast<size_t>(Count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(static_cast<int>(FHandle), static_cast<off_t>(Offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t NewSize) {
    int64_t pos = Position();
    if (::ftruncate(static_cast<int>(FHandle), static_cast<off_t>(NewSize)) != 0)
        throw EWriteError(std::string("Stream write error: ") + std::strerror(errno));
    // ftruncate leaves the offset alone: at 100 with NewSize 40 it must come back to 40, while
    // growing the file needs no move.
    if (pos > NewSize) Seek(NewSize, soBeginning);
}
