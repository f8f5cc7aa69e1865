#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "platform/Thread.h"

namespace {

constexpr auto kLongWait = std::chrono::seconds(20);

class TBodyThread : public TThread {
public:
    explicit TBodyThread(std::function<void(TBodyThread&)> ABody) : TThread(true), FBody(std::move(ABody)) {}
    ~TBodyThread() override {
        Terminate();
        WaitFor();
    }
    using TThread::Terminated;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TBodyThread&)> FBody;
};

// Pumps the main-thread queue until Condition holds (or a long time passes).
bool PumpUntil(const std::function<bool()>& Condition) {
    auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        CheckSynchronize(10);
    }
    return true;
}

TEST(MainThread, TestRunnerThreadIsMain) {
    EXPECT_TRUE(IsMainThread());
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = IsMainThread(); }).join();
    EXPECT_FALSE(otherIsMain);
    EXPECT_FALSE(CheckSynchronize(0));
}

TEST(MainThread, SynchronizeRunsOnMainAndWaits) {
    TThreadID ranOn = 0;
    bool result = false;
    std::atomic<bool> returned{false};
    TBodyThread t([&](TBodyThread&) {
        result = Synchronize([&] { ranOn = CurrentThreadId(); });
        returned = true;
    });
    t.Start();
    // Without a pump the worker must stay blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned);
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    EXPECT_TRUE(result);
    EXPECT_EQ(ranOn, MainThreadId());
}

