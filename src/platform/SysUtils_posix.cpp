/*
 * Implements the system-dependent half of SysUtils with POSIX and C++ library calls: text
 * comparison, clocks, random bytes, thread identity and paths. The functions keep no state of
 * their own between calls. A failed rename just returns false, and the reason stays in errno,
 * where LastSystemError reads it for SystemErrorText to put into words.
 */
#include "platform/SysUtils.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

int CompareTextLocale(const std::string& A, const std::string& B) {
    const size_t n = A.size() < B.size() ? A.size() : B.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 128 up sort after ASCII whether or not plain char is
        // signed.
        unsigned char a = static_cast<unsigned char>(A[i]);
        unsigned char b = static_cast<unsigned char>(B[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return a < b ? -1 : 1;
    }
    // The common part is equal, so the shorter text sorts first: "abc" against "ABCD" gives -1.
    if (A.size() == B.size()) return 0;
    return A.size() < B.size() ? -1 : 1;
}

TLeadByteSet LeadBytes() { return TLeadByteSet(); }

TDateTime Now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Days from 1899-12-30 to 1970-01-01 are 25569.
    long long localSeconds = static_cast<long long>(t) + local.tm_gmtoff;
    auto sub = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (sub < 0) sub += 1000000;
    // Noon local time on 1970-01-01 is 43200 local seconds, which gives 25569.5.
    return 25569.0 + (static_cast<double>(localSeconds) + static_cast<double>(sub) / 1e6) / 86400.0;
}

TLocalTime LocalTimeNow() {
    using namespace std::chrono;
    // One clock reading feeds both the calendar parts and the milliseconds, so they cannot
    // straddle a second.
    const auto Moment = system_clock::now();
    const std::time_t Seconds = system_clock::to_time_t(Moment);
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    auto Ms = duration_cast<milliseconds>(Moment.time_since_epoch()).count() % 1000;
    if (Ms < 0) Ms += 1000;
    return TLocalTime{
        Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,        Local.tm_hour,
        Local.tm_min,         Local.tm_sec,     static_cast<int>(Ms), static_cast<int>(Local.tm_gmtoff / 60)};
}

uint32_t OsRandomWord() {
    uint32_t extra = 0;
    // An error or a short read counts as no word at all.
    if (getrandom(&extra, sizeof extra, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof extra)) return extra;
    return 0;
}

std::string CryptoRandomBytes(size_t Count) {
    std::string out(Count, '\0');
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it already has.
    while (got < Count) {
        ssize_t n = getrandom(out.data() + got, Count - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EPlatformError(std::string("The random source failed: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    return out;
}

uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TThreadID CurrentThreadId() { return static_cast<TThreadID>(pthread_self()); }

std::string GetCurrentDir() {
    std::string buf(PATH_MAX, '\0');
    if (getcwd(buf.data(), buf.size()) == nullptr) return ".";
    // Cuts the buffer at getcwd's terminating zero; otherwise the result would keep PATH_MAX
    // bytes.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

char PathDelim() { return '/'; }

const char* LineBreak() { return "\n"; }

bool IsRelativePath(const std::string& FileName) { return FileName.empty() || FileName[0] != '/'; }

std::string ExtractFilePath(const std::string& FileName) {
    const std::string::size_type Slash = FileName.rfind('/');
    // The slash is kept: "/a/b.txt" gives "/a/".
    return Slash == std::string::npos ? std::string() : FileName.substr(0, Slash + 1);
}

std::string SystemErrorText(int AError) { return std::strerror(AError); }

// Read this straight after the failed call, since later library calls may overwrite errno.
int LastSystemError() { return errno; }

bool RenameFile(const std::string& OldName, const std::string& NewName) {
    return ::rename(OldName.c_str(), NewName.c_str()) == 0;
}

bool FileExists(const std::string& FileName) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a directory or device
    // does not.
    return ::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
