// IdThread.h - the worker thread of the network components: a guarded run loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Exception.h"
#include "platform/Persistent.h"
#include "platform/Thread.h"

class TIdThread;
class TIdThreadMgr;
struct TIdThreadMgrLink;

/// How StopThread stops the run loop.
enum TIdThreadStopMode {
    StopByTerminating = 0,  ///< the stop ends the thread (the only mode the system uses)
    StopByParking = 1,      ///< the stop parks the thread until StartThread
};

/// Called on the thread itself when an exception ended its run loop.
using TIdRunExceptionEvent = std::function<void(TIdThread* AThread, const Exception& AException)>;

/// Called on the thread itself, in place of its own park, when it is stopped and not
/// terminated; returns once it was started again or terminated.
using TIdParkEvent = std::function<void(TIdThread* AThread)>;

/// Worker thread with a run loop of three hooks: BeforeRunLoop, RunStep until stopped,
/// AfterRunLoop. A stop request (StopThread) is separate from termination.
///
/// No failure of a worker reaches the application: an exception escaping a pass is
/// caught at the thread's boundary, its message kept in FailureMessage, OnRunException
/// (if set) told, termination requested, and the body ends normally.
///
/// Starting: a thread created suspended runs nothing until StartThread. A thread created
/// running (ACreateSuspended false) is started by its creator with Start() once the
/// most-derived object is complete (a base constructor cannot start a thread that calls
/// virtual functions of an object still being built).
///
/// Destruction: the hooks of a derived class and its members are gone before this base's
/// destructor runs, so a derived class that may be destroyed from another thread while it
/// runs must stop it in its own destructor (TerminateAndWait). This base's destructor
/// stops and waits for a body still running before it destroys AttachedObject. A thread
/// set to FreeOnTerminate destroys itself right after its body returns; nobody may touch
/// it from outside after that.
///
/// Threading: StartThread, StopThread, TerminateAndWait and IsStopped may be called from
/// any thread; the flags they use are atomic.
class TIdThread : public TThread {
public:
    explicit TIdThread(bool ACreateSuspended = true);
    ~TIdThread() override;

    // ---- virtual operations, in slot order ----

    /// One pass of the thread's work; runs only between BeforeRunLoop and AfterRunLoop.
    virtual void RunStep() = 0;
    /// Runs after every pass that began, also when it ended by an exception.
    virtual void AfterRunLoop();
    /// Runs before the first step of a pass.
    virtual void BeforeRunLoop();
    /// Requests termination, marks the thread stopped and waits until its body has ended.
    /// Must not be called by the thread on itself (EThread).
    virtual void TerminateAndWait();

    /// If stopped: clears the stop request and wakes (or first starts) the thread.
    void StartThread();
    /// If not stopped: requests termination (StopByTerminating) and marks it stopped.
    /// Does not wait.
    void StopThread();
    /// Terminated or StopRequested.
    bool IsStopped() const noexcept { return Terminated() || FStopRequested.load(); }

    /// Runs AMethod on the main thread and blocks until it has run (on the main thread
    /// itself it runs at once). False if the hand-over was cancelled for this thread
    /// (CancelSynchronize(this thread)). An exception of AMethod is re-thrown here.
    bool RunOnMainThread(const std::function<void()>& AMethod) { return Synchronize(AMethod); }

    /// Any object attached by the thread's user; owned, destroyed with the thread.
    TPersistent* AttachedObject() const noexcept { return FAttachedObject.get(); }
    void SetAttachedObject(std::unique_ptr<TPersistent> AValue) { FAttachedObject = std::move(AValue); }

    TIdThreadStopMode StopBehaviour() const noexcept { return FStopBehaviour.load(); }
    void SetStopBehaviour(TIdThreadStopMode AValue) noexcept { FStopBehaviour.store(AValue); }

    bool StopRequested() const noexcept { return FStopRequested.load(); }

    /// Message of the exception that ended the loop; empty otherwise. Read it after the
    /// body has ended (WaitFor) or from the thread itself.
    std::string FailureMessage() const;

    /// Optional; set before the thread starts. Not set anywhere in the system.
    TIdRunExceptionEvent OnRunException;
    /// Optional; set before the thread starts, by a thread manager that keeps stopped
    /// threads for later use (StopByParking) and so decides how, and how long, they wait.
    TIdParkEvent OnPark;

protected:
    /// The run loop; derived threads replace the hooks, not this.
    void Execute() final;
    /// Called on the thread itself where it would park (stopped, not terminated): a
    /// thread that finds its next work by itself starts it (StartThread) and returns
    /// true; false lets it park. By default false.
    virtual bool TakeWorkInsteadOfParking() { return false; }

private:
    friend class TIdThreadMgr;

    /// One pass: park while stopped, then BeforeRunLoop and the steps. Returns false when
    /// the pass ended because the thread was terminated while parked.
    bool RunPass();
    void RecordFailure(const Exception& AException);

    std::unique_ptr<TPersistent> FAttachedObject;
    std::atomic<TIdThreadStopMode> FStopBehaviour{StopByTerminating};
    std::atomic<bool> FStopRequested;
    mutable std::mutex FFailureLock;  // guards FFailureMessage
    std::string FFailureMessage;
    /// To the manager that handed this thread out, set when it does so; none for a thread
    /// no manager listed. Read only by the thread itself while it runs.
    std::shared_ptr<TIdThreadMgrLink> FManagerLink;
};

/// Makes a new thread of one kind, created suspended or not (the thread class that a
/// thread manager constructs).
using TIdThreadClass = std::function<std::unique_ptr<TIdThread>(bool ACreateSuspended)>;

/// The thread class of T: TIdThreadClassOf<TIdPeerThread>().
template <class T>
TIdThreadClass TIdThreadClassOf() {
    return [](bool ACreateSuspended) -> std::unique_ptr<TIdThread> {
        return std::make_unique<T>(ACreateSuspended);
    };
}
