// TestClient.h - a plain blocking TCP client for driving servers from tests.
#pragma once

#include <string>

/// One client socket to 127.0.0.1, closed by the destructor. Independent of the system's
/// own stack, so a test sees the server from outside.
class TTestClient {
public:
    TTestClient() = default;
    ~TTestClient();
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;
    TTestClient(TTestClient&& AOther) noexcept;
    TTestClient& operator=(TTestClient&& AOther) noexcept;

    /// Connects to 127.0.0.1:APort; false when refused.
    bool Connect(int APort);
    bool Connected() const noexcept { return FSocket >= 0; }
    bool Send(const std::string& AData);
    /// Bytes up to and including the next LF, waiting up to ATimeoutMs in all; whatever
    /// arrived when the time ran out or the server closed.
    std::string ReadLine(int ATimeoutMs = 5000);
    /// True once the server has closed the connection (end of stream or reset) within
    /// ATimeoutMs; bytes that arrive meanwhile are dropped.
    bool WaitClosed(int ATimeoutMs = 5000);
    /// Closes with a reset instead of an orderly close.
    void Reset();
    void Close();

private:
    int FSocket = -1;
    std::string FPending;
};

/// True when a connect to 127.0.0.1:APort is accepted by something.
bool PortListening(int APort);

/// Number of file descriptors this process has open.
int OpenDescriptorCount();

/// Raises this process's soft limit of open files to at least AWanted (up to the hard
/// limit); returns the soft limit now in force.
int RaiseOpenFileLimit(int AWanted);
