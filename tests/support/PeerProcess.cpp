/*
 * Starts and stops helper programs for tests on POSIX systems and supplies the ports, temporary
 * directories and program paths they need. Start forks, and the child passes any failure before or
 * at exec back through a pipe, so the caller learns of it at once. From then on FPid marks a child
 * that has not been reaped. Running and Stop both reap it, keep its wait status in FStatus and
 * reset FPid to -1, so a process number the system may reuse is not signalled later.
 */
#include "PeerProcess.h"
#include "PeerProcessPlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Makes a real connection and drops it at once, so a listener sees a client come and go.
bool ConnectLoopback(int Port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string ReadUnixFile(const std::string& AUnixPath) {
    std::ifstream f(AUnixPath, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    out << f.rdbuf();
    return out.str();
}

bool TPeerProcess::Start(const std::vector<std::string>& Argv, const std::string& WorkDir,
                         const std::string& LogPath) {
    // A child that has exited but was not yet reaped still counts as started; Running or Stop has
    // to collect it before the object can be used again.
    if (FPid > 0) {
        FError = "already started";
        return false;
    }
    if (Argv.empty()) {
        FError = "no program";
        return false;
    }
    // These pointers refer to the strings in Argv, which stay alive through the exec. execvp needs
    // the null pointer at the end to find the end of the list.
    std::vector<char*> args;
    for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child reports an exec failure through this pipe (closed on exec).
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        FError = std::strerror(errno);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        FError = std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The log is opened before the change of directory, so a relative LogPath is resolved
        // against the test's directory and not against WorkDir.
        int out = ::open(LogPath.empty() ? "/dev/null" : LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) {
            ::dup2(in, 0);
            ::close(in);
        }
        // Done in the child, so the test's own working directory stays as it is. A failure travels
        // through the same pipe as a failed exec.
        if (!WorkDir.empty() && ::chdir(WorkDir.c_str()) != 0) {
            int e = errno;
            (void)!::write(fds[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(args[0], args.data());
        // Reached only when exec failed. _exit is used because exit would run the parent's exit
        // handlers and flush copies of its output buffers in the child.
        int e = errno;
        (void)!::write(fds[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(fds[1]);
    int childErr = 0;
    ssize_t n;
    // Blocks until the child has either exec'd or failed. A successful exec closes the last write
    // end and the read returns 0; a failure delivers one int with the errno. The parent's own
    // write end had to be closed first, or the end would never be seen.
    do {
        n = ::read(fds[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    // Set before the result is examined, because Stop needs it to reap a child whose exec failed.
    FPid = pid;
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        FError = std::string("cannot start ") + Argv[0] + ": " + std::strerror(childErr);
        Stop();
        return false;
    }
    return true;
}

bool TPeerProcess::Running() {
    if (FPid <= 0) return false;
    int st = 0;
    // WNOHANG makes this a poll: 0 means the child is still running. If it has exited, this call
    // reaps it, and a later Stop just returns the status kept here.
    pid_t r = ::waitpid(FPid, &st, WNOHANG);
    if (r == FPid) {
        FStatus = st;
        FPid = -1;
        return false;
    }
    return true;
}

int TPeerProcess::Stop(int GraceMs) {
    if (FPid <= 0) return FStatus;
    ::kill(FPid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GraceMs);
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(FPid, &st, WNOHANG);
        // Ends when the child is reaped or can no longer be waited for; an interrupted call is
        // simply tried again.
        if (r == FPid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(FPid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block; it repeats only when a
            // signal interrupts it.
            while (::waitpid(FPid, &st, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FStatus = st;
    FPid = -1;
    return FStatus;
}

int FreeTcpPort() {
    for (int Attempt = 0; Attempt < 200; ++Attempt) {
        int Port = CandidateTcpPort();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Port));
        // Binding to every address fails if the port is taken on just one of them, so success
        // means that it is free on all. Closing the socket gives the port up again for the caller
        // to bind.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bool Free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (Free) return Port;
    }
    return -1;
}

TTempDir::TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that
    // ends in a zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = buf.data();
}

std::string TTempDir::WriteFile(const std::string& Name, const std::string& Content) const {
    std::string p = FPath + "/" + Name;
    // The stream closes when the function returns, so the content has been flushed by the time the
    // caller uses the path.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(Content.data(), static_cast<std::streamsize>(Content.size()));
    return p;
}

std::string FindProgram(const std::string& Name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // System directories are searched last because the PATH of an ordinary user often leaves them
    // out, though server programs may be installed there.
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string d = dirs.substr(start, end - start);
        // Empty entries are skipped: in "/a::/b" the middle piece has length 0, and only /a and /b
        // are tried.
        if (!d.empty()) {
            std::string p = d + "/" + Name;
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        start = end + 1;
    }
    return "";
}
