// IdThreadMgrDefault.cpp - the default thread manager.
#include "server/IdThreadMgrDefault.h"

#include "util/IdGlobal.h"

TIdThreadMgrDefault::TIdThreadMgrDefault(TComponent* AOwner) : TIdThreadMgr(AOwner) {}

TIdThreadMgrDefault::~TIdThreadMgrDefault() { DetachThreads(); }

TIdThread* TIdThreadMgrDefault::ObtainThread() {
    std::unique_ptr<TIdThread> Thread = CreateNewThread();
    ListThread(Thread.get());
    return Thread.release();
}

void TIdThreadMgrDefault::ReleaseThread(TIdThread* AThread) {
    if (AThread == nullptr) return;
    // Unlisted first: once the thread may destroy itself its address can be reused by a
    // newly obtained thread, which must not be taken off the list by mistake.
    UnlistThread(AThread);
    if (IsCallingThread(AThread)) {
        // Waiting here would be waiting for ourselves.
        AThread->SetFreeOnTerminate(true);
    } else {
        std::unique_ptr<TIdThread> Owned(AThread);
        Owned->TerminateAndWait();
    }
}
