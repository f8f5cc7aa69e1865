// IdThreadMgrPool.h - keeps finished threads parked and hands them the next connection.
#pragma once

#include <memory>

#include "server/IdThreadMgr.h"

/// A thread manager that reuses its threads: a thread that has released itself (from
/// its own AfterRunLoop, as the server's peer threads do) parks once its pass has ended,
/// and the next ObtainThread starts it again instead of making a new one. Making and
/// ending an operating-system thread costs far more than serving a short connection.
///
/// At most PoolSize threads are parked; one that finds the pool full ends instead, and
/// when none is parked ObtainThread makes a new one, so the number of threads at work is
/// not bounded here. A thread parked for ThreadIdleTime ends, unless no more than
/// MinPoolSize are parked.
///
/// Nothing of one use reaches the next: the thread parks only after its pass ended well
/// (a pass that failed ends the thread, which destroys itself, as with the default
/// manager, so its FailureMessage is never seen by a later use), its AttachedObject is
/// destroyed when it parks, and StartThread clears its stop request. A thread kind
/// changed by SetThreadKind applies at once: threads made from the earlier kind end
/// rather than being handed out.
///
/// Handed-out threads are listed in ActiveThreadList until released, as with the
/// default manager. Destroying the manager ends and waits for the parked threads; the
/// threads at work are detached (see TIdThreadMgr), and they and those released and not
/// yet parked end by themselves when they would park (what they need of the pool is
/// shared with them), so the manager may go at any time.
///
/// Threading: ObtainThread and ReleaseThread may run on different threads at once; the
/// settings may be changed at any time and apply from the next park.
class TIdThreadMgrPool : public TIdThreadMgr {
public:
    explicit TIdThreadMgrPool(TComponent* AOwner);
    ~TIdThreadMgrPool() override;

    /// A parked thread of the current kind if there is one, otherwise a new one; set to
    /// park when stopped. Listed, not started.
    TIdThread* ObtainThread() override;
    /// From the thread itself: it parks when its pass has ended (or ends, should the pass
    /// fail or the pool be full). From any other thread: terminated, waited for and
    /// destroyed here, as with the default manager.
    void ReleaseThread(TIdThread* AThread) override;

    /// Most threads kept parked; 64 by default.
    int PoolSize() const noexcept;
    void SetPoolSize(int AValue) noexcept;
    /// Parked threads kept however long they stay idle; 0 by default.
    int MinPoolSize() const noexcept;
    void SetMinPoolSize(int AValue) noexcept;
    /// Milliseconds a parked thread waits for work before it ends; 30000 by default.
    int ThreadIdleTime() const noexcept;
    void SetThreadIdleTime(int AValue) noexcept;

    /// Threads parked now.
    int ParkedThreadCount() const;

private:
    struct TPool;
    /// Shared with every thread handed out: a released thread parks through it, also when
    /// this manager has gone meanwhile.
    std::shared_ptr<TPool> FPool;
};
