// IdTCPClient.h - the outgoing TCP connection, direct or through a SOCKS 4, 4A or 5 proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connection/IdSocks.h"
#include "connection/IdTCPConnection.h"

/// "No connect to %s:%d within %d ms": the connect (to the proxy, when one is used) had
/// not completed within ConnectTimeout.
class EIdConnectTimedOut : public EIdException {
public:
    using EIdException::EIdException;
};

/// A TCP connection that knows its target and how to open it.
///
/// Threading: used by one thread at a time, except that OpenConnection may be called from
/// any thread at any moment: its test for an open socket and its claim of the new socket
/// are one step under the client's own lock, so of simultaneous callers exactly one
/// proceeds and the others get EIdAlreadyConnected without touching the client's state.
/// A teardown running on another thread counts as open until it has reported and
/// released everything (a thread tearing down may itself open again from its handlers).
class TIdTCPClient : public TIdTCPConnection {
public:
    explicit TIdTCPClient(TComponent* AOwner);
    ~TIdTCPClient() override;

    // ---- virtual operations appended after the connection's ----

    /// Raises OnConnected (sender: this client) if it has a handler.
    virtual void NotifyConnected();
    /// Binds, resolves, connects (to the proxy if SocksInfo names one), negotiates with the
    /// proxy, reports each stage through OnStatus and raises OnConnected. A failure before
    /// the socket is connected drops the connection; a failed proxy negotiation leaves the
    /// socket open to the proxy until DropConnection.
    virtual void OpenConnection();
    /// OpenConnection, then ReadAll; the connection is dropped after ReadAll in any case.
    virtual std::string OpenAndReadAll();

    // ---- properties ----
    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue) { FPort = AValue; }
    /// Owned; never null.
    TSocksInfo* SocksInfo() const { return FSocksInfo.get(); }
    /// Copies the record's fields; the caller keeps its object.
    void SetSocksInfo(const TSocksInfo* AValue);
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }
    /// Milliseconds the connect may take before OpenConnection gives up with
    /// EIdConnectTimedOut; 0 (the default) leaves it to the system.
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue) { FConnectTimeout = AValue; }

    TNotifyEvent OnConnected;

private:
    void NegotiateSocks4();
    void NegotiateSocks5();

    std::string FBoundIP;
    std::string FHost;
    int32_t FPort = 0;
    std::unique_ptr<TSocksInfo> FSocksInfo;
    bool FUseNagle = true;
    int32_t FConnectTimeout = 0;
    /// Guards the already-connected test and the claim of a new socket in OpenConnection.
    std::mutex FOpenLock;
};