TEST(MainThread, SynchronizeOnMainRunsAtOnce) {
    int calls = 0;
    EXPECT_TRUE(Synchronize([&] { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST(MainThread, ExceptionIsCarriedBackToTheWaitingThread) {
    std::string caught;
    TBodyThread t([&](TBodyThread&) {
        try {
            Synchronize([] { throw Exception("from main"); });
        } catch (const Exception& e) {
            caught = e.Message();
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(caught, "from main");
}

TEST(MainThread, WaitForOnMainKeepsServingHandOvers) {
    // The worker needs the main thread several times before it can end; a
    // WaitFor that only blocked would never return.
    int served = 0;
    TBodyThread t([&](TBodyThread&) {
        for (int i = 0; i < 5; ++i) Synchronize([&] { ++served; });
    });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(served, 5);
}

TEST(MainThread, PostedWorkKeepsOrderAcrossThreads) {
    std::vector<int> order;
    std::atomic<bool> posted{false};
    TBodyThread t([&](TBodyThread&) {
        for (int i = 0; i < 100; ++i) PostToMainThread([&order, i] { order.push_back(i); });
        // A waiting hand-over queued after them runs after them.
        Synchronize([&] { order.push_back(1000); });
        posted = true;
    });
    t.Start();
    t.WaitFor();
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(order.back(), 1000);
}

TEST(MainThread, PostOnMainIsQueuedNotRunInline) {
    std::vector<int> order;
    PostToMainThread([&] { order.push_back(1); });
    order.push_back(0);
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(MainThread, PostedExceptionLeavesThePumpAndKeepsTheRest) {
    int after = 0;
    PostToMainThread([] { throw std::runtime_error("posted"); });
    PostToMainThread([&] { ++after; });
    EXPECT_THROW(CheckSynchronize(0), std::runtime_error);
    EXPECT_EQ(after, 0);
    CheckSynchronize(0);
    EXPECT_EQ(after, 1);
}

TEST(MainThread, WakeupHookIsCalledForEveryQueuedItem) {
    std::atomic<int> wakes{0};
    SetMainThreadWakeup([&] { ++wakes; });
    PostToMainThread([] {});
    TBodyThread t([](TBodyThread&) { Synchronize([] {}); });
    t.Start();
    t.WaitFor();
    SetMainThreadWakeup({});
    CheckSynchronize(0);
    EXPECT_EQ(wakes, 2);
}

/// Counts the front end's wakes while it exists.
class TWakeCounter {
public:
    TWakeCounter() {
        SetMainThreadWakeup([this] { ++FWakes; });
    }
    ~TWakeCounter() { SetMainThreadWakeup({}); }
    TWakeCounter(const TWakeCounter&) = delete;
    TWakeCounter& operator=(const TWakeCounter&) = delete;
    int Wakes() const { return FWakes.load(); }

private:
    std::atomic<int> FWakes{0};
};

TEST(MainThreadWakeDeferral, PostsInAScopeWakeOnceAtItsEndAndKeepTheQueueOrder) {
    TWakeCounter Counter;
    std::vector<int> Order;
    std::vector<int> WakesSeen;  // by the worker, after each step
    std::thread([&] {
        PostToMainThread([&Order] { Order.push_back(0); });  // no scope: wakes at once
        WakesSeen.push_back(Counter.Wakes());
        {
            TMainThreadWakeDeferral Outer;
            PostToMainThread([&Order] { Order.push_back(1); });
            {
                TMainThreadWakeDeferral Inner;
                PostToMainThread([&Order] { Order.push_back(2); });
            }
            WakesSeen.push_back(Counter.Wakes());  // an inner scope's end is not the end
            PostToMainThread([&Order] { Order.push_back(3); });
            WakesSeen.push_back(Counter.Wakes());
        }
        WakesSeen.push_back(Counter.Wakes());
        { TMainThreadWakeDeferral Empty; }
        WakesSeen.push_back(Counter.Wakes());  // nothing held back, nothing to wake
        PostToMainThread([&Order] { Order.push_back(4); });
        WakesSeen.push_back(Counter.Wakes());
    }).join();
    EXPECT_EQ(WakesSeen, (std::vector<int>{1, 1, 1, 2, 2, 3}));
    EXPECT_EQ(PendingMainThreadWork(), 5u);
    CheckSynchronize(0);
    EXPECT_EQ(Order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThreadWakeDeferral, HeldBackWorkStillRunsAtAnyPump) {
    // The scope holds back the wake, never the work: a pump (a front end's timer,
    // Detach) runs it while the scope is still open.
    TWakeCounter Counter;
    std::atomic<int> Step{0};
    std::atomic<int> Ran{0};
    std::thread Worker([&] {
        TMainThreadWakeDeferral Defer;
        PostToMainThread([&Ran] { ++Ran; });
        Step = 1;
        while (Step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(PumpUntil([&] { return Step == 1; }));
    CheckSynchronize(0);
    EXPECT_EQ(Ran, 1);
    EXPECT_EQ(Counter.Wakes(), 0);
    Step = 2;
    Worker.join();
}

TEST(MainThreadWakeDeferral, EndingTheScopeWakesAMainThreadWaitingInTheQueue) {
    std::atomic<bool> Ran{false};
    std::atomic<bool> Posted{false};
    std::thread Worker([&] {
        TMainThreadWakeDeferral Defer;
        PostToMainThread([&Ran] { Ran = true; });
        Posted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    // Far longer than the scope lasts: only the wake at its end makes this return soon.
    constexpr int WaitMs = 60000;
    const auto Start = std::chrono::steady_clock::now();
    while (!Ran && std::chrono::steady_clock::now() - Start < std::chrono::milliseconds(WaitMs))
        CheckSynchronize(WaitMs);
    Worker.join();
    EXPECT_TRUE(Ran);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(WaitMs / 2));
}

TEST(MainThreadWakeDeferral, LeavingByAnExceptionOrWakingEarlyLeavesNothingUnwoken) {
    TWakeCounter Counter;
    std::vector<int> WakesSeen;
    std::thread([&] {
        try {
            TMainThreadWakeDeferral Defer;
            PostToMainThread([] {});
            throw std::runtime_error("the request failed");
        } catch (const std::runtime_error&) {
            WakesSeen.push_back(Counter.Wakes());
        }
        TMainThreadWakeDeferral Defer;
        WakeForDeferredMainThreadWork();  // nothing held back
        WakesSeen.push_back(Counter.Wakes());
        PostToMainThread([] {});
        WakeForDeferredMainThreadWork();
        WakesSeen.push_back(Counter.Wakes());
        PostToMainThread([] {});  // the scope goes on after an early wake
        WakesSeen.push_back(Counter.Wakes());
    }).join();
    WakesSeen.push_back(Counter.Wakes());
    EXPECT_EQ(WakesSeen, (std::vector<int>{1, 1, 2, 2, 3}));
    CheckSynchronize(0);
    EXPECT_EQ(PendingMainThreadWork(), 0u);
}

TEST(MainThreadWakeDeferral, SynchronizeInAScopeWakesAtOnceAndCoversWhatWasHeldBack) {
    TWakeCounter Counter;
    std::vector<int> Order;
    std::vector<int> WakesSeen;
    TBodyThread T([&](TBodyThread&) {
        TMainThreadWakeDeferral Defer;
        PostToMainThread([&Order] { Order.push_back(1); });
        EXPECT_TRUE(Synchronize([&Order] { Order.push_back(2); }));
        WakesSeen.push_back(Counter.Wakes());
        WakeForDeferredMainThreadWork();
        WakesSeen.push_back(Counter.Wakes());
    });
    T.Start();
    T.WaitFor();  // pumps the queue while it waits
    EXPECT_EQ(Order, (std::vector<int>{1, 2}));
    EXPECT_EQ(WakesSeen, (std::vector<int>{1, 1}));
    EXPECT_EQ(Counter.Wakes(), 1);
}

TEST(MainThread, CancelReleasesAWaitingThreadAndRefusesLaterOnes) {
    int owner = 0;  // any address serves as the owner key
    std::atomic<int> results{-1};
    std::atomic<bool> ran{false};
    TBodyThread t([&](TBodyThread&) { results = Synchronize([&] { ran = true; }, &owner) ? 1 : 0; });
    t.Start();
    // Let the worker queue its hand-over, but do not pump.
    auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (PendingMainThreadWork() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(PendingMainThreadWork(), 1u);
    CancelSynchronize(&owner);
    EXPECT_EQ(PendingMainThreadWork(), 0u);
    std::thread waiter([&] {
        while (results == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    waiter.join();  // returns without any pump: the cancel released it
    EXPECT_EQ(results, 0);
    CheckSynchronize(0);
    EXPECT_FALSE(ran);

    // Until reset, new hand-overs of that owner are refused, on any thread.
    EXPECT_FALSE(Synchronize([&] { ran = true; }, &owner));
    bool other = true;
    std::thread([&] { other = Synchronize([&] { ran = true; }, &owner); }).join();
    EXPECT_FALSE(other);
    EXPECT_FALSE(ran);
    // Other owners are unaffected.
    int otherOwner = 0;
    EXPECT_TRUE(Synchronize([] {}, &otherOwner));

    ResetSynchronize(&owner);
    EXPECT_TRUE(Synchronize([&] { ran = true; }, &owner));
    EXPECT_TRUE(ran);
}

TEST(MainThread, ThreadMemberSynchronizeIsCancelledByThreadObject) {
    std::atomic<int> results{-1};
    TBodyThread* self = nullptr;
    TBodyThread t([&](TBodyThread& me) { results = me.Synchronize([] {}) ? 1 : 0; });
    self = &t;
    CancelSynchronize(self);
    t.Start();
    t.WaitFor();
    EXPECT_EQ(results, 0);
    ResetSynchronize(self);
}

TEST(MainThread, CheckSynchronizeOffMainDoesNothing) {
    PostToMainThread([] {});
    bool ran = true;
    std::thread([&] { ran = CheckSynchronize(0); }).join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(CheckSynchronize(0));
}

}  // namespace
