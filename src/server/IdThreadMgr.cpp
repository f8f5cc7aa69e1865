// IdThreadMgr.cpp - thread manager base.
#include "server/IdThreadMgr.h"

#include <algorithm>

TIdThreadMgr::TIdThreadMgr(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

TIdThreadMgr::~TIdThreadMgr() = default;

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
    TCriticalSectionGuard Guard(FListLock);
    FActiveThreadList.push_back(AThread);
}

void TIdThreadMgr::UnlistThread(TIdThread* AThread) {
    TCriticalSectionGuard Guard(FListLock);
    auto It = std::find(FActiveThreadList.begin(), FActiveThreadList.end(), AThread);
    if (It != FActiveThreadList.end()) FActiveThreadList.erase(It);
}
