// The accept step on its own: one wait on real bindings, what it accepts, and who waits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StackFixture.h"
#include "TestClient.h"
#include "server/IdAcceptStep.h"
#include "server/IdTCPServer.h"

namespace {

/// An inactive server as the connections' owner, one binding listening on 127.0.0.1, and
/// a step over it with an admission and a held set of its own.
class AcceptStepTest : public ::testing::Test {
protected:
    AcceptStepTest() {
        Listen(*Server.Bindings()->AddBinding());
        Port = Server.Bindings()->BindingAt(0)->Port();
    }
    void Open(const TIdServerLimits& ALimits, int ATurns = 0) {
        Admission.SetLimits(ALimits);
        Step.Open(ATurns);
    }
    /// Clients connected, each having sent ASent (nothing when empty).
    std::vector<TTestClient> Connect(int ACount, const std::string& ASent = "x") {
        std::vector<TTestClient> Clients(static_cast<size_t>(ACount));
        for (TTestClient& Client : Clients) {
            EXPECT_TRUE(Client.Connect(Port));
            if (!ASent.empty()) {
                EXPECT_TRUE(Client.Send(ASent));
            }
        }
        return Clients;
    }

    TIdTCPServer Server{nullptr};
    TIdServerAdmission Admission;
    TIdHeldSet Held;
    TIdAcceptStep Step{Server, Admission, Held};
    int Port = 0;
    TIdConnections Accepted;
    TIdRefusedConnections Refused;
};

struct TAcceptCase {
    const char* Name;
    TIdServerLimits Limits;
    int Clients;
    int Batch;
    bool AcceptOne;
    size_t Accepted;
    size_t Refused;
};

TEST_F(AcceptStepTest, OneWaitAcceptsWhatWaitsWithinTheBatchAndTheBounds) {
    const TAcceptCase Cases[] = {
        {"a burst in one wait", {}, 3, 64, false, 3, 0},
        {"the batch bounds one wait", {}, 3, 2, false, 2, 0},
        {"the waiter takes one", {}, 3, 1, true, 1, 0},
        {"past the connection bound refused", {2, 0, 0}, 3, 64, false, 2, 1},
        {"past the per-address bound refused", {0, 0, 1}, 3, 64, false, 1, 2},
    };
    Server.SetBusyAnswer("busy\n");
    Open({});
    for (const TAcceptCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Admission.SetLimits(Case.Limits);
        std::vector<TTestClient> Clients = Connect(Case.Clients);
        TIdAcceptStep::TWait Wait;
        Wait.Batch = Case.Batch;
        Wait.AcceptOne = Case.AcceptOne;
        EXPECT_EQ(Step.Run(Wait, nullptr, Accepted, Refused), TIdAcceptStep::aoAccepted);
        ASSERT_EQ(Accepted.size(), Case.Accepted);
        ASSERT_EQ(Refused.size(), Case.Refused);
        // Every accepted one holds its place; the refused give theirs back with the answer.
        EXPECT_EQ(Admission.Connections(), static_cast<int>(Case.Accepted));
        for (auto& [Connection, Answer] : Refused) {
            EXPECT_EQ(Answer, Case.Limits.MaxConnections != 0 ? "busy\n" : "");
            TIdAcceptStep::RefuseConnection(*Connection, Answer);
        }
        // The clients the wait left waiting are taken by the next one.
        const size_t Left = static_cast<size_t>(Case.Clients) - Case.Accepted - Case.Refused;
        Accepted.clear();
        Refused.clear();
        Admission.SetLimits({});
        if (Left != 0) {
            Wait.Batch = 64;
            Wait.AcceptOne = false;
            EXPECT_EQ(Step.Run(Wait, nullptr, Accepted, Refused), TIdAcceptStep::aoAccepted);
            EXPECT_EQ(Accepted.size(), Left);
            Accepted.clear();
        }
        EXPECT_EQ(Admission.Connections(), 0);
    }
}

TEST_F(AcceptStepTest, AStopEndsEveryWaitAndKeepsTheNextFromStarting) {
    Open({});
    TIdAcceptStep::TWait Wait;  // no time-out
    TIdAcceptStep::TOutcome Outcome = TIdAcceptStep::aoAccepted;
    std::thread Waiter([&] { Outcome = Step.Run(Wait, nullptr, Accepted, Refused); });
    Step.Stop();
    Waiter.join();
    EXPECT_EQ(Outcome, TIdAcceptStep::aoStopped);
    std::vector<TTestClient> Clients = Connect(1);
    EXPECT_EQ(Step.Run(Wait, nullptr, Accepted, Refused), TIdAcceptStep::aoStopped);
    EXPECT_TRUE(Accepted.empty());
    Step.Close();
    EXPECT_EQ(Step.Run(Wait, nullptr, Accepted, Refused), TIdAcceptStep::aoStopped);
}

TEST_F(AcceptStepTest, TheBindingsAreEitherTheWaitersOrTheListeners) {
    Open({}, 2);
    ASSERT_TRUE(Step.HasTurns());
    ASSERT_TRUE(Step.TakeBindings());
    EXPECT_TRUE(Step.WaiterWaits());
    EXPECT_FALSE(Step.TakeBindings()) << "one waiter at a time";
    std::vector<TTestClient> Clients = Connect(1);

    // A listener's wait leaves a waiting client to the waiter, and its turn wakes it.
    TIdAcceptStep::TWait Listener;
    Listener.Bindings = !Step.WaiterWaits();
    Listener.Turn = 1;
    Listener.Batch = 64;
    Step.TellListeners();
    EXPECT_EQ(Step.Run(Listener, nullptr, Accepted, Refused), TIdAcceptStep::aoNothing);
    EXPECT_TRUE(Accepted.empty());

    Step.GiveBindingsBack();
    EXPECT_FALSE(Step.WaiterWaits());
    // The first listener's turn is woken: its wait ends, and the next one has the bindings.
    Listener.Turn = 0;
    EXPECT_EQ(Step.Run(Listener, nullptr, Accepted, Refused), TIdAcceptStep::aoNothing);
    Listener.Bindings = !Step.WaiterWaits();
    EXPECT_EQ(Step.Run(Listener, nullptr, Accepted, Refused), TIdAcceptStep::aoAccepted);
    EXPECT_EQ(Accepted.size(), 1u);
    EXPECT_GT(Step.AcceptCount(), 0u);
}

TEST_F(AcceptStepTest, TheSilentAreHeldAndTheWatcherTakesThemWhenTheySpeak) {
    Server.SetHoldSilentConnections(true);
    // The clock stands still: the held stay young, so every wait watches them.
    const TIdHeldSet::TTime Now = TIdHeldSet::TTime::clock::now();
    Held.SetClock([Now] { return Now; });
    Open({});
    std::vector<TTestClient> Speaking = Connect(1);
    std::vector<TTestClient> Silent = Connect(2, "");
    TIdAcceptStep::TWait Watcher;
    Watcher.Held = true;
    Watcher.Batch = 64;
    EXPECT_EQ(Step.Run(Watcher, nullptr, Accepted, Refused), TIdAcceptStep::aoAccepted);
    EXPECT_EQ(Accepted.size(), 1u);
    EXPECT_EQ(Held.Count(), 2);
    // Held ones keep their places.
    EXPECT_EQ(Admission.Connections(), 3);
    Accepted.clear();

    // One speaks, one leaves without a word: the first comes out, the other is closed.
    ASSERT_TRUE(Silent[0].Send("x"));
    Silent[1].Close();
    EXPECT_EQ(Step.Run(Watcher, nullptr, Accepted, Refused), TIdAcceptStep::aoNothing);
    EXPECT_EQ(Accepted.size(), 1u);
    EXPECT_EQ(Held.Count(), 0);
    EXPECT_EQ(Admission.Connections(), 1);
}

TEST_F(AcceptStepTest, TheThreadWaitingForTheNextClientServesItSilentOrNot) {
    Server.SetHoldSilentConnections(true);
    Open({});
    std::vector<TTestClient> Silent = Connect(1, "");
    TIdAcceptStep::TWait Waiter;
    Waiter.AcceptOne = true;
    EXPECT_EQ(Step.Run(Waiter, nullptr, Accepted, Refused), TIdAcceptStep::aoAccepted);
    EXPECT_EQ(Accepted.size(), 1u);
    EXPECT_EQ(Held.Count(), 0);
}

}  // namespace
