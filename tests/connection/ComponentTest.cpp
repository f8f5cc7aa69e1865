/*
 * Pins down what TIdComponent gives the classes built on it: status texts, work events and a share
 * in the global socket stack. The event tests attach a log that turns each event into one line, so
 * that order, direction and numbers are compared in one go. The stack tests rely on a count of
 * living components: the first one creates TheStack and the last one frees it. They therefore need
 * a start with no component alive, and assert that before anything else.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/IdComponent.h"
#include "stack/IdStack.h"

namespace {

/// Records every status and work event of a component, in order.
struct TEventLog {
    std::vector<std::string> Lines;

    // The handlers keep a pointer to this log, so it must stay in place for as long as the
    // component reports. Enum values are written as numbers; for the work mode, 0 is receive and 1
    // is send.
    void Attach(TIdComponent& AComponent) {
        AComponent.OnStatus = [this](TComponent*, TIdStatus AStatus, const std::string& AText) {
            Lines.push_back("status " + std::to_string(AStatus) + " " + AText);
        };
        AComponent.OnWorkBegin = [this](TComponent*, TWorkMode AMode, int32_t AMax) {
            Lines.push_back("begin " + std::to_string(AMode) + " " + std::to_string(AMax));
        };
        AComponent.OnWork = [this](TComponent*, TWorkMode AMode, int32_t ACount) {
            Lines.push_back("work " + std::to_string(AMode) + " " + std::to_string(ACount));
        };
        AComponent.OnWorkEnd = [this](TComponent*, TWorkMode AMode) {
            Lines.push_back("end " + std::to_string(AMode));
        };
    }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(ComponentStatus, TemplatesAreFilledWithTheArgument) {
    TIdComponent Component(nullptr);
    Component.ReportStatus(lsClosing, "10.0.0.5");  // no handler: nothing at all
    TEventLog Log;
    Log.Attach(Component);
    Component.ReportStatus(lsLookingUpHost, "example.test");
    Component.ReportStatus(lsOpening, "10.0.0.5");
    Component.ReportStatus(lsOpen, "10.0.0.5");
    Component.ReportStatus(lsClosing, "10.0.0.5");
    Component.ReportStatus(lsClosed, "10.0.0.5");
    // Free text is passed on as it is: the percent signs in it must not be taken for format
    // directives.
    Component.ReportStatus(lsFreeText, "100% done %s %d");
    EXPECT_EQ(Log.Lines, (Lines{"status 0 Resolving hostname example.test.", "status 1 Connecting to 10.0.0.5.",
                                "status 2 Connected.", "status 3 Disconnecting from 10.0.0.5.",
                                "status 4 Not connected.", "status 5 100% done %s %d"}));
}

TEST(ComponentWork, NestedUnitsReportOnceAndCountTheRunningTotal) {
    TIdComponent Component(nullptr);
    TEventLog Log;
    Log.Attach(Component);
    Component.WorkProgress(wkReceive, 7);  // outside a unit: neither counted nor reported
    Component.WorkStarted(wkReceive, 100);
    // Only the outermost unit is announced, with its own maximum of 100. The 50 given here never
    // shows up, and progress made inside the inner unit adds to the outer count: 10, then 20.
    Component.WorkStarted(wkReceive, 50);
    Component.WorkProgress(wkReceive, 10);
    Component.WorkProgress(wkReceive, 10);
    Component.WorkFinished(wkReceive);
    // The inner end only lowers the level from 2 to 1. The end event waits for the level to reach
    // 0.
    EXPECT_EQ(Component.WorkState(wkReceive).Level, 1);
    Component.WorkFinished(wkReceive);
    EXPECT_EQ(Log.Lines, (Lines{"begin 0 100", "work 0 10", "work 0 20", "end 0"}));
    EXPECT_EQ(Component.WorkState(wkReceive).Level, 0);
    // The total stays readable after the end; the next unit is what resets it.
    EXPECT_EQ(Component.WorkState(wkReceive).Count, 20);
}

TEST(ComponentWork, DirectionsAreIndependent) {
    TIdComponent Component(nullptr);
    TEventLog Log;
    Log.Attach(Component);
    Component.WorkStarted(wkReceive, 0);
    Component.WorkProgress(wkReceive, 5);
    // The send unit opens inside the receive unit but has its own level and count, so receive goes
    // on from 5 to 10 while send reports 3.
    Component.WorkStarted(wkSend, 9);
    Component.WorkProgress(wkSend, 3);
    Component.WorkProgress(wkReceive, 5);
    Component.WorkFinished(wkSend);
    Component.WorkFinished(wkReceive);
    // A later unit counts from 0 again.
    Component.WorkStarted(wkSend, 1);
    Component.WorkProgress(wkSend, 1);
    Component.WorkFinished(wkSend);
    EXPECT_EQ(Log.Lines, (Lines{"begin 0 0", "work 0 5", "begin 1 9", "work 1 3", "work 0 10", "end 1", "end 0",
                                "begin 1 1", "work 1 1", "end 1"}));
}

TEST(ComponentWork, RaisingEndHandlerLeavesTheLevel) {
    TIdComponent Component(nullptr);
    Component.OnWorkEnd = [](TComponent*, TWorkMode) { throw EIdException("handler failed"); };
    Component.WorkStarted(wkSend, 0);
    EXPECT_THROW(Component.WorkFinished(wkSend), EIdException);
    // The end handler runs before the level is lowered, so an exception from it leaves the unit
    // open at level 1.
    EXPECT_EQ(Component.WorkState(wkSend).Level, 1);
}

TEST(ComponentStack, LastComponentFreesTheStackAndTheNextCreatesOne) {
    ASSERT_EQ(TheStack, nullptr);
    ASSERT_EQ(StackUsers(), 0);
    {
        TIdComponent Owner(nullptr);
        ASSERT_NE(TheStack, nullptr);
        // Kept for comparing later: destroying one component while others live must not replace
        // the stack.
        TIdStack* First = TheStack;
        new TIdComponent(&Owner);  // owned: destroyed with its owner
        auto Other = std::make_unique<TIdComponent>(nullptr);
        // Three users: Owner, the component it owns and Other. Owned components count like free
        // ones.
        EXPECT_EQ(StackUsers(), 3);
        Other.reset();
        EXPECT_EQ(TheStack, First);
        EXPECT_EQ(StackUsers(), 2);
    }
    EXPECT_EQ(StackUsers(), 0);
    EXPECT_EQ(TheStack, nullptr);
    {
        TIdComponent Again(nullptr);
        ASSERT_NE(TheStack, nullptr);
        // Network order puts the high byte first, so a little-endian host swaps the two bytes of
        // 0x1234. The call also shows that the newly created stack works.
        EXPECT_EQ(TheStack->HostToNetShort(0x1234), 0x3412);
    }
    EXPECT_EQ(TheStack, nullptr);
}

// Sixteen threads drive the count through 0 and back over and over, so that creating and freeing
// the stack meet each other as often as possible.
TEST(ComponentStack, SixteenThreadsConstructingAndDestroying) {
    ASSERT_EQ(TheStack, nullptr);
    std::atomic<bool> Stop{false};
    std::atomic<long> Rounds{0};
    std::atomic<int> Failures{0};
    std::vector<std::thread> Threads;
    for (int t = 0; t < 16; ++t) {
        Threads.emplace_back([&, t] {
            while (!Stop) {
                // An exception that left the thread function would end the whole program, so it is
                // counted as a failure instead.
                try {
                    // Owned and free components, and stack use while one lives.
                    auto Owner = std::make_unique<TIdComponent>(nullptr);
                    new TIdComponent(Owner.get());
                    // The thread's own Owner is alive here, which keeps the count above 0 and the
                    // stack in place. Turning the number to network order and back has to give the
                    // same number.
                    if (TheStack->NetToHostLong(TheStack->HostToNetLong(0x01020304u)) != 0x01020304u)
                        ++Failures;
                    // Threads 0, 4, 8 and 12 also open and close a real socket, which needs the
                    // stack to be working and not merely present.
                    if (t % 4 == 0) {
                        const int D = TheStack->NewSocket(Id_SOCK_STREAM, 0);
                        TheStack->CloseDescriptor(D);
                    }
                    ++Rounds;
                } catch (...) {
                    ++Failures;
                }
                // Half of the threads give way after each round, which varies how the rounds
                // interleave.
                if (t % 2 == 0) std::this_thread::yield();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Stop = true;
    for (auto& T : Threads) T.join();
    EXPECT_EQ(Failures, 0);
    // More rounds than threads, so the run was not just one pass each.
    EXPECT_GT(Rounds, 16);
    EXPECT_EQ(StackUsers(), 0);
    EXPECT_EQ(TheStack, nullptr);
}
