#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "WaitUntil.h"
#include "platform/MainThread.h"
#include "platform/Thread.h"

namespace {

// Generous bound for "eventually": only a hung thread gets near it.
constexpr auto kLongWait = std::chrono::seconds(20);

class TLambdaThread : public TThread {
public:
    explicit TLambdaThread(std::function<void(TLambdaThread&)> ABody, bool ACreateSuspended = true)
        : TThread(ACreateSuspended), FBody(std::move(ABody)) {}
    ~TLambdaThread() override {
        // The body reaches into this object: stop it while the object is whole.
        Terminate();
        WaitFor();
    }
    using TThread::Terminated;
    void Park() { Suspend(); }
    bool ParkFor(uint32_t AMilliseconds) { return SuspendFor(AMilliseconds); }

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TLambdaThread&)> FBody;
};

TEST(Thread, NothingRunsBeforeStartThenWaitForGivesReturnValue) {
    std::atomic<bool> ran{false};
    TThreadID inside = 0;
    TLambdaThread t([&](TLambdaThread& self) {
        ran = true;
        inside = CurrentThreadId();
        self.SetReturnValue(7);
    });
    EXPECT_EQ(t.ThreadID(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran);
    EXPECT_EQ(t.WaitFor(), 0);  // never started: returns at once
    t.Start();
    EXPECT_NE(t.ThreadID(), 0u);
    EXPECT_EQ(t.WaitFor(), 7);
    EXPECT_TRUE(ran);
    EXPECT_EQ(inside, t.ThreadID());
    EXPECT_TRUE(t.Finished());
    EXPECT_THROW(t.Start(), EThread);
}

TEST(Thread, EscapingExceptionIsKeptNotPropagated) {
    std::atomic<int> terminateCalls{0};
    TLambdaThread t([](TLambdaThread&) { throw Exception("worker failed"); });
    t.OnTerminate = [&](TThread*) { ++terminateCalls; };
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.FatalMessage(), "worker failed");
    EXPECT_EQ(terminateCalls, 1);
}

TEST(Thread, TerminateIsSeenByALoopingBody) {
    std::atomic<int> passes{0};
    TLambdaThread t([&](TLambdaThread& self) {
        while (!self.Terminated()) {
            ++passes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    t.Resume();  // Resume starts a thread that was never started
    ASSERT_TRUE(WaitUntil([&] { return passes > 3; }, kLongWait));
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Terminated());
}

TEST(Thread, SuspendParksUntilResumeOrTerminate) {
    std::atomic<int> wakes{0};
    TLambdaThread t([&](TLambdaThread& self) {
        while (!self.Terminated()) {
            self.Park();
            ++wakes;
        }
    });
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return t.Suspended(); }, kLongWait));
    EXPECT_EQ(wakes, 0);
    t.Resume();
    ASSERT_TRUE(WaitUntil([&] { return wakes == 1 && t.Suspended(); }, kLongWait));
    t.Terminate();  // wakes the parked thread so it can end
    t.WaitFor();
    EXPECT_EQ(wakes, 2);
    EXPECT_THROW(t.Park(), EThread);  // only the thread itself may park
}

// Hand-offs to a parked thread: wakes that come the moment it parks and wakes that come
// once it sleeps are each seen, none lost, none reported as a time-out.
TEST(Thread, WakesAtOnceAndLaterAreEachSeen) {
    constexpr int Rounds = 200;
    std::atomic<int> Woken{0};
    std::atomic<int> TimedOut{0};
    TLambdaThread t([&](TLambdaThread& self) {
        while (!self.Terminated()) {
            if (self.ParkFor(60000))
                ++Woken;
            else
                ++TimedOut;
        }
    });
    t.Start();
    for (int Round = 0; Round < Rounds; ++Round) {
        ASSERT_TRUE(WaitUntil([&] { return Woken == Round && t.Suspended(); }, kLongWait)) << Round;
        // Every tenth wake comes well after the thread has gone to sleep.
        if (Round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        t.Resume();
    }
    ASSERT_TRUE(WaitUntil([&] { return Woken == Rounds; }, kLongWait));
    t.Terminate();
    t.WaitFor();
    EXPECT_EQ(TimedOut, 0);
}

TEST(Thread, WaitForOnItselfIsRefused) {
    std::string message;
    TLambdaThread t([&](TLambdaThread& self) {
        try {
            self.WaitFor();
        } catch (const EThread& e) {
            message = e.Message();
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(message, "A thread cannot wait for itself");
}

class TSelfFreeing : public TThread {
public:
    TSelfFreeing(std::atomic<bool>& ADestroyed, std::atomic<bool>& AGo)
        : TThread(true), FDestroyed(ADestroyed), FGo(AGo) {}
    ~TSelfFreeing() override { FDestroyed = true; }

protected:
    void Execute() override {
        while (!FGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Deciding from inside, as a connection thread releasing itself does.
        SetFreeOnTerminate(true);
    }

private:
    std::atomic<bool>& FDestroyed;
    std::atomic<bool>& FGo;
};

TEST(Thread, FreeOnTerminateDeletesTheObjectAfterItsBody) {
    std::atomic<bool> destroyed{false}, go{false};
    auto* t = new TSelfFreeing(destroyed, go);
    t->Start();
    t = nullptr;  // from here on the thread owns itself
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(destroyed);
    go = true;
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, kLongWait));
}

TEST(Thread, TheProgramsEndWaitsForThreadsStillEnding) {
    // Threads that free themselves, ending while the program ends: once the wait returns,
    // each one has finished (nothing of it left detached), and a thread still running
    // makes it give up after its limit.
    constexpr int Count = 40;
    std::atomic<int> destroyed{0};
    std::atomic<bool> go{false};
    class TCounted : public TSelfFreeing {
    public:
        TCounted(std::atomic<int>& ACount, std::atomic<bool>& AGo, std::atomic<bool>& AOne)
            : TSelfFreeing(AOne, AGo), FCount(ACount) {}
        ~TCounted() override { ++FCount; }

    private:
        std::atomic<int>& FCount;
    };
    std::atomic<bool> flags[Count];
    for (auto& f : flags) {
        f = false;
        (new TCounted(destroyed, go, f))->Start();
    }
    TLambdaThread running([](TLambdaThread& self) {
        while (!self.Terminated()) self.Park();
    });
    running.Start();
    go = true;
    EXPECT_FALSE(TThread::WaitForEndedThreads(100));
    running.Terminate();
    running.WaitFor();
    EXPECT_TRUE(TThread::WaitForEndedThreads(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait).count())));
    EXPECT_EQ(Count, destroyed.load());
}

TEST(Thread, DestroyingARunningThreadStopsAndJoinsIt) {
    std::atomic<bool> ended{false};
    {
        TLambdaThread t([&](TLambdaThread& self) {
            while (!self.Terminated()) self.Park();
            ended = true;
        });
        t.Start();
        ASSERT_TRUE(WaitUntil([&] { return t.Suspended(); }, kLongWait));
    }
    EXPECT_TRUE(ended);
}

TEST(Thread, PriorityIsKept) {
    TLambdaThread t([](TLambdaThread& self) { self.SetPriority(tpLower); });
    t.SetPriority(tpLowest);
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.Priority(), tpLower);
}

}  // namespace
