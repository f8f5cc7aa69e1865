#include "platform/AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SysUtils.h"

namespace {

[[noreturn]] void Fail(int AError) { throw EPlatformError(SystemErrorText(AError)); }

}  // namespace

TAppendFile::TAppendFile(const std::string& AFileName) : FFileName(AFileName) {
    int Fd;
    do {
        Fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) Fail(errno);
    FHandle = Fd;
    struct stat St {};
    if (::fstat(Fd, &St) != 0) {
        const int Error = errno;
        ::close(Fd);
        Fail(Error);
    }
    FSize = St.st_size;
    if (FSize > 0) {
        // Opened for writing only: the last byte is read through a second descriptor.
        const int Reader = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
        char Last = '\n';
        if (Reader >= 0) {
            if (::pread(Reader, &Last, 1, FSize - 1) != 1) Last = '\n';
            ::close(Reader);
        }
        FEndsWithLineEnd = Last == '\n';
    }
}

TAppendFile::~TAppendFile() { ::close(static_cast<int>(FHandle)); }

void TAppendFile::Append(const std::string& ABytes) {
    const int Fd = static_cast<int>(FHandle);
    size_t Done = 0;
    while (Done < ABytes.size()) {
        const ssize_t N = ::write(Fd, ABytes.data() + Done, ABytes.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) {
            const int Error = N < 0 ? errno : ENOSPC;
            // What went in goes out again; when even that fails, the owner starts the next
            // record on a line of its own.
            if (Done > 0 && ::ftruncate(Fd, static_cast<off_t>(FSize)) != 0) FEndsWithLineEnd = false;
            Fail(Error);
        }
        Done += static_cast<size_t>(N);
    }
    FSize += static_cast<int64_t>(Done);
    if (!ABytes.empty()) FEndsWithLineEnd = ABytes.back() == '\n';
}

bool TAppendFile::IsStillAtName() const {
    struct stat Open {
    }, Named{};
    if (::fstat(static_cast<int>(FHandle), &Open) != 0) return false;
    if (::stat(FFileName.c_str(), &Named) != 0) return false;
    return Open.st_dev == Named.st_dev && Open.st_ino == Named.st_ino;
}
