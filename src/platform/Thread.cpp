#include "platform/Thread.h"

#include <chrono>
#include <vector>

#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

/// How long a program's end waits for threads still ending: their last steps take
/// microseconds; a thread still running after this is stuck, and the exit goes on.
constexpr uint32_t ExitWaitMs = 2000;

/// The system threads started here that have not ended yet, and those of threads that
/// freed themselves, which nobody else joins.
class TEndingThreads {
public:
    void Started() {
        std::scoped_lock Guard(FLock);
        ++FLive;
    }

    /// A thread whose owner joins it has ended (or never ran).
    void Ended() {
        std::scoped_lock Guard(FLock);
        --FLive;
        FChanged.notify_all();
    }

    /// Called by a thread that freed itself, with its own system thread: that one is
    /// kept to be joined, and those buried before are joined now, so that only a few
    /// are ever kept. Each thread joins only ones buried before it: no cycle.
    void Bury(std::thread AOwn) {
        std::vector<std::thread> Earlier;
        {
            std::scoped_lock Guard(FLock);
            Earlier.swap(FBuried);
            FBuried.push_back(std::move(AOwn));
            --FLive;
            FChanged.notify_all();
        }
        for (std::thread& T : Earlier) T.join();
    }

    bool WaitAll(uint32_t ALimitMs) {
        std::vector<std::thread> Buried;
        bool AllEnded;
        {
            std::unique_lock Guard(FLock);
            AllEnded = FChanged.wait_for(Guard, std::chrono::milliseconds(ALimitMs),
                                         [this] { return FLive == 0; });
            Buried.swap(FBuried);
        }
        for (std::thread& T : Buried) T.join();
        return AllEnded;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FLive = 0;
    std::vector<std::thread> FBuried;
};

TEndingThreads& EndingThreads() {
    // Never destroyed: a thread may still be ending while the program's statics go.
    static TEndingThreads* const Ending = new TEndingThreads;
    return *Ending;
}

}  // namespace

TThread::TThread(bool CreateSuspended) {
    // Nothing runs before Start/Resume either way; see the class comment.
    (void)CreateSuspended;
}

TThread::~TThread() {
    if (!FThread.joinable()) return;
    if (FThread.get_id() == std::this_thread::get_id()) {
        // Deleted by its own Execute: nobody will join it.
        EndingThreads().Bury(std::move(FThread));
        return;
    }
    Terminate();
    if (IsMainThread()) {
        while (!FFinished.load()) {
            try {
                CheckSynchronize(50);
            } catch (...) {
                // A destructor must not throw; the failing hand-over is dropped.
            }
        }
    }
    FThread.join();
}

void TThread::StartLocked() {
    if (FStarted.load()) throw EThread("Thread already started");
    FStarted.store(true);
    EndingThreads().Started();
    try {
        FThread = std::thread(&TThread::ThreadEntry, this);
    } catch (...) {
        EndingThreads().Ended();
        // No thread was made (the system is short of memory or threads): the object stays
        // a never-started one, which WaitFor and the destructor do not wait for.
        FStarted.store(false);
        throw;
    }
    FThreadID.store(NativeId(FThread));
}

void TThread::Start() {
    std::scoped_lock guard(FStateLock);
    StartLocked();
}

void TThread::Resume() {
    {
        std::scoped_lock guard(FStateLock);
        if (!FStarted.load()) {
            StartLocked();
            return;
        }
        FWakePending = true;
        // Notified under the lock: once woken, the thread may run on and destroy itself
        // (free on terminate) before a notification after the unlock would be made.
        FWake.notify_all();
    }
}

void TThread::Suspend() {
    if (CurrentThreadId() != FThreadID.load()) throw EThread("A thread can only suspend itself");
    std::unique_lock guard(FStateLock);
    FParked.store(true);
    FWake.wait(guard, [&] { return FWakePending || FTerminated.load(); });
    FWakePending = false;
    FParked.store(false);
}

bool TThread::SuspendFor(uint32_t AMilliseconds) {
    if (CurrentThreadId() != FThreadID.load()) throw EThread("A thread can only suspend itself");
    std::unique_lock guard(FStateLock);
    FParked.store(true);
    const bool Woken = FWake.wait_for(guard, std::chrono::milliseconds(AMilliseconds),
                                      [&] { return FWakePending || FTerminated.load(); });
    FWakePending = false;
    FParked.store(false);
    return Woken;
}

void TThread::Terminate() {
    // Under the lock for the reason given in Resume.
    std::scoped_lock guard(FStateLock);
    FTerminated.store(true);
    FWake.notify_all();
}

int TThread::WaitFor() {
    if (!FStarted.load()) return FReturnValue.load();
    if (CurrentThreadId() == FThreadID.load()) throw EThread("A thread cannot wait for itself");
    if (IsMainThread()) {
        // Keep serving hand-overs: the thread may be blocked in Synchronize.
        while (!FFinished.load()) CheckSynchronize(50);
    } else {
        std::unique_lock guard(FStateLock);
        FDone.wait(guard, [&] { return FFinished.load(); });
    }
    return FReturnValue.load();
}

void TThread::SetPriority(TThreadPriority Value) {
    FPriority.store(Value);
    if (FStarted.load() && CurrentThreadId() == FThreadID.load()) ApplyPriority();
}

std::string TThread::FatalMessage() const {
    std::scoped_lock guard(FStateLock);
    return FFatalMessage;
}

bool TThread::Synchronize(const std::function<void()>& Fn) { return ::Synchronize(Fn, this); }

void TThread::DoTerminate() {
    if (OnTerminate) OnTerminate(this);
}

void TThread::ThreadEntry(TThread* Self) {
    Self->FThreadID.store(CurrentThreadId());
    if (Self->FPriority.load() != tpNormal) Self->ApplyPriority();
    auto keep = [Self](const char* What) {
        std::scoped_lock guard(Self->FStateLock);
        Self->FFatalMessage = What;
    };
    try {
        Self->Execute();
    } catch (const std::exception& e) {
        keep(e.what());
    } catch (...) {
        keep("Unknown exception in thread");
    }
    try {
        Self->DoTerminate();
    } catch (...) {
        // The end notification has no one to report to.
    }
    if (Self->FFreeOnTerminate.load()) {
        std::thread Own;
        {
            // The starting thread may still be storing it.
            std::scoped_lock guard(Self->FStateLock);
            Own = std::move(Self->FThread);
        }
        delete Self;
        EndingThreads().Bury(std::move(Own));
        return;
    }
    {
        std::scoped_lock guard(Self->FStateLock);
        Self->FFinished.store(true);
        Self->FDone.notify_all();
    }
    // The object may be gone from here on only after join, which waits for us.
    WakeMainThreadWaiters();
    EndingThreads().Ended();
}

bool TThread::WaitForEndedThreads(uint32_t ALimitMs) { return EndingThreads().WaitAll(ALimitMs); }

TThreadsEndedAtExit::~TThreadsEndedAtExit() { TThread::WaitForEndedThreads(ExitWaitMs); }
