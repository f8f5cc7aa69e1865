// IdThreadMgr.h - hands out the thread for each new server connection and takes it back.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/CriticalSection.h"
#include "server/IdThread.h"
#include "util/IdBaseComponent.h"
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
/// takes them back; ReleaseThread is what disposes of them (the list does not own them).
///
/// A manager may be destroyed while threads it handed out still run (a server's peer
/// threads serving their clients when the manager's owner lets it go). It neither stops
/// nor waits for them: how long they run is up to their clients, and a wait on the main
/// thread for a handler that waits for the main thread would never end. It detaches
/// them instead: a thread that releases itself afterwards (ReleaseCallingThread) never
/// reaches the destroyed manager but destroys itself when its body ends, as a thread
/// released to the default manager does.
///
/// Threading: ObtainThread and ReleaseThread may run on different threads at once; the
/// list is touched only under ListLock, which is never held while a thread is waited
/// for or destroyed. A release through ReleaseCallingThread and the manager's
/// destruction exclude each other.
class TIdThreadMgr : public TIdBaseComponent {
public:
    explicit TIdThreadMgr(TComponent* AOwner);
    /// Detaches the threads still handed out (DetachThreads).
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

    /// Called by AThread on itself (as the server's peer threads do at their end): its
    /// manager's ReleaseThread while that manager exists; once the manager has been
    /// destroyed, AThread is set to destroy itself when its body ends (unless it stops by
    /// parking and was terminated already: then it was ended while parked, by whoever
    /// disposes of it). A thread that no manager handed out is left alone. Only AThread
    /// itself may call this.
    static void ReleaseCallingThread(TIdThread& AThread);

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
    /// Appends to / removes from ActiveThreadList under ListLock. ListThread also links
    /// AThread to this manager for ReleaseCallingThread.
    void ListThread(TIdThread* AThread);
    void UnlistThread(TIdThread* AThread);
    /// Changes with every SetThreadKind: tells threads made from an earlier kind.
    unsigned ThreadKindVersion() const noexcept { return FThreadKindVersion.load(); }
    /// From now on no thread releases itself to this manager; returns once a release
    /// under way has ended. A manager that implements ReleaseThread calls this first in its
    /// own destructor, so that no release runs while its own members are being destroyed.
    /// Idempotent.
    void DetachThreads() noexcept;

private:
    std::vector<TIdThread*> FActiveThreadList;  // guarded by FListLock; not owned
    mutable TCriticalSection FListLock;
    TIdThreadClass FThreadKind;
    std::atomic<unsigned> FThreadKindVersion{0};
    /// Shared with every thread this manager has listed.
    std::shared_ptr<TIdThreadMgrLink> FLink;
};
