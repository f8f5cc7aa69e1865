// ScriptedTelnetServer.h - a Telnet server stand-in for byte-exact tests.
//
// Listens on 127.0.0.1 (a free port), accepts connections one after another
// and records every byte each one sends; the test sends scripted bytes and
// waits for what it expects. Plain POSIX sockets, independent of the code
// under test.
//
// Other programs on the machine may connect to the port by accident (a test
// elsewhere that expects a free port to refuse), so the test names the
// connection it talks to by the client's local port (UsePeer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedTelnetServer {
public:
    ScriptedTelnetServer();
    ~ScriptedTelnetServer();

    int Port() const { return FPort; }

    /// Waits until the N-th connection (counted from 1) has been accepted.
    bool WaitForConnection(int ACount = 1, std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
    /// Number of connections accepted so far.
    int Connections() const;

    /// Waits for the connection whose client end has local port APeerPort and
    /// makes it the current one for the calls below. Until then the current
    /// connection is the latest one.
    bool UsePeer(int APeerPort, std::chrono::milliseconds ATimeout = std::chrono::seconds(5));

    /// Sends bytes on the current connection; false if it failed.
    bool Send(const std::string& ABytes);
    /// Closes the current connection from the server side.
    void CloseClient();
    /// Aborts the current connection: the client gets a reset, not an orderly end.
    void ResetClient();

    /// Everything received on the current connection so far.
    std::string Received() const;
    /// Waits until the current connection has received at least ACount bytes.
    bool WaitForBytes(size_t ACount, std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
    /// Waits until the received bytes satisfy APredicate.
    bool WaitFor(const std::function<bool(const std::string&)>& APredicate,
                 std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
    /// Waits until the client has closed the current connection.
    bool WaitForClientClose(std::chrono::milliseconds ATimeout = std::chrono::seconds(5));

private:
    struct Conn {
        int Fd = -1;
        int PeerPort = 0;
        std::string Data;
        bool ClosedByPeer = false;
        std::thread Reader;
    };

    void AcceptLoop();
    void ReadLoop(Conn* AConn);
    Conn* Current() const;  // FLock held

    int FListenFd = -1;
    int FPort = 0;
    int FWakeFds[2] = {-1, -1};  // wakes the accept loop at shutdown
    std::thread FAcceptor;

    mutable std::mutex FLock;  // guards FConns, FStopping and every Conn's Data/ClosedByPeer
    std::condition_variable FChanged;
    std::vector<std::unique_ptr<Conn>> FConns;
    bool FStopping = false;
    Conn* FCurrent = nullptr;  // null: the latest connection
    std::mutex FSendLock;      // one sender at a time on a connection
};
