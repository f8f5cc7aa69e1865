// IdThreadMgr.h - hands out the thread for each new server connection and takes it back.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "util/IdBaseComponent.h"
#include "platform/CriticalSection.h"
#include "server/IdThread.h"
#include "util/IdException.h"

/// Root of the thread manager's failures; never raised itself.
class EIdThreadMgrError : public EIdException {
public:
    using EIdException::EIdException;
};

/// "Thread Class Not Specified." - CreateNewThread without a ThreadKind.
class EIdThreadClassNotSpecified : public EIdThreadMgrError {
public:
    using EIdThreadMgrError::EIdThreadMgrError;
};

/// Base of the thread managers.
///
/// Threads handed out by ObtainThread are listed in ActiveThreadList until ReleaseThread
/// takes them back; ReleaseThread is what disposes of them (the list does not own them,
/// and the manager's destruction neither stops nor destroys threads still listed).
///
/// Threading: ObtainThread and ReleaseThread may run on different threads at once; the
/// list is touched only under ListLock, which is never held while a thread is waited
/// for or destroyed.
class TIdThreadMgr : public TIdBaseComponent {
public:
    explicit TIdThreadMgr(TComponent* AOwner);
    ~TIdThreadMgr() override;

    // ---- virtual operations, in slot order ----

    /// A new thread of ThreadKind, created suspended and not started; the caller owns it.
    /// Raises EIdThreadClassNotSpecified when ThreadKind is none.
    virtual std::unique_ptr<TIdThread> CreateNewThread();
    /// A thread for a new connection, listed in ActiveThreadList and not yet started.
    /// Its disposal belongs to ReleaseThread from now on.
    virtual TIdThread* ObtainThread() = 0;
    /// Takes back a thread handed out by ObtainThread (or any other) and disposes of it.
    virtual void ReleaseThread(TIdThread* AThread) = 0;

    /// Snapshot of the threads handed out and not yet released.
    std::vector<TIdThread*> ActiveThreads() const;
    int ActiveThreadCount() const;

    const TIdThreadClass& ThreadKind() const noexcept { return FThreadKind; }
    /// Set before threads are obtained (the TCP server does so on activation).
    void SetThreadKind(TIdThreadClass AValue) {
        FThreadKind = std::move(AValue);
        FThreadKindVersion.fetch_add(1);
    }

protected:
    /// Appends to / removes from ActiveThreadList under ListLock.
    void ListThread(TIdThread* AThread);
    void UnlistThread(TIdThread* AThread);
    /// Changes with every SetThreadKind: tells threads made from an earlier kind.
    unsigned ThreadKindVersion() const noexcept { return FThreadKindVersion.load(); }

private:
    std::vector<TIdThread*> FActiveThreadList;  // guarded by FListLock; not owned
    mutable TCriticalSection FListLock;
    TIdThreadClass FThreadKind;
    std::atomic<unsigned> FThreadKindVersion{0};
};
