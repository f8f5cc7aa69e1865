// ScriptedTelnetServer.cpp - see the header.
#include "ScriptedTelnetServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// Runs a loopback TCP server for tests on background threads. One thread accepts connections, and
// each connection gets its own reader thread that appends incoming bytes to that connection's
// record. Both kinds of thread change shared state under FLock and then signal FChanged, which the
// Wait calls and UsePeer sleep on. Sending, closing and reading back go through Current(), so a
// test that may see stray connections calls UsePeer first. Readers need FLock to finish, so no
// thread may join one while holding it.
ScriptedTelnetServer::ScriptedTelnetServer() {
    FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListenFd < 0) throw std::runtime_error("socket");
    int One = 1;
    ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    A.sin_port = 0;
    if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(FListenFd, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t Len = sizeof A;
    ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&A), &Len);
    FPort = ntohs(A.sin_port);
    if (::pipe2(FWakeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because AcceptLoop polls both the listening socket and the wake pipe from its
    // first pass.
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

// Ends the threads before closing their descriptors: shut down the connections, wake and join the
// acceptor, then join each reader.
ScriptedTelnetServer::~ScriptedTelnetServer() {
    {
        std::scoped_lock Guard(FLock);
        FStopping = true;
        for (auto& C : FConns)
            if (C->Fd >= 0) ::shutdown(C->Fd, SHUT_RDWR);
    }
    char B = 0;
    (void)!::write(FWakeFds[1], &B, 1);
    // Once the acceptor is gone FConns can no longer grow, so the loop below walks it without
    // FLock, which the readers still need to record their end.
    FAcceptor.join();
    for (auto& C : FConns) {
        // A connection that went through ResetClient has its reader joined and Fd at -1 already,
        // so both steps skip it.
        if (C->Reader.joinable()) C->Reader.join();
        if (C->Fd >= 0) ::close(C->Fd);
    }
    ::close(FListenFd);
    ::close(FWakeFds[0]);
    ::close(FWakeFds[1]);
}

void ScriptedTelnetServer::AcceptLoop() {
    for (;;) {
        pollfd P[2] = {{FListenFd, POLLIN, 0}, {FWakeFds[0], POLLIN, 0}};
        if (::poll(P, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listening socket, so a stop wins when both are ready.
        if (P[1].revents) return;
        sockaddr_in Peer{};
        socklen_t PeerLen = sizeof Peer;
        const int Fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&Peer), &PeerLen, SOCK_CLOEXEC);
        if (Fd < 0) continue;
        std::scoped_lock Guard(FLock);
        // The destructor has already shut down the connections it found. One added now would be
        // missed, and joining its reader could block for good.
        if (FStopping) {
            ::close(Fd);
            return;
        }
        auto C = std::make_unique<Conn>();
        C->Fd = Fd;
        C->PeerPort = ntohs(Peer.sin_port);
        // The raw pointer stays valid when the vector grows, since only the unique_ptr moves and
        // not the Conn.
        Conn* Raw = C.get();
        FConns.push_back(std::move(C));
        Raw->Reader = std::thread([this, Raw] { ReadLoop(Raw); });
        FChanged.notify_all();
    }
}

void ScriptedTelnetServer::ReadLoop(Conn* AConn) {
    char Buf[4096];
    for (;;) {
        const ssize_t N = ::recv(AConn->Fd, Buf, sizeof Buf, 0);
        if (N < 0 && errno == EINTR) continue;
        // Taken after recv returns, so an idle connection doesn't block the others or the test.
        std::scoped_lock Guard(FLock);
        // Zero is the end of the stream and a negative value is an error such as a reset; both
        // count as closed.
        if (N <= 0) {
            AConn->ClosedByPeer = true;
            FChanged.notify_all();
            return;
        }
        AConn->Data.append(Buf, static_cast<size_t>(N));
        FChanged.notify_all();
    }
}

ScriptedTelnetServer::Conn* ScriptedTelnetServer::Current() const {
    if (FCurrent != nullptr) return FCurrent;
    return FConns.empty() ? nullptr : FConns.back().get();
}

bool ScriptedTelnetServer::UsePeer(int APeerPort, std::chrono::milliseconds ATimeout) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, ATimeout, [&] {
        for (auto& C : FConns)
            if (C->PeerPort == APeerPort) {
                // The match is stored as a side effect; on a timeout the earlier choice stays.
                FCurrent = C.get();
                return true;
            }
        return false;
    });
}

