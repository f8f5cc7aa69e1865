// The held set on a clock of the test's own, with descriptors standing for connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "server/IdHeldSet.h"
#include "server/IdTCPServer.h"

namespace {

using namespace std::chrono_literals;

struct THeldSetFixture : ::testing::Test {
    void SetUp() override {
        Held.SetClock([this] { return Now; });
        Held.SetTiming(0, 50ms, 10ms);
    }
    /// Holds a stand-in for the connection with descriptor ADescriptor.
    void Hold(int ADescriptor) { Held.Hold(nullptr, ADescriptor); }
    /// What the next wait would watch, and for how long.
    TIdSocketList Plan(int& VWaitMs) {
        TIdSocketList Watch;
        VWaitMs = Held.PlanWait(Watch);
        return Watch;
    }

    TIdHeldSet::TTime Now = std::chrono::steady_clock::time_point{} + 1h;
    TIdHeldSet Held;
};

TEST_F(THeldSetFixture, WithoutDeadlinesAWaitThatWatchesAllHasNoTimeOut) {
    int WaitMs = 0;
    EXPECT_TRUE(Plan(WaitMs).empty());
    EXPECT_EQ(WaitMs, WaitForever) << "nothing held";
    Hold(5);
    Hold(6);
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{5, 6}));
    EXPECT_EQ(WaitMs, WaitForever);
}

TEST_F(THeldSetFixture, TheYoungAreWatchedEveryTimeTheRestOncePerRecheck) {
    int WaitMs = 0;
    Hold(5);
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{5}));  // all watched now
    Held.Sort({});
    Now += 60ms;
    Hold(7);  // young; 5 is old
    Now += 1ms;
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{5, 7})) << "the recheck is due";
    Held.Sort({});
    Now += 2ms;
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{7})) << "only the young one until the next recheck";
    EXPECT_EQ(WaitMs, 8) << "the wait ends when the recheck is due";
    Held.Sort({});
    Now += 8ms;
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{5, 7}));
}

TEST_F(THeldSetFixture, ReadyOnesAreTakenOutAndSilentOnesClosedAtTheirDeadline) {
    Held.SetTiming(100, 50ms, 10ms);
    int WaitMs = 0;
    Hold(5);
    Now += 30ms;
    Hold(6);
    Hold(7);
    EXPECT_EQ(Plan(WaitMs).size(), 3u);
    EXPECT_EQ(WaitMs, 70) << "until the first deadline";
    EXPECT_EQ(Held.Sort({6}).size(), 1u) << "the one that spoke";
    EXPECT_EQ(Held.Count(), 2);

    Now += 70ms;  // 5 is due
    (void)Plan(WaitMs);
    EXPECT_EQ(WaitMs, 0);
    EXPECT_TRUE(Held.Sort({}).empty());
    EXPECT_EQ(Held.Count(), 1) << "the silent one is closed";
    Now += 10ms;
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{7}));
    EXPECT_EQ(WaitMs, 20);
    Held.CloseAll();
    EXPECT_EQ(Held.Count(), 0);
}

TEST_F(THeldSetFixture, OneHeldBetweenPlanAndSortIsNotTakenForAWatchedOne) {
    int WaitMs = 0;
    Hold(5);
    (void)Plan(WaitMs);
    Hold(9);
    // 9 was not in the wait, whatever the ready list says of its number.
    EXPECT_EQ(Held.Sort({5, 9}).size(), 1u);
    EXPECT_EQ(Held.Count(), 1);
    EXPECT_EQ(Plan(WaitMs), (TIdSocketList{9}));
}

}  // namespace
