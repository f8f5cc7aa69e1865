#include "platform/MainThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One queued hand-over. A waiting Synchronize owns it through a shared_ptr
// held by both the queue and the waiter, so whichever side finishes last frees it.
struct THandOver {
    std::function<void()> Fn;
    const void* Owner = nullptr;
    bool Waits = false;
    bool Done = false;       // ran (or failed) on the main thread
    bool Cancelled = false;  // removed from the queue by CancelSynchronize
    std::exception_ptr Error;
};

struct TMainQueue {
    std::mutex Lock;                   // guards everything below
    std::condition_variable Arrived;   // main thread waits here in CheckSynchronize
    std::condition_variable Finished;  // Synchronize callers wait here
    std::deque<std::shared_ptr<THandOver>> Queue;
    std::vector<const void*> CancelledOwners;
    std::function<void()> Wakeup;
    unsigned WakeSerial = 0;  // bumped by WakeMainThreadWaiters
};

TMainQueue& Q() {
    static TMainQueue Instance;  // never destroyed before threads that use it end
    return Instance;
}

std::atomic<TThreadID> GMainThreadId{CurrentThreadId()};

bool IsCancelledLocked(TMainQueue& Main, const void* Owner) {
    return Owner != nullptr && std::find(Main.CancelledOwners.begin(), Main.CancelledOwners.end(), Owner) !=
                                   Main.CancelledOwners.end();
}

void CallWakeup() {
    std::function<void()> Wake;
    {
        std::scoped_lock Guard(Q().Lock);
        Wake = Q().Wakeup;
    }
    if (Wake) Wake();
}

}  // namespace

void InitMainThread() { GMainThreadId.store(CurrentThreadId()); }

bool IsMainThread() { return CurrentThreadId() == GMainThreadId.load(); }

TThreadID MainThreadId() { return GMainThreadId.load(); }

bool Synchronize(const std::function<void()>& Fn, const void* Owner) {
    TMainQueue& Main = Q();
    if (IsMainThread()) {
        {
            std::scoped_lock Guard(Main.Lock);
            if (IsCancelledLocked(Main, Owner)) return false;
        }
        Fn();
        return true;
    }
    auto Item = std::make_shared<THandOver>();
    Item->Fn = Fn;
    Item->Owner = Owner;
    Item->Waits = true;
    {
        std::scoped_lock Guard(Main.Lock);
        if (IsCancelledLocked(Main, Owner)) return false;
        Main.Queue.push_back(Item);
    }
    Main.Arrived.notify_all();
    CallWakeup();
    std::unique_lock Guard(Main.Lock);
    Main.Finished.wait(Guard, [&] { return Item->Done || Item->Cancelled; });
    if (Item->Cancelled) return false;
    if (Item->Error) {
        // Take the only reference, so the exception lives and dies on this thread.
        std::exception_ptr Failure = std::move(Item->Error);
        Item->Error = nullptr;
        Guard.unlock();
        std::rethrow_exception(Failure);
    }
    return true;
}

void PostToMainThread(std::function<void()> Fn) {
    TMainQueue& Main = Q();
    auto Item = std::make_shared<THandOver>();
    Item->Fn = std::move(Fn);
    {
        std::scoped_lock Guard(Main.Lock);
        Main.Queue.push_back(std::move(Item));
    }
    Main.Arrived.notify_all();
    CallWakeup();
}

bool CheckSynchronize(int TimeoutMs) {
    if (!IsMainThread()) return false;
    TMainQueue& Main = Q();
    bool RanAny = false;
    {
        std::unique_lock Guard(Main.Lock);
        if (Main.Queue.empty() && TimeoutMs != 0) {
            unsigned Serial = Main.WakeSerial;
            const auto Woken = [&] { return !Main.Queue.empty() || Main.WakeSerial != Serial; };
            if (TimeoutMs < 0)
                Main.Arrived.wait(Guard, Woken);
            else
                Main.Arrived.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), Woken);
        }
    }
    // Run only what was queued when we started, so that a hand-over that
    // queues another cannot keep the main thread here for ever.
    size_t Budget;
    {
        std::scoped_lock Guard(Main.Lock);
        Budget = Main.Queue.size();
    }
    while (Budget-- > 0) {
        std::shared_ptr<THandOver> Item;
        {
            std::scoped_lock Guard(Main.Lock);
            if (Main.Queue.empty()) break;
            Item = Main.Queue.front();
            Main.Queue.pop_front();
        }
        RanAny = true;
        if (Item->Waits) {
            try {
                Item->Fn();
            } catch (...) {
                Item->Error = std::current_exception();
            }
            {
                std::scoped_lock Guard(Main.Lock);
                Item->Done = true;
            }
            Main.Finished.notify_all();
        } else {
            try {
                Item->Fn();
            } catch (...) {
                // Let the event loop show it; keep the rest for the next pump.
                bool More;
                {
                    std::scoped_lock Guard(Main.Lock);
                    More = !Main.Queue.empty();
                }
                if (More) CallWakeup();
                throw;
            }
        }
    }
    return RanAny;
}

void SetMainThreadWakeup(std::function<void()> Fn) {
    std::scoped_lock Guard(Q().Lock);
    Q().Wakeup = std::move(Fn);
}

void CancelSynchronize(const void* Owner) {
    if (Owner == nullptr) return;
    TMainQueue& Main = Q();
    {
        std::scoped_lock Guard(Main.Lock);
        if (!IsCancelledLocked(Main, Owner)) Main.CancelledOwners.push_back(Owner);
        for (auto It = Main.Queue.begin(); It != Main.Queue.end();) {
            if ((*It)->Waits && (*It)->Owner == Owner) {
                (*It)->Cancelled = true;
                It = Main.Queue.erase(It);
            } else {
                ++It;
            }
        }
    }
    Main.Finished.notify_all();
}

void ResetSynchronize(const void* Owner) {
    std::scoped_lock Guard(Q().Lock);
    auto& Owners = Q().CancelledOwners;
    Owners.erase(std::remove(Owners.begin(), Owners.end(), Owner), Owners.end());
}

size_t PendingMainThreadWork() {
    std::scoped_lock Guard(Q().Lock);
    return Q().Queue.size();
}

void WakeMainThreadWaiters() {
    {
        std::scoped_lock Guard(Q().Lock);
        ++Q().WakeSerial;
    }
    Q().Arrived.notify_all();
}