int ScriptedTelnetServer::Connections() const {
    std::scoped_lock Guard(FLock);
    return static_cast<int>(FConns.size());
}

bool ScriptedTelnetServer::WaitForConnection(int ACount, std::chrono::milliseconds ATimeout) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, ATimeout, [&] { return static_cast<int>(FConns.size()) >= ACount; });
}

bool ScriptedTelnetServer::Send(const std::string& ABytes) {
    int Fd;
    {
        std::scoped_lock Guard(FLock);
        if (Current() == nullptr || Current()->Fd < 0) return false;
        // FLock is released before sending, so a send that blocks doesn't stop the readers from
        // recording.
        Fd = Current()->Fd;
    }
    std::scoped_lock SendGuard(FSendLock);
    size_t Done = 0;
    while (Done < ABytes.size()) {
        // send may take part of the data: if 4 of 10 bytes go out, the next pass starts at offset
        // 4 with 6 left. MSG_NOSIGNAL turns a broken connection into an error return instead of a
        // SIGPIPE that would end the test program.
        const ssize_t N = ::send(Fd, ABytes.data() + Done, ABytes.size() - Done, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

void ScriptedTelnetServer::CloseClient() {
    std::scoped_lock Guard(FLock);
    // A shutdown rather than a close: the reader thread still owns the
    // descriptor and sees the end of its stream.
    if (Current() != nullptr && Current()->Fd >= 0) ::shutdown(Current()->Fd, SHUT_RDWR);
}

void ScriptedTelnetServer::ResetClient() {
    Conn* C;
    {
        std::unique_lock Guard(FLock);
        C = Current();
        if (C == nullptr || C->Fd < 0) return;
        // Closing with a zero linger time sends a reset. The descriptor's reader
        // thread is let go first (a shutdown of the receiving side ends its
        // receive without telling the peer), so that the close really happens.
        linger L{1, 0};
        ::setsockopt(C->Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
        ::shutdown(C->Fd, SHUT_RD);
        // The wait releases FLock, which ReadLoop needs in order to set the flag.
        FChanged.wait(Guard, [C] { return C->ClosedByPeer; });
    }
    C->Reader.join();
    std::scoped_lock Guard(FLock);
    ::close(C->Fd);
    // Marks the descriptor as gone, so later Send, CloseClient and ResetClient calls return early
    // and the destructor doesn't close it twice.
    C->Fd = -1;
}

std::string ScriptedTelnetServer::Received() const {
    std::scoped_lock Guard(FLock);
    return Current() == nullptr ? std::string() : Current()->Data;
}

bool ScriptedTelnetServer::WaitFor(const std::function<bool(const std::string&)>& APredicate,
                                   std::chrono::milliseconds ATimeout) {
    std::unique_lock Guard(FLock);
    // APredicate runs with FLock held, so it must not call back into methods that take the lock,
    // such as Received. Current() is looked up again on each wake and may move to a newer
    // connection if UsePeer hasn't fixed one.
    return FChanged.wait_for(Guard, ATimeout,
                             [&] { return Current() != nullptr && APredicate(Current()->Data); });
}

bool ScriptedTelnetServer::WaitForBytes(size_t ACount, std::chrono::milliseconds ATimeout) {
    return WaitFor([ACount](const std::string& D) { return D.size() >= ACount; }, ATimeout);
}

bool ScriptedTelnetServer::WaitForClientClose(std::chrono::milliseconds ATimeout) {
    std::unique_lock Guard(FLock);
    // ReadLoop sets the flag at any end of its stream, so CloseClient and ResetClient satisfy this
    // wait too.
    return FChanged.wait_for(Guard, ATimeout, [&] { return Current() != nullptr && Current()->ClosedByPeer; });
}
