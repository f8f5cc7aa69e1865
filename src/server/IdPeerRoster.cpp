// IdPeerRoster.cpp - the TCP server's peer threads: those serving a connection, and
// those still alive.
#include "server/IdPeerRoster.h"

#include <algorithm>
#include <utility>

#include "server/IdTCPServer.h"

TIdPeerRoster::TIdPeerRoster() = default;

TIdPeerRoster::~TIdPeerRoster() = default;

void TIdPeerRoster::Starting() {
    std::scoped_lock Guard(FLifeLock);
    ++FLive;
}

void TIdPeerRoster::Gone() {
    // Notified under the lock: a waiter may destroy the server as soon as it can see
    // the count reach 0, and by then we must be done with the lock.
    std::scoped_lock Guard(FLifeLock);
    --FLive;
    FGone.notify_all();
}

int TIdPeerRoster::Live() const {
    std::scoped_lock Guard(FLifeLock);
    return FLive;
}

void TIdPeerRoster::WaitUntilNoneLive() {
    std::unique_lock Guard(FLifeLock);
    FGone.wait(Guard, [this] { return FLive == 0; });
}

void TIdPeerRoster::Open() noexcept { FTornDown.store(false); }

void TIdPeerRoster::TearDownAll() noexcept {
    auto List = FList.LockList();
    FTornDown.store(true);
    for (TIdPeerThread* Peer : *List) {
        try {
            if (TIdTCPServerConnection* Connection = Peer->ServedConnection()) Connection->TearDownSocket();
        } catch (...) {
            // A status handler that raises must not keep the other connections open.
        }
    }
}

std::unique_ptr<TIdTCPServerConnection> TIdPeerRoster::Serve(TIdPeerThread& AThread,
                                                             std::unique_ptr<TIdTCPServerConnection> ANext) {
    auto List = FList.LockList();
    if (std::find(List->begin(), List->end(), &AThread) == List->end()) List->push_back(&AThread);
    std::unique_ptr<TIdTCPServerConnection> Done = AThread.ExchangeServedConnection(std::move(ANext));
    // Either TearDownAll finds the new connection listed, or it has been and the
    // connection is torn down here.
    if (FTornDown.load() && AThread.ServedConnection() != nullptr) {
        try {
            AThread.ServedConnection()->TearDownSocket();
        } catch (...) {
            // A status handler that raises: the connection closes with the thread.
        }
    }
    return Done;
}

std::unique_ptr<TIdTCPServerConnection> TIdPeerRoster::Unlist(TIdPeerThread& AThread) {
    auto List = FList.LockList();
    std::erase(*List, &AThread);
    return AThread.ExchangeServedConnection(nullptr);
}
