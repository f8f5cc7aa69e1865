// Worker thread run loop and stop behaviours.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ProbeThread.h"
#include "platform/MainThread.h"
#include "server/IdThread.h"
#include "util/IdException.h"

using namespace std::chrono_literals;

// Two facts hold before the first start: the thread counts as stopped, and a stop is already
// requested. A StopThread call in that state must not terminate it, or the StartThread below would
// have nothing left to run.
TEST(IdThread, SuspendedThreadRunsNothingUntilStarted) {
    auto Log = std::make_shared<TProbeLog>();
    TProbeThread Thread(Log);
    EXPECT_TRUE(Thread.IsStopped());
    EXPECT_TRUE(Thread.StopRequested());

    // Stopping what never started changes nothing: it can still be started.
    Thread.StopThread();
    EXPECT_FALSE(Thread.Terminated());
    EXPECT_EQ(Log->Before, 0);

    Thread.StartThread();
    EXPECT_FALSE(Thread.IsStopped());
    // Waiting for a third step shows the loop repeats. BeforeRunLoop has by then run, so its count
    // can be read without another wait.
    ASSERT_TRUE(WaitUntil([&] { return Log->Steps > 2; }));
    Thread.StartThread();  // running already: nothing happens
    EXPECT_EQ(Log->Before, 1);

    Thread.StopThread();
    Thread.StopThread();  // stopped already
    // Only after WaitFor are the final counts stable. No parking was set here, so the stop ends
    // the thread for good and Terminated becomes true.
    Thread.WaitFor();
    EXPECT_TRUE(Thread.Terminated());
    EXPECT_EQ(Log->Before, 1);
    EXPECT_EQ(Log->After, 1);
    EXPECT_FALSE(Log->StepAfterAfter);
    EXPECT_EQ(Thread.FailureMessage(), "");
}

TEST(IdThread, DestroyingUnstartedThreadRunsNoHook) {
    // The log is shared, so it outlives the thread in the inner scope and can show that the
    // destructor ran.
    auto Log = std::make_shared<TProbeLog>();
    { TProbeThread Thread(Log); }
    EXPECT_TRUE(Log->Destroyed);
    // None of the counters can go below zero, so a zero sum proves that each one is zero.
    EXPECT_EQ(Log->Before + Log->Steps + Log->After, 0);
}

// A failure anywhere in a pass ends the thread quietly: AfterRunLoop has run once (unless
// it is what failed), the message is kept, OnRunException is told, nothing propagates.
TEST(IdThread, FailureEndsThreadQuietly) {
    struct TCase {
        TFailAt FailAt;
        const char* Message;
        // The probe counts a step before it throws, so failing in the first step gives 1, while
        // failing in BeforeRunLoop gives 0. For the After case the loop runs until stopped, so its
        // count depends on timing.
        int Steps;  // -1: some
    } Cases[] = {
        {TFailAt::FirstStep, "step failed", 1},
        {TFailAt::Before, "before failed", 0},
        {TFailAt::After, "after failed", -1},
        {TFailAt::StepStd, "plain failure", 1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Message);
        auto Log = std::make_shared<TProbeLog>();
        TProbeThread Thread(Log, C.FailAt);
        // The callback runs on the worker and writes these locals. They are read only after
        // WaitFor, which is why the string and the pointer need no lock.
        std::atomic<int> Reported{0};
        std::string ReportedMessage;
        TIdThread* ReportedThread = nullptr;
        Thread.OnRunException = [&](TIdThread* AThread, const Exception& AException) {
            ReportedThread = AThread;
            ReportedMessage = AException.Message();
            ++Reported;
        };
        Thread.StartThread();
        // The other cases fail by themselves. This one loops until a stop leads it into
        // AfterRunLoop, where it throws.
        if (C.FailAt == TFailAt::After) {
            ASSERT_TRUE(WaitUntil([&] { return Log->Steps > 0; }));
            Thread.StopThread();
        }
        Thread.WaitFor();

        EXPECT_TRUE(Thread.Terminated());
        EXPECT_EQ(Thread.FailureMessage(), C.Message);
        EXPECT_EQ(Reported, 1);
        EXPECT_EQ(ReportedThread, &Thread);
        EXPECT_EQ(ReportedMessage, C.Message);
        EXPECT_EQ(Log->Before, 1);
        EXPECT_EQ(Log->After, 1);
        if (C.Steps >= 0) {
            EXPECT_EQ(Log->Steps, C.Steps);
        }
        EXPECT_EQ(Thread.FatalMessage(), "") << "the failure must not leave the run loop";
    }
}

TEST(IdThread, ParkedThreadRunsNewPassAndEndsWhenTerminated) {
    auto Log = std::make_shared<TProbeLog>();
    TProbeThread Thread(Log);
    // With this behaviour a stop ends the pass but not the thread, so a later StartThread can
    // begin another pass.
    Thread.SetStopBehaviour(StopByParking);
    Thread.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Log->Steps > 0; }));

    Thread.StopThread();
    ASSERT_TRUE(WaitUntil([&] { return Log->After == 1; }));
    EXPECT_FALSE(Thread.Terminated());
    EXPECT_TRUE(Thread.IsStopped());
    // The probe raises After inside the hook, before the thread has suspended, so parking needs
    // its own wait before the step count is sampled.
    ASSERT_TRUE(WaitUntil([&] { return Thread.Suspended(); }));
    int StepsWhileParked = Log->Steps;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Log->Steps, StepsWhileParked);

    Thread.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Log->Steps > StepsWhileParked; }));
    EXPECT_EQ(Log->Before, 2);

    Thread.StopThread();
    ASSERT_TRUE(WaitUntil([&] { return Log->After == 2 && Thread.Suspended(); }));
    // Terminated while parked, without StartThread: the pass ends (AfterRunLoop once
    // more) and so does the body.
    Thread.TerminateAndWait();
    EXPECT_TRUE(Thread.Finished());
    EXPECT_EQ(Log->Before, 2);
    // Two finished passes gave 2, and termination while parked adds one more AfterRunLoop without
    // a matching BeforeRunLoop: Before stays 2, After becomes 3.
    EXPECT_EQ(Log->After, 3);
    EXPECT_FALSE(Log->StepAfterAfter);
}

TEST(IdThread, RunOnMainThreadRunsThereAndWaits) {
    struct TSyncThread : TIdThread {
        void RunStep() override {
            RunOnMainThread([this] {
                RanOnMain = IsMainThread();
                ++Value;
            });
            // Copied right after the hand-over returns: 1 proves the call waited for the main
            // thread, 0 would mean it came back early, and -1 that this line was never reached.
            ValueAfterReturn = Value;
            StopThread();
        }
        bool RanOnMain = false;
        int Value = 0;
        int ValueAfterReturn = -1;
    };
    TSyncThread Thread;
    Thread.StartThread();
    Thread.WaitFor();  // on the main thread: runs the hand-over while it waits
    EXPECT_TRUE(Thread.RanOnMain);
    EXPECT_EQ(Thread.ValueAfterReturn, 1);
}
