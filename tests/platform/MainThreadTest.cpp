/*
 * Exercises the hand-over of work from worker threads to the main thread, with the test runner's
 * own thread acting as main. Workers queue closures through Synchronize, which blocks until the
 * closure has run or was cancelled, or through PostToMainThread, which does not wait. The main
 * thread runs them in CheckSynchronize or while it waits in a thread's WaitFor. The queue outlives
 * a single test, so the tests empty it before they end; a closure left behind would run later with
 * references to dead locals.
 */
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

// Turns a hang into a test failure; a passing test ends its waits long before this.
constexpr auto kLongWait = std::chrono::seconds(20);

class TBodyThread : public TThread {
public:
    // Created suspended, so the body cannot run before FBody is set and the test calls Start.
    explicit TBodyThread(std::function<void(TBodyThread&)> ABody) : TThread(true), FBody(std::move(ABody)) {}
    // FBody is destroyed before the base destructor runs, so the thread must be joined here, while
    // the body it executes still exists.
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
        // Runs the queued closures on the calling thread, so PumpUntil has to be called from the
        // main thread; elsewhere this call runs nothing and the wait could only time out.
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
        // Stored last: once the main thread sees true here, the plain write to result before it is
        // visible too.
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
    // Called on the main thread, the closure runs inline; queueing it and waiting would block the
    // only thread able to run it.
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
    // The closure throws on this thread, inside WaitFor, yet the exception surfaces in the
    // worker's Synchronize call. Reading caught is sound only after this join.
    t.WaitFor();
    EXPECT_EQ(caught, "from main");
}

TEST(MainThread, WaitForOnMainKeepsServingHandOvers) {
    // The worker needs the main thread several times before it can end; a
    // WaitFor that only blocked would never return.
    int served = 0;
    TBodyThread t([&](TBodyThread&) {
        // Each call waits for its closure, and the closures all run on the main thread, so served
        // needs no atomic.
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
        // i is captured by value because the loop has moved on by the time a closure runs; order
        // is touched on the main thread only.
        for (int i = 0; i < 100; ++i) PostToMainThread([&order, i] { order.push_back(i); });
        // A waiting hand-over queued after them runs after them.
        Synchronize([&] { order.push_back(1000); });
        posted = true;
    });
    t.Start();
    t.WaitFor();
    // 100 posted items plus the waiting one; the assert stops the test before a short vector is
    // indexed.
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
    // The exception ends this pump at the first item, which is gone from the queue afterwards; the
    // second item stays for the next call.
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
    // The hook refers to the local counter, so it must be removed before the test returns. The
    // count is one wake for the post and one for the worker's Synchronize.
    SetMainThreadWakeup({});
    CheckSynchronize(0);
    EXPECT_EQ(wakes, 2);
}

TEST(MainThread, CancelReleasesAWaitingThreadAndRefusesLaterOnes) {
    int owner = 0;  // any address serves as the owner key
    std::atomic<int> results{-1};
    std::atomic<bool> ran{false};
    // -1 means the call has not returned yet, 0 that it was cancelled or refused, 1 that the
    // closure ran.
    TBodyThread t([&](TBodyThread&) { results = Synchronize([&] { ran = true; }, &owner) ? 1 : 0; });
    t.Start();
    // Let the worker queue its hand-over, but do not pump.
    auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (PendingMainThreadWork() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(PendingMainThreadWork(), 1u);
    CancelSynchronize(&owner);
    EXPECT_EQ(PendingMainThreadWork(), 0u);
    // Watches from a plain std::thread because its join does not serve the queue, whereas
    // t.WaitFor() on the main thread would.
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

    // The refusal is tied to the address, so without the reset a later owner at the same address
    // would be refused as well.
    ResetSynchronize(&owner);
    EXPECT_TRUE(Synchronize([&] { ran = true; }, &owner));
    EXPECT_TRUE(ran);
}

TEST(MainThread, ThreadMemberSynchronizeIsCancelledByThreadObject) {
    std::atomic<int> results{-1};
    TBodyThread* self = nullptr;
    // The member Synchronize uses the thread object as owner key, so the cancel issued before
    // Start makes this first call fail and gives 0.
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
    // The refused call must leave the item queued: the main thread's call after it still finds
    // work and returns true.
    std::thread([&] { ran = CheckSynchronize(0); }).join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(CheckSynchronize(0));
}

}  // namespace
