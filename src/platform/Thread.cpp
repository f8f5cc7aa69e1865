#include "platform/Thread.h"

#include <chrono>

#include "platform/Exception.h"
#include "platform/MainThread.h"

TThread::TThread(bool CreateSuspended) {
    // Nothing runs before Start/Resume either way; see the class comment.
    (void)CreateSuspended;
}

TThread::~TThread() {
    if (!FThread.joinable()) return;
    if (FThread.get_id() == std::this_thread::get_id()) {
        // Deleting itself (free on terminate): nobody will join it.
        FThread.detach();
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
    try {
        FThread = std::thread(&TThread::ThreadEntry, this);
    } catch (...) {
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
        delete Self;
        return;
    }
    {
        std::scoped_lock guard(Self->FStateLock);
        Self->FFinished.store(true);
        Self->FDone.notify_all();
    }
    // The object may be gone from here on only after join, which waits for us.
    WakeMainThreadWaiters();
}
