/*
 * Measures how a socket wait on the main thread is cut into slices, with a processing step run
 * after each, while an anti-freeze object exists. A recording subclass notes the time of each
 * step, and a connected pair that stays silent gives waits of known length. The object registers
 * itself in the global TheAntiFreeze and only one may exist, so each test keeps its own as a local
 * that is gone before the next test starts. Lower time bounds sit about 10 ms under the nominal
 * value to allow for timer granularity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "StackFixture.h"
#include "connection/IdAntiFreezeBase.h"
#include "connection/IdIntercept.h"

using TClock = std::chrono::steady_clock;

namespace {

/// Records when its processing step runs and on which thread.
class TRecordingAntiFreeze : public TIdAntiFreezeBase {
public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    // Appends without a lock, which holds only as long as the step stays on the main thread, as
    // the tests below require.
    void ProcessPending() override {
        Times.push_back(TClock::now());
        Threads.push_back(std::this_thread::get_id());
    }
    std::vector<TClock::time_point> Times;
    std::vector<std::thread::id> Threads;
};

long long MsBetween(TClock::time_point AFrom, TClock::time_point ATo) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

}  // namespace

using AntiFreezeTest = StackTest;

TEST_F(AntiFreezeTest, OnlyOneInstanceAndDefaults) {
    TRecordingAntiFreeze First(nullptr);
    EXPECT_EQ(TheAntiFreeze, &First);
    EXPECT_TRUE(First.Active());
    EXPECT_TRUE(First.ApplicationHasPriority());
    EXPECT_EQ(First.IdleTimeOut(), 250);
    EXPECT_TRUE(First.OnlyWhenIdle());
    // The second constructor has to throw and leave the global pointer on the first object, which
    // is checked after the catch.
    try {
        TRecordingAntiFreeze Second(nullptr);
        ADD_FAILURE() << "second instance constructed";
    } catch (const EIdMoreThanOneTIdAntiFreeze& E) {
        EXPECT_EQ(E.Message(), "Only one TIdAntiFreeze can exist per application.");
    }
    EXPECT_EQ(TheAntiFreeze, &First);
}

TEST_F(AntiFreezeTest, StepRunsOnlyWhenItShould) {
    AntiFreezeStep(true);  // no instance: nothing to do
    TRecordingAntiFreeze AntiFreeze(nullptr);
    struct {
        bool Active, OnlyWhenIdle, Idle, Force;
        size_t Runs;
    } const Cases[] = {
        {true, true, false, false, 0},  {true, true, true, false, 1},  {true, true, false, true, 1},
        {true, false, false, false, 1}, {false, false, true, true, 0},
    };
    // The step runs when the object is active and at least one of three things is true: the call
    // is idle, it is forced, or OnlyWhenIdle is off. The last row has all three and still gives 0
    // because the object is inactive.
    for (const auto& Case : Cases) {
        AntiFreeze.Times.clear();
        AntiFreeze.SetActive(Case.Active);
        AntiFreeze.SetOnlyWhenIdle(Case.OnlyWhenIdle);
        AntiFreezeStep(Case.Idle, Case.Force);
        EXPECT_EQ(AntiFreeze.Times.size(), Case.Runs)
            << Case.Active << Case.OnlyWhenIdle << Case.Idle << Case.Force;
    }
    AntiFreeze.SetActive(true);
    AntiFreeze.SetOnlyWhenIdle(false);
    // Idle, forced and active, yet nothing may run, because the call comes from another thread.
    // Times is still empty from the last row, and the join makes it fair to read.
    std::thread([] { AntiFreezeStep(true, true); }).join();
    EXPECT_TRUE(AntiFreeze.Times.empty());
    AntiFreeze.SetOnlyWhenIdle(true);
}

TEST_F(AntiFreezeTest, WaitIsSlicedIntoIdleTimeOuts) {
    TConnectedPair Pair;
    TRecordingAntiFreeze AntiFreeze(nullptr);

    auto Start = TClock::now();
    EXPECT_FALSE(Pair.Server.WaitReadable(1000));
    // 1000 ms in slices of 250 ms makes four steps. Start moves along in the loop, so each slice
    // is measured from the end of the one before.
    ASSERT_EQ(AntiFreeze.Times.size(), 4u);
    for (const auto& Time : AntiFreeze.Times) {
        EXPECT_GE(MsBetween(Start, Time), 240);
        Start = Time;
    }

    // The odd remainder comes first: 600 waits 100, 250, 250.
    AntiFreeze.Times.clear();
    Start = TClock::now();
    EXPECT_FALSE(Pair.Server.WaitReadable(600));
    ASSERT_EQ(AntiFreeze.Times.size(), 3u);
    // The bound of 200 ms tells a first slice of 100 ms from a full one of 250 ms.
    EXPECT_LT(MsBetween(Start, AntiFreeze.Times[0]), 200);
    EXPECT_GE(MsBetween(AntiFreeze.Times[0], AntiFreeze.Times[1]), 240);

    // Data arriving ends the wait at the slice that sees it.
    AntiFreeze.Times.clear();
    // The byte leaves after about 300 ms, when the first slice of 250 ms has run out, so at least
    // one step is seen. The upper bound of three leaves room for a slow machine, and shows that an
    // endless wait is sliced too.
    std::thread Sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Pair.Client.SendData("x", 1);
    });
    EXPECT_TRUE(Pair.Server.WaitReadable(WaitForever));
    Sender.join();
    EXPECT_GE(AntiFreeze.Times.size(), 1u);
    EXPECT_LE(AntiFreeze.Times.size(), 3u);
}

TEST_F(AntiFreezeTest, OtherThreadsWaitInOnePieceAndNeverRunTheStep) {
    TConnectedPair Pair;
    TRecordingAntiFreeze AntiFreeze(nullptr);
    // Starts as true, so that the false seen later can only come from the wait itself.
    bool Readable = true;
    std::thread([&] { Readable = Pair.Server.WaitReadable(600); }).join();
    EXPECT_FALSE(Readable);
    EXPECT_TRUE(AntiFreeze.Times.empty());
}

TEST_F(AntiFreezeTest, WithoutAnInstanceAWaitIsOnePiece) {
    TConnectedPair Pair;
    const auto Start = TClock::now();
    EXPECT_FALSE(Pair.Server.WaitReadable(300));
    EXPECT_GE(MsBetween(Start, TClock::now()), 290);
    // An inactive instance does not slice either.
    TRecordingAntiFreeze AntiFreeze(nullptr);
    AntiFreeze.SetActive(false);
    EXPECT_FALSE(Pair.Server.WaitReadable(300));
    EXPECT_TRUE(AntiFreeze.Times.empty());
}

TEST_F(AntiFreezeTest, ZeroIdleTimeOutDoesNotSlice) {
    TConnectedPair Pair;
    TRecordingAntiFreeze AntiFreeze(nullptr);
    AntiFreeze.SetIdleTimeOut(0);
    EXPECT_FALSE(Pair.Server.WaitReadable(100));
    // A slice length of zero leaves the wait in one piece, but the step still runs once for it,
    // unlike with an inactive object.
    EXPECT_EQ(AntiFreeze.Times.size(), 1u);
}

TEST_F(AntiFreezeTest, ConnectionInterceptBaseBehaviour) {
    TIdConnectionIntercept Intercept(nullptr);
    TIdSocketHandle Handle;
    int Connects = 0;
    Intercept.OnConnect = [&](TComponent* Sender) {
        EXPECT_EQ(Sender, &Intercept);
        ++Connects;
    };
    EXPECT_FALSE(Intercept.HandlesReceive());
    EXPECT_FALSE(Intercept.HandlesSend());
    // Attaching stores the handle and fires OnConnect once; the handle needs no open socket for
    // that.
    Intercept.AttachSocket(&Handle);
    EXPECT_EQ(Intercept.BoundHandle(), &Handle);
    EXPECT_EQ(Connects, 1);
    char Buffer[4];
    // The base class moves no data and answers 0 both ways. A subclass that wants to carry the
    // traffic has to override these calls.
    EXPECT_EQ(Intercept.ReceiveInto(Buffer, 4), 0);
    EXPECT_EQ(Intercept.SendFrom(Buffer, 4), 0);
    Intercept.DetachSocket();
    EXPECT_EQ(Intercept.BoundHandle(), nullptr);
}
