// ConnectionTestSupport.h - shared pieces of the connection tests.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "connection/IdIntercept.h"
#include "connection/IdTCPClient.h"
#include "stack/IdSocketHandle.h"

/// A client connected straight to 127.0.0.1:APort, with AIntercept (not owned) enabled
/// when given.
inline std::unique_ptr<TIdTCPClient> ConnectedClient(int APort, TIdConnectionIntercept* AIntercept = nullptr) {
    auto client = std::make_unique<TIdTCPClient>(nullptr);
    client->SetHost("127.0.0.1");
    client->SetPort(APort);
    if (AIntercept != nullptr) {
        client->SetIntercept(AIntercept);
        client->SetInterceptEnabled(true);
    }
    client->OpenConnection();
    return client;
}

/// A client (not yet connected) that reaches AHost:APort through the SOCKS proxy at
/// 127.0.0.1:AProxyPort, speaking AVersion.
inline std::unique_ptr<TIdTCPClient> ProxiedClient(int AProxyPort, TSocksVersion AVersion,
                                                   const std::string& AHost, int APort) {
    auto client = std::make_unique<TIdTCPClient>(nullptr);
    client->SocksInfo()->SetVersion(AVersion);
    client->SocksInfo()->SetHost("127.0.0.1");
    client->SocksInfo()->SetPort(AProxyPort);
    client->SetHost(AHost);
    client->SetPort(APort);
    return client;
}

/// Sees every send and receive of its connection. With a send cap it plays a socket that
/// takes at most that many bytes in its first send.
class TRecordingIntercept : public TIdConnectionIntercept {
public:
    explicit TRecordingIntercept(TComponent* AOwner = nullptr) : TIdConnectionIntercept(AOwner) {}

    void NoteSent(const void* AData, int32_t ACount) override {
        std::scoped_lock guard(FLock);
        Sends.push_back(std::string(static_cast<const char*>(AData), static_cast<size_t>(ACount)));
    }
    void NoteReceived(const void* AData, int32_t ACount) override {
        std::scoped_lock guard(FLock);
        Receives.push_back(std::string(static_cast<const char*>(AData), static_cast<size_t>(ACount)));
    }
    void AttachSocket(TIdSocketHandle* ASocket) override {
        ++Attaches;
        TIdConnectionIntercept::AttachSocket(ASocket);
    }
    void DetachSocket() override {
        ++Detaches;
        TIdConnectionIntercept::DetachSocket();
    }
    int32_t SendFrom(const void* AData, int32_t ACount) override {
        SendRequests.push_back(ACount);
        int32_t take = ACount;
        if (FirstSendCap > 0 && SendRequests.size() == 1) {
            take = std::min(ACount, FirstSendCap);
        }
        return BoundHandle()->SendData(AData, take, 0);
    }
    int32_t ReceiveInto(void* ABuffer, int32_t ACapacity) override {
        if (ReceiveSaysClosed) {
            return 0;
        }
        return BoundHandle()->ReceiveData(ABuffer, ACapacity, 0);
    }

    std::vector<std::string> SentBlocks() {
        std::scoped_lock guard(FLock);
        return Sends;
    }

    std::mutex FLock;  // guards Sends and Receives
    std::vector<std::string> Sends;
    std::vector<std::string> Receives;
    std::vector<int32_t> SendRequests;
    int32_t FirstSendCap = 0;
    bool ReceiveSaysClosed = false;
    int Attaches = 0;
    int Detaches = 0;
};
