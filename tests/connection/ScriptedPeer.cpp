// ScriptedPeer.cpp - TCP peers for the connection tests, on plain POSIX sockets.
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Hands the caller an open descriptor to close, and sets APort only on success. Both failures
// throw with no descriptor left behind.
int ListenLoopback(int& APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so the real number is known only after bind and has
    // to be read back with getsockname.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    APort = ntohs(addr.sin_port);
    return fd;
}

/// Accepts one connection, giving up after ATimeoutMs or when AStop is set.
int AcceptWithin(int AListenFd, const std::atomic<bool>& AStop, int ATimeoutMs) {
    // Waiting in 50 ms slices lets a set AStop be noticed soon: a timeout of 20000 means up to 400
    // polls, 100 means two.
    for (int waited = 0; waited < ATimeoutMs && !AStop; waited += 50) {
        pollfd p{AListenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            const int fd = ::accept(AListenFd, nullptr, nullptr);
            if (fd >= 0) {
                // A script must not hang a test run when the client misbehaves.
                timeval tv{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                return fd;
            }
        }
    }
    return -1;
}

}  // namespace

bool SendAll(int AFd, const std::string& ABytes) {
    size_t off = 0;
    while (off < ABytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the whole test process.
        const ssize_t n = ::send(AFd, ABytes.data() + off, ABytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string RecvExactly(int AFd, size_t ACount) {
    std::string out;
    char buf[65536];
    while (out.size() < ACount) {
        // Asking for no more than is missing leaves later bytes in the socket for the next read.
        // With ACount 70000 the first request is 65536 bytes at most.
        const size_t want = std::min(sizeof(buf), ACount - out.size());
        const ssize_t n = ::recv(AFd, buf, want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the peer's close; a negative result also covers the receive timeout set in
        // AcceptWithin. Callers see either one as a short string.
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string RecvUntilClose(int AFd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(AFd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string RecvUntil(int AFd, const std::string& AText) {
    std::string out;
    char c;
    // One byte per read, so nothing behind AText is consumed and the next read starts right after
    // it.
    while (out.find(AText) == std::string::npos) {
        const ssize_t n = ::recv(AFd, &c, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

TScriptedPeer::TScriptedPeer(TScript AScript, int AConnections) : FScript(std::move(AScript)) {
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns; the backlog holds it until accept.
    FListenFd = ListenLoopback(FPort);
    FThread = std::thread([this, AConnections] { Run(AConnections); });
}

TScriptedPeer::~TScriptedPeer() {
    // The flag ends a wait for a connection but not a running script, which the join waits out.
    // The listener is closed last because the thread still polls it.
    FStop = true;
    Join();
    ::close(FListenFd);
}

void TScriptedPeer::Join() {
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TScriptedPeer::Run(int AConnections) {
    for (int i = 0; i < AConnections; ++i) {
        // The 20 seconds apply to each connection anew; one timeout ends the run, and the
        // remaining connections are not served.
        const int fd = AcceptWithin(FListenFd, FStop, 20000);
        if (fd < 0) {
            return;
        }
        FScript(fd);
        ::close(fd);
    }
}

TEchoServer::TEchoServer() {
    FListenFd = ListenLoopback(FPort);
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

TEchoServer::~TEchoServer() {
    FStop = true;
    // The acceptor ends first, so no worker or descriptor can be added while the lists are walked
    // below.
    FAcceptor.join();
    {
        std::scoped_lock guard(FLock);
        // Shutdown wakes workers blocked in recv. Closing waits until they are joined, so a
        // descriptor number cannot be reused under a running worker.
        for (const int fd : FClientFds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& worker : FWorkers) {
        worker.join();
    }
    for (const int fd : FClientFds) {
        ::close(fd);
    }
    ::close(FListenFd);
}

void TEchoServer::AcceptLoop() {
    while (!FStop) {
        const int fd = AcceptWithin(FListenFd, FStop, 100);
        if (fd < 0) {
            continue;
        }
        std::scoped_lock guard(FLock);
        FClientFds.push_back(fd);
        FWorkers.emplace_back([fd] {
            char buf[16384];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // The test of n comes first because a negative count must not reach the size_t
                // cast.
                if (n <= 0 || !SendAll(fd, std::string(buf, static_cast<size_t>(n)))) {
                    break;
                }
            }
            ::shutdown(fd, SHUT_WR);
        });
    }
}

int ClosedTcpPort() {
    int port = 0;
    const int fd = ListenLoopback(port);
    ::close(fd);
    return port;
}
