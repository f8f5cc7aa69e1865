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
    std::mutex Lock;  // guards everything below
    std::condition_variable Arrived;   // main thread waits here in CheckSynchronize
    std::condition_variable Finished;  // Synchronize callers wait here
    std::deque<std::shared_ptr<THandOver>> Queue;
    std::vector<const void*> CancelledOwners;
    std::function<void()> Wakeup;
    unsigned WakeSerial = 0;  // bumped by WakeMainThreadWaiters
};

TMainQueue& Q() {
    static TMainQueue q;  // never destroyed before threads that use it end
    return q;
}

std::atomic<TThreadID> GMainThreadId{CurrentThreadId()};

bool IsCancelledLocked(TMainQueue& q, const void* Owner) {
    return Owner != nullptr &&
           std::find(q.CancelledOwners.begin(), q.CancelledOwners.end(), Owner) !=
               q.CancelledOwners.end();
}

void CallWakeup() {
    std::function<void()> wake;
    {
        std::scoped_lock guard(Q().Lock);
        wake = Q().Wakeup;
    }
    if (wake) wake();
}

}  // namespace

void InitMainThread() { GMainThreadId.store(CurrentThreadId()); }

bool IsMainThread() { return CurrentThreadId() == GMainThreadId.load(); }

TThreadID MainThreadId() { return GMainThreadId.load(); }

bool Synchronize(const std::function<void()>& Fn, const void* Owner) {
    TMainQueue& q = Q();
    if (IsMainThread()) {
        {
            std::scoped_lock guard(q.Lock);
            if (IsCancelledLocked(q, Owner)) return false;
        }
        Fn();
        return true;
    }
    auto item = std::make_shared<THandOver>();
    item->Fn = Fn;
    item->Owner = Owner;
    item->Waits = true;
    {
        std::scoped_lock guard(q.Lock);
        if (IsCancelledLocked(q, Owner)) return false;
        q.Queue.push_back(item);
    }
    q.Arrived.notify_all();
    CallWakeup();
    std::unique_lock guard(q.Lock);
    q.Finished.wait(guard, [&] { return item->Done || item->Cancelled; });
    if (item->Cancelled) return false;
    if (item->Error) {
        // Take the only reference, so the exception lives and dies on this thread.
        std::exception_ptr e = std::move(item->Error);
        item->Error = nullptr;
        guard.unlock();
        std::rethrow_exception(e);
    }
    return true;
}

void PostToMainThread(std::function<void()> Fn) {
    TMainQueue& q = Q();
    auto item = std::make_shared<THandOver>();
    item->Fn = std::move(Fn);
    {
        std::scoped_lock guard(q.Lock);
        q.Queue.push_back(std::move(item));
    }
    q.Arrived.notify_all();
    CallWakeup();
}

bool CheckSynchronize(int TimeoutMs) {
    if (!IsMainThread()) return false;
    TMainQueue& q = Q();
    bool ranAny = false;
    {
        std::unique_lock guard(q.Lock);
        if (q.Queue.empty() && TimeoutMs > 0) {
            unsigned serial = q.WakeSerial;
            q.Arrived.wait_for(guard, std::chrono::milliseconds(TimeoutMs),
                               [&] { return !q.Queue.empty() || q.WakeSerial != serial; });
        }
    }
    // Run only what was queued when we started, so that a hand-over that
    // queues another cannot keep the main thread here for ever.
    size_t budget;
    {
        std::scoped_lock guard(q.Lock);
        budget = q.Queue.size();
    }
    while (budget-- > 0) {
        std::shared_ptr<THandOver> item;
        {
            std::scoped_lock guard(q.Lock);
            if (q.Queue.empty()) break;
            item = q.Queue.front();
            q.Queue.pop_front();
        }
        ranAny = true;
        if (item->Waits) {
            try {
                item->Fn();
            } catch (...) {
                item->Error = std::current_exception();
            }
            {
                std::scoped_lock guard(q.Lock);
                item->Done = true;
            }
            q.Finished.notify_all();
        } else {
            try {
                item->Fn();
            } catch (...) {
                // Let the event loop show it; keep the rest for the next pump.
                bool more;
                {
                    std::scoped_lock guard(q.Lock);
                    more = !q.Queue.empty();
                }
                if (more) CallWakeup();
                throw;
            }
        }
    }
    return ranAny;
}

void SetMainThreadWakeup(std::function<void()> Fn) {
    std::scoped_lock guard(Q().Lock);
    Q().Wakeup = std::move(Fn);
}

void CancelSynchronize(const void* Owner) {
    if (Owner == nullptr) return;
    TMainQueue& q = Q();
    {
        std::scoped_lock guard(q.Lock);
        if (!IsCancelledLocked(q, Owner)) q.CancelledOwners.push_back(Owner);
        for (auto it = q.Queue.begin(); it != q.Queue.end();) {
            if ((*it)->Waits && (*it)->Owner == Owner) {
                (*it)->Cancelled = true;
                it = q.Queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    q.Finished.notify_all();
}

void ResetSynchronize(const void* Owner) {
    std::scoped_lock guard(Q().Lock);
    auto& v = Q().CancelledOwners;
    v.erase(std::remove(v.begin(), v.end(), Owner), v.end());
}

size_t PendingMainThreadWork() {
    std::scoped_lock guard(Q().Lock);
    return Q().Queue.size();
}

void WakeMainThreadWaiters() {
    {
        std::scoped_lock guard(Q().Lock);
        ++Q().WakeSerial;
    }
    Q().Arrived.notify_all();
}
