// The hand-out and the roster on their own, over an inactive server's core: accepted
// connections given their threads within the bounds, listed, and torn down.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StackFixture.h"
#include "TestClient.h"
#include "WaitUntil.h"
#include "server/IdServerCore.h"
#include "server/IdTCPServer.h"
#include "server/IdThreadMgrDefault.h"

namespace {

void EchoLine(TIdPeerThread* AThread) {
    TIdTCPServerConnection* C = AThread->ServedConnection();
    std::string Line = C->ReadLine();
    if (C->IsConnected()) C->WriteLine("echo " + Line);
}

/// A server that is never activated, one binding listening on 127.0.0.1, and its core's
/// accept step opened by hand: what the step accepts is offered to the hand-out as a
/// listener would.
class HandOutTest : public ::testing::Test {
protected:
    HandOutTest() {
        Listen(*Server.Bindings()->AddBinding());
        Port = Server.Bindings()->BindingAt(0)->Port();
        Mgr.SetThreadKind(TIdThreadClassOf<TIdPeerThread>());
        Server.SetThreadMgr(&Mgr);
        Server.OnExecute = EchoLine;
        Server.SetBusyAnswer("busy\n");
        Core.Accept.Open(0);
    }
    ~HandOutTest() override {
        for (TTestClient& Client : Clients) Client.Close();
        Core.Accept.Stop();
        Server.DrainPeerThreads();
        Core.Accept.Close();
    }
    /// AClients more clients, each having sent one line, accepted in one wait.
    TIdConnections Accept(int AClients) {
        for (int i = 0; i < AClients; ++i) {
            Clients.emplace_back();
            EXPECT_TRUE(Clients.back().Connect(Port));
            EXPECT_TRUE(Clients.back().Send("hi\n"));
        }
        TIdConnections Accepted;
        TIdRefusedConnections Refused;
        TIdAcceptStep::TWait Wait;
        Wait.Batch = 64;
        while (static_cast<int>(Accepted.size()) < AClients)
            EXPECT_EQ(Core.Accept.Run(Wait, nullptr, Accepted, Refused), TIdAcceptStep::aoAccepted);
        EXPECT_TRUE(Refused.empty());
        return Accepted;
    }

    TIdThreadMgrDefault Mgr{nullptr};
    TIdTCPServer Server{nullptr};
    TIdServerCore& Core = Server.Core();
    int Port = 0;
    std::vector<TTestClient> Clients;
};

TEST_F(HandOutTest, EachOfferedConnectionIsServedWithinTheThreadBound) {
    struct TCase {
        const char* Name;
        bool Queueing;
        int MaxPeerThreads;
        int Clients;
        int Served;
    };
    const TCase Cases[] = {
        {"a thread each", false, 0, 3, 3},
        {"queued, and none left queued", true, 0, 3, 3},
        {"past the thread bound the busy answer", false, 2, 3, 2},
        {"queued past the thread bound too", true, 1, 3, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Core.Admission.SetLimits({0, Case.MaxPeerThreads, 0});
        Server.SetMaxPeerThreads(Case.MaxPeerThreads);
        Core.HandOut.SetQueueing(Case.Queueing);
        TIdConnections Accepted = Accept(Case.Clients);
        Core.HandOut.Offer(Accepted);
        EXPECT_TRUE(Accepted.empty());
        EXPECT_EQ(Core.HandOut.TakeQueued(), nullptr);
        // In order: the first ones get their threads, the rest the busy answer.
        const size_t First = Clients.size() - static_cast<size_t>(Case.Clients);
        for (int i = 0; i < Case.Clients; ++i)
            EXPECT_EQ(Clients[First + static_cast<size_t>(i)].ReadLine(),
                      i < Case.Served ? "echo hi\r\n" : "busy\n");
        // Each served one stays listed, with its thread slot, until its client goes.
        EXPECT_EQ(Server.PeerThreads().Count(), Case.Served);
        EXPECT_EQ(Core.Admission.Threads(), Case.Served);
        for (size_t i = First; i < Clients.size(); ++i) Clients[i].Close();
        EXPECT_TRUE(WaitUntil([&] { return Server.LivePeerThreadCount() == 0; }));
        EXPECT_EQ(Server.PeerThreads().Count(), 0);
        EXPECT_EQ(Core.Admission.Connections(), 0);
    }
}

TEST_F(HandOutTest, WithoutAThreadManagerAnOfferedConnectionIsClosed) {
    Server.SetThreadMgr(nullptr);
    TIdConnections Accepted = Accept(1);
    Core.HandOut.Offer(Accepted);
    EXPECT_TRUE(Clients[0].WaitClosed());
    EXPECT_EQ(Core.Admission.Connections(), 0);
    EXPECT_EQ(Server.LivePeerThreadCount(), 0);
}

TEST_F(HandOutTest, TheRosterListsEachThreadOnceAndTearsDownWhatIsServedAfterTheTearDown) {
    TIdPeerRoster& Roster = Core.Roster;
    TIdPeerThread Peer;
    TIdConnections Accepted = Accept(3);

    EXPECT_EQ(Roster.Serve(Peer, std::move(Accepted[0])), nullptr);
    EXPECT_EQ(Roster.List().Count(), 1);
    // The next connection replaces the first, which is handed back; still listed once.
    std::unique_ptr<TIdTCPServerConnection> Done = Roster.Serve(Peer, std::move(Accepted[1]));
    ASSERT_NE(Done, nullptr);
    Done.reset();
    EXPECT_TRUE(Clients[0].WaitClosed());
    EXPECT_EQ(Roster.List().Count(), 1);

    // A connection served after the tear-down (a thread going on to its next one while
    // deactivation runs) is torn down at once; after Open no longer.
    Roster.TearDownAll();
    EXPECT_TRUE(Clients[1].WaitClosed());
    Roster.Serve(Peer, std::move(Accepted[2])).reset();
    EXPECT_TRUE(Clients[2].WaitClosed());
    Roster.Open();
    Accepted = Accept(1);
    Roster.Serve(Peer, std::move(Accepted[0])).reset();
    EXPECT_FALSE(Clients[3].WaitClosed(200));

    // Unlisted, it serves nothing.
    EXPECT_NE(Roster.Unlist(Peer), nullptr);
    EXPECT_EQ(Peer.ServedConnection(), nullptr);
    EXPECT_EQ(Roster.List().Count(), 0);
}

}  // namespace
