#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/SysUtils.h"

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread;
using TThreadNotifyEvent = std::function<void(TThread* Sender)>;

/// An operating-system thread running the virtual Execute().
///
/// Starting: a base-class constructor cannot safely start a thread that calls
/// a virtual function of a derived object still being built, so no thread runs
/// before Start() (or Resume()) is called. TThread(false) ("create running")
/// only records the intent: the creator calls Start() right after constructing
/// the most-derived object. Resume() on a thread never started starts it.
///
/// Ending: Execute returns (it should poll Terminated()); then DoTerminate
/// (OnTerminate, on the thread itself) runs. An exception escaping Execute is
/// caught at the thread's boundary, its message kept in FatalMessage().
/// With FreeOnTerminate set, the object deletes itself after that; set it
/// before Start() or from the thread's own Execute, and never touch the object
/// from outside afterwards (no WaitFor). Its system thread is never left
/// detached: it is joined by the next thread that frees itself, or by
/// WaitForEndedThreads.
///
/// Destruction by another thread: a started, unfinished thread is asked to
/// terminate, woken if parked, and joined (on the main thread this pumps
/// hand-overs like WaitFor). That happens in this base destructor, after the
/// derived parts are gone: a derived class whose Execute uses its own members
/// must stop the thread (Terminate + WaitFor) in its own destructor.
///
/// Parking: Suspend() is only called by the thread on itself; it parks until
/// Resume() or Terminate() from another thread. A Resume() that finds nothing
/// parked is remembered once, so a wake racing a park is not lost; callers
/// re-check their condition after Suspend returns.
class TThread {
public:
    explicit TThread(bool CreateSuspended);
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    virtual ~TThread();

    /// Starts the thread (once; a second call raises EThread).
    void Start();
    /// Starts a never-started thread, otherwise wakes it from Suspend().
    void Resume();
    /// The calling thread must be this thread; parks it (see above).
    void Suspend();
    /// As Suspend, for at most AMilliseconds: false when the time ran out with no wake.
    bool SuspendFor(uint32_t AMilliseconds);

    /// Sets Terminated (never cleared) and wakes the thread if parked. Any thread.
    void Terminate();
    bool Terminated() const noexcept { return FTerminated.load(); }

    /// Waits until Execute (and DoTerminate) have finished; returns ReturnValue.
    /// On the main thread it keeps running queued hand-overs while waiting, so
    /// a thread blocked in Synchronize cannot deadlock it. Raises EThread when
    /// called by the thread on itself. A thread never started returns at once.
    int WaitFor();

    bool Started() const noexcept { return FStarted.load(); }
    bool Finished() const noexcept { return FFinished.load(); }
    bool Suspended() const noexcept { return FParked.load(); }

    bool FreeOnTerminate() const noexcept { return FFreeOnTerminate.load(); }
    void SetFreeOnTerminate(bool Value) noexcept { FFreeOnTerminate.store(Value); }

    /// Stored; applied (best effort, only lowering needs no privileges) when the
    /// thread starts, or at once when a running thread sets its own priority.
    TThreadPriority Priority() const noexcept { return FPriority.load(); }
    void SetPriority(TThreadPriority Value);

    /// The OS identifier, recorded when the OS thread is created (0 before).
    TThreadID ThreadID() const noexcept { return FThreadID.load(); }

    int ReturnValue() const noexcept { return FReturnValue.load(); }
    void SetReturnValue(int Value) noexcept { FReturnValue.store(Value); }
    /// Message of an exception that escaped Execute, or "".
    std::string FatalMessage() const;

    /// Runs on the thread after Execute (through DoTerminate); optional.
    TThreadNotifyEvent OnTerminate;

    /// Runs Fn on the main thread and waits (MainThread.h Synchronize, with
    /// this thread as the owner for CancelSynchronize). False if cancelled.
    bool Synchronize(const std::function<void()>& Fn);

    /// Waits, for at most ALimitMs, until every thread started so far has ended,
    /// and joins those that freed themselves; false when some are still running.
    /// A process must not exit while a thread is still in its last steps: the
    /// Windows threads library's own end of the process then waits for ever on a
    /// lock such a thread holds. Call it only where no thread can still need the
    /// caller (it runs no hand-overs).
    static bool WaitForEndedThreads(uint32_t ALimitMs);

protected:
    virtual void Execute() = 0;
    /// Calls OnTerminate if set; runs on the thread itself.
    virtual void DoTerminate();

private:
    static void ThreadEntry(TThread* Self);
    void StartLocked();
    // Platform parts (Thread_posix.cpp): the id of a just-created thread, and
    // applying FPriority to the calling thread.
    static TThreadID NativeId(std::thread& T);
    void ApplyPriority();

    std::thread FThread;
    std::atomic<TThreadID> FThreadID{0};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFreeOnTerminate{false};
    std::atomic<bool> FParked{false};
    std::atomic<int> FReturnValue{0};
    std::atomic<TThreadPriority> FPriority{tpNormal};
    mutable std::mutex FStateLock;  // guards FWakePending, FFatalMessage, FThread start/join
    std::condition_variable FWake;  // Suspend waits here; Resume/Terminate notify
    std::condition_variable FDone;  // WaitFor (off the main thread) waits here
    bool FWakePending = false;
    std::string FFatalMessage;
};

/// Declared first in a program's main: on the way out it waits (TThread::
/// WaitForEndedThreads) for the threads that are still ending, whichever way
/// main is left.
class TThreadsEndedAtExit {
public:
    TThreadsEndedAtExit() = default;
    TThreadsEndedAtExit(const TThreadsEndedAtExit&) = delete;
    TThreadsEndedAtExit& operator=(const TThreadsEndedAtExit&) = delete;
    ~TThreadsEndedAtExit();
};
