// IdThreadMgrPool.cpp - the pooling thread manager.
#include "server/IdThreadMgrPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/ProcessMemory.h"
#include "util/IdGlobal.h"

namespace {

using TClock = std::chrono::steady_clock;

/// Ends a parked thread that nobody will hand out again: it wakes, finds itself
/// terminated and destroys itself.
void EndParked(std::unique_ptr<TIdThread> AThread) {
    AThread->SetFreeOnTerminate(true);
    AThread.release()->Terminate();
}

}  // namespace

struct TIdThreadMgrPool::TPool {
    struct TParked {
        std::unique_ptr<TIdThread> Thread;
        unsigned Version;  // the thread kind it was made from
    };

    std::atomic<int> PoolSize{64};
    std::atomic<int> MinPoolSize{0};
    std::atomic<int> IdleTime{30000};

    std::mutex Lock;              // guards the fields below
    std::vector<TParked> Parked;  // the most recently parked last
    unsigned Version = 0;         // the current thread kind
    bool Closing = false;

    /// Runs on AThread, stopped and not terminated, in place of its own park.
    void Park(TIdThread& AThread, unsigned AVersion);
    /// Takes AThread out of the pool if it is parked there.
    std::unique_ptr<TIdThread> Unpark(TIdThread* AThread);
};

void TIdThreadMgrPool::TPool::Park(TIdThread& AThread, unsigned AVersion) {
    // What the last use attached is not for the next one.
    AThread.SetAttachedObject(nullptr);
    {
        std::scoped_lock Guard(Lock);
        if (Closing || AVersion != Version || static_cast<int>(Parked.size()) >= PoolSize.load()) {
            // Released from its own pass, it is set to destroy itself when its body ends.
            AThread.Terminate();
            return;
        }
        Parked.push_back({std::unique_ptr<TIdThread>(&AThread), AVersion});
        AThread.SetFreeOnTerminate(false);
    }

    // Waits until handed out (started) or ended by the pool. While it is parked it ends
    // after the idle time, unless the pool keeps it as one of its minimum. It goes on
    // only after a wake (StartThread, Terminate): the thread that wakes it may still be
    // inside that call, and this thread, once it has gone on, may soon destroy itself.
    bool Listed = true;
    auto Deadline = TClock::now() + std::chrono::milliseconds(IdleTime.load());
    for (;;) {
        bool Woken = true;
        if (Listed) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
            Woken = Left.count() > 0 && AThread.SuspendFor(static_cast<uint32_t>(Left.count()));
        } else {
            // Taken out to be handed out: its StartThread follows.
            AThread.Suspend();
        }
        if (AThread.Terminated()) return;
        if (Woken) {
            if (!AThread.IsStopped()) return;
            continue;
        }
        if (TClock::now() < Deadline) continue;

        bool LastToGo = false;
        {
            std::scoped_lock Guard(Lock);
            auto It = std::find_if(Parked.begin(), Parked.end(),
                                   [&](const TParked& P) { return P.Thread.get() == &AThread; });
            if (It == Parked.end()) {
                Listed = false;
                continue;
            }
            if (static_cast<int>(Parked.size()) <= MinPoolSize.load()) {
                Deadline = TClock::now() + std::chrono::milliseconds(IdleTime.load());
                continue;
            }
            It->Thread.release();
            Parked.erase(It);
            AThread.SetFreeOnTerminate(true);
            LastToGo = static_cast<int>(Parked.size()) <= MinPoolSize.load();
        }
        // The pool is back to its minimum: the server has been idle for the idle time,
        // and what its last burst allocated need not stay resident.
        if (LastToGo) ReturnFreedMemory();
        AThread.Terminate();
        return;
    }
}

std::unique_ptr<TIdThread> TIdThreadMgrPool::TPool::Unpark(TIdThread* AThread) {
    std::scoped_lock Guard(Lock);
    auto It = std::find_if(Parked.begin(), Parked.end(),
                           [&](const TParked& P) { return P.Thread.get() == AThread; });
    if (It == Parked.end()) return nullptr;
    std::unique_ptr<TIdThread> Result = std::move(It->Thread);
    Parked.erase(It);
    return Result;
}

TIdThreadMgrPool::TIdThreadMgrPool(TComponent* AOwner)
    : TIdThreadMgr(AOwner), FPool(std::make_shared<TPool>()) {}

TIdThreadMgrPool::~TIdThreadMgrPool() {
    // Threads at work release themselves no more to this manager but end by themselves
    // (they find the pool closing, or, parked before it closed, are ended below).
    DetachThreads();
    std::vector<TPool::TParked> Parked;
    {
        std::scoped_lock Guard(FPool->Lock);
        FPool->Closing = true;
        Parked.swap(FPool->Parked);
    }
    for (TPool::TParked& P : Parked) {
        try {
            P.Thread->TerminateAndWait();
        } catch (...) {
            // Destructors never throw; the thread's own destructor waits in any case.
        }
    }
}

TIdThread* TIdThreadMgrPool::ObtainThread() {
    std::unique_ptr<TIdThread> Thread;
    std::vector<TPool::TParked> Stale;
    unsigned Version;
    {
        std::scoped_lock Guard(FPool->Lock);
        Version = FPool->Version = ThreadKindVersion();
        // The most recently parked first: its stack is still warm, and the others are
        // left to reach their idle time when there is less to do.
        while (!FPool->Parked.empty() && !Thread) {
            TPool::TParked P = std::move(FPool->Parked.back());
            FPool->Parked.pop_back();
            if (P.Version == Version)
                Thread = std::move(P.Thread);
            else
                Stale.push_back(std::move(P));
        }
    }
    for (TPool::TParked& P : Stale) EndParked(std::move(P.Thread));

    if (!Thread) {
        Thread = CreateNewThread();
        Thread->SetStopBehaviour(StopByParking);
        Thread->OnPark = [Pool = FPool, Version](TIdThread* AThread) { Pool->Park(*AThread, Version); };
    }
    ListThread(Thread.get());
    return Thread.release();
}

void TIdThreadMgrPool::ReleaseThread(TIdThread* AThread) {
    if (AThread == nullptr) return;
    UnlistThread(AThread);
    if (IsCallingThread(AThread)) {
        // Should its pass fail, the thread ends instead of parking: it then destroys
        // itself, as with the default manager. Parking takes this back. A thread already
        // terminated (ended while parked, or stopped by its owner) is disposed of by
        // whoever terminated it.
        if (!AThread->Terminated()) AThread->SetFreeOnTerminate(true);
        return;
    }
    std::unique_ptr<TIdThread> Owned = FPool->Unpark(AThread);
    if (!Owned) Owned.reset(AThread);
    Owned->TerminateAndWait();
}

int TIdThreadMgrPool::PoolSize() const noexcept { return FPool->PoolSize.load(); }
void TIdThreadMgrPool::SetPoolSize(int AValue) noexcept { FPool->PoolSize.store(AValue); }
int TIdThreadMgrPool::MinPoolSize() const noexcept { return FPool->MinPoolSize.load(); }
void TIdThreadMgrPool::SetMinPoolSize(int AValue) noexcept { FPool->MinPoolSize.store(AValue); }
int TIdThreadMgrPool::ThreadIdleTime() const noexcept { return FPool->IdleTime.load(); }
void TIdThreadMgrPool::SetThreadIdleTime(int AValue) noexcept { FPool->IdleTime.store(AValue); }

int TIdThreadMgrPool::ParkedThreadCount() const {
    std::scoped_lock Guard(FPool->Lock);
    return static_cast<int>(FPool->Parked.size());
}
