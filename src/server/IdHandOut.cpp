// IdHandOut.cpp - the TCP server's giving of accepted connections to peer threads.
#include "server/IdHandOut.h"

#include <utility>

#include "server/IdPeerRoster.h"
#include "server/IdTCPServer.h"

namespace {

const char NoThreadText[] =
    "No thread could be made for a connection: connections are closed until threads "
    "are free again";
}  // namespace

TIdHandOut::TIdHandOut(TIdTCPServer& AServer, TIdAcceptStep& AStep, TIdPeerRoster& ARoster)
    : FServer(AServer), FStep(AStep), FRoster(ARoster) {}

TIdHandOut::~TIdHandOut() = default;

void TIdHandOut::Offer(TIdConnections& VAccepted) {
    if (!FQueueing) {
        for (auto& Connection : VAccepted) Start(std::move(Connection));
        VAccepted.clear();
        return;
    }
    // Each start below wakes a thread; meanwhile peer threads that finish take from the
    // front of the queue what this offer has not reached yet, without one.
    {
        std::scoped_lock Guard(FQueueLock);
        for (auto& Connection : VAccepted) FQueued.push_back(std::move(Connection));
    }
    VAccepted.clear();
    while (std::unique_ptr<TIdTCPServerConnection> Next = TakeQueued()) Start(std::move(Next));
}

std::unique_ptr<TIdTCPServerConnection> TIdHandOut::TakeQueued() {
    std::scoped_lock Guard(FQueueLock);
    if (FQueued.empty()) return nullptr;
    std::unique_ptr<TIdTCPServerConnection> Result = std::move(FQueued.front());
    FQueued.pop_front();
    return Result;
}

void TIdHandOut::Start(std::unique_ptr<TIdTCPServerConnection> AConnection) {
    TIdThreadMgr* Mgr = FServer.ThreadMgr();
    if (Mgr == nullptr) return;
    if (!FStep.TakeThreadSlot(*AConnection)) return;
    TIdPeerThread* Peer = nullptr;
    try {
        TIdThread* Thread = Mgr->ObtainThread();
        Peer = dynamic_cast<TIdPeerThread*>(Thread);
        if (Peer == nullptr) {
            Mgr->ReleaseThread(Thread);
            return;
        }
    } catch (...) {
        // No thread for this client (resources short): drop it, keep accepting.
        FStep.ReportRefusal(TIdServerAdmission::rfNoThread, NoThreadText);
        return;
    }

    Peer->SetServer(&FServer);
    Peer->SetServedConnection(std::move(AConnection));
    FRoster.Starting();
    FRoster.List().Add(Peer);
    try {
        Peer->StartThread();
    } catch (...) {
        // Never ran: undo what its end would have done.
        FRoster.Unlist(*Peer);
        try {
            Mgr->ReleaseThread(Peer);
        } catch (...) {
            // The client is dropped and reported either way; a thread that never ran
            // holds nothing else worth a failure of the listener.
        }
        FRoster.Gone();
        FStep.ReportRefusal(TIdServerAdmission::rfNoThread, NoThreadText);
    }
}
