// HttpTestSupport.h - a running HTTP server on 127.0.0.1 and raw clients for the tests.
#pragma once

#include <memory>
#include <string>

#include "http/IdHTTPServer.h"

/// An HTTP server on 127.0.0.1 at a port the system picked, owned by the test.
/// Configure Server() (handlers, properties) before Start().
class TTestHttpServer {
public:
    TTestHttpServer();
    ~TTestHttpServer();
    TTestHttpServer(const TTestHttpServer&) = delete;
    TTestHttpServer& operator=(const TTestHttpServer&) = delete;

    TIdHTTPServer& Server() { return *FServer; }
    /// Activates the server; returns the port it listens on.
    int Start();
    void Stop();
    int Port() const { return FPort; }
    std::string Url(const std::string& APath = "/") const;

private:
    std::unique_ptr<TIdHTTPServer> FServer;
    int FPort = 0;
};

/// A plain TCP client socket for byte-exact exchanges.
class TRawClient {
public:
    /// Connects to 127.0.0.1:APort, from AFromAddress when not empty (any 127.x works on
    /// the loopback). Fails the current test when it cannot connect.
    explicit TRawClient(int APort, const std::string& AFromAddress = std::string());
    ~TRawClient();
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    /// Sends all bytes; false when the peer has gone (reset or closed).
    bool Send(const std::string& AData);
    /// Ends the sending direction; the server sees the close.
    void ShutdownWrite();
    /// Everything until the server closes (or ATimeoutMs passes without data).
    std::string ReadAll(int ATimeoutMs = 15000);
    /// True when the server closed (or reset) the connection within ATimeoutMs; unread
    /// bytes are discarded.
    bool WaitClosed(int ATimeoutMs = 15000);
    bool TimedOut() const { return FTimedOut; }
    int Descriptor() const { return FSocket; }

private:
    int FSocket = -1;
    bool FTimedOut = false;
};

/// One request, then everything the server answers until it closes.
std::string Exchange(int APort, const std::string& ARequest, const std::string& AFromAddress = std::string());

/// Runs a shell command; returns its standard output. AExitCode gets the exit status.
std::string RunCommand(const std::string& ACommand, int* AExitCode = nullptr);

/// Resident memory of this process in KiB.
long ResidentKiB();
/// Number of threads of this process.
int ThreadCount();
