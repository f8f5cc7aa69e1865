// ScriptedPeer.h - TCP peers for the connection tests, on plain POSIX sockets.
//
// TScriptedPeer listens on 127.0.0.1 (a port the system picks) and runs a script on each
// connection it accepts, one after another, on its own thread: byte-exact servers and
// proxies. TEchoServer echoes everything on any number of connections at once; it is the
// real target behind the proxies. Both are independent of the code under test.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Writes all bytes; false when the socket failed.
bool SendAll(int AFd, const std::string& ABytes);
/// Reads until ACount bytes arrived or the peer closed or failed; returns what arrived.
std::string RecvExactly(int AFd, size_t ACount);
/// Reads until the peer closes.
std::string RecvUntilClose(int AFd);
/// Reads until AText arrived (returns everything read) or the peer closed.
std::string RecvUntil(int AFd, const std::string& AText);

class TScriptedPeer {
public:
    using TScript = std::function<void(int AFd)>;

    /// Serves AConnections connections, running AScript on each; the connection is closed
    /// when the script returns.
    explicit TScriptedPeer(TScript AScript, int AConnections = 1);
    ~TScriptedPeer();
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;

    int Port() const { return FPort; }
    /// Waits until every script has run (or the peer gave up waiting for connections).
    void Join();

private:
    void Run(int AConnections);

    TScript FScript;
    int FListenFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class TEchoServer {
public:
    TEchoServer();
    ~TEchoServer();
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;

    int Port() const { return FPort; }

private:
    void AcceptLoop();

    int FListenFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::mutex FLock;  // guards FWorkers and FClientFds
    std::vector<std::thread> FWorkers;
    std::vector<int> FClientFds;
    std::thread FAcceptor;
};

/// A port on 127.0.0.1 where nothing listens (bound, then released).
int ClosedTcpPort();
