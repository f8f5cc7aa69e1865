// IdThreadMgr.cpp - thread manager base.
#include "server/IdThreadMgr.h"

#include <algorithm>
#include <mutex>

/// What a thread handed out knows of its manager: the manager, until it is destroyed.
struct TIdThreadMgrLink {
    explicit TIdThreadMgrLink(TIdThreadMgr* AMgr) : Mgr(AMgr) {}
    /// Held for a whole release through the link, so the manager cannot go meanwhile.
    std::mutex Lock;
    TIdThreadMgr* Mgr;  // guarded by Lock; null once the manager is being destroyed
};

TIdThreadMgr::TIdThreadMgr(TComponent* AOwner)
    : TIdBaseComponent(AOwner), FLink(std::make_shared<TIdThreadMgrLink>(this)) {}

TIdThreadMgr::~TIdThreadMgr() { DetachThreads(); }

void TIdThreadMgr::DetachThreads() noexcept {
    std::scoped_lock Guard(FLink->Lock);
    FLink->Mgr = nullptr;
}

void TIdThreadMgr::ReleaseCallingThread(TIdThread& AThread) {
    // The link changes only while the thread is handed out again, never while it runs.
    TIdThreadMgrLink* Link = AThread.FManagerLink.get();
    if (Link == nullptr) return;
    std::scoped_lock Guard(Link->Lock);
    if (Link->Mgr != nullptr) {
        Link->Mgr->ReleaseThread(&AThread);
    } else if (AThread.StopBehaviour() == StopByTerminating || !AThread.Terminated()) {
        // As its manager would have. A thread kept for reuse that is terminated already
        // was ended while parked, by someone who disposes of it.
        AThread.SetFreeOnTerminate(true);
    }
}

std::unique_ptr<TIdThread> TIdThreadMgr::CreateNewThread() {
    if (!FThreadKind) throw EIdThreadClassNotSpecified("Thread Class Not Specified.");
    return FThreadKind(true);
}

std::vector<TIdThread*> TIdThreadMgr::ActiveThreads() const {
    TCriticalSectionGuard Guard(FListLock);
    return FActiveThreadList;
}

int TIdThreadMgr::ActiveThreadCount() const {
    TCriticalSectionGuard Guard(FListLock);
    return static_cast<int>(FActiveThreadList.size());
}

void TIdThreadMgr::ListThread(TIdThread* AThread) {
    AThread->FManagerLink = FLink;
    TCriticalSectionGuard Guard(FListLock);
    FActiveThreadList.push_back(AThread);
}

void TIdThreadMgr::UnlistThread(TIdThread* AThread) {
    TCriticalSectionGuard Guard(FListLock);
    auto It = std::find(FActiveThreadList.begin(), FActiveThreadList.end(), AThread);
    if (It != FActiveThreadList.end()) FActiveThreadList.erase(It);
}
