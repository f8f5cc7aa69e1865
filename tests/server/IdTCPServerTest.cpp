// The TCP server against real client sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "PeerProcess.h"
#include "TestClient.h"
#include "WaitUntil.h"
#include "Wine.h"
#include "connection/IdIntercept.h"
#include "platform/MainThread.h"
#include "server/IdTCPServer.h"
#include "server/IdThreadMgrDefault.h"
#include "server/IdThreadMgrPool.h"
#include "stack/IdStack.h"
#include "util/IdException.h"

namespace {

using namespace std::chrono_literals;

/// How the peer threads of a server ended, collected as each destroys itself.
struct TPeerRecord {
    std::mutex Lock;
    std::vector<std::string> Failures;  // FailureMessage of every ended peer thread
    std::atomic<int> Destroyed{0};      // thread objects gone
    size_t Ended() {
        std::scoped_lock Guard(Lock);
        return Failures.size();
    }
    std::vector<std::string> Snapshot() {
        std::scoped_lock Guard(Lock);
        return Failures;
    }
};

/// Records how each of its connections ended: one that ended well when the connection is
/// gone, one that failed (which ends the thread, whatever the manager) when the thread
/// object goes.
class TRecordingPeer : public TIdPeerThread {
public:
    TRecordingPeer(bool ACreateSuspended, std::shared_ptr<TPeerRecord> ARecord)
        : TIdPeerThread(ACreateSuspended), FRecord(std::move(ARecord)) {}
    ~TRecordingPeer() override {
        if (!FailureMessage().empty()) Note(FailureMessage());
        ++FRecord->Destroyed;
    }
    void AfterRunLoop() override {
        const bool Serving = ServedConnection() != nullptr;
        // Called while the failure of the pass is being handled, if it failed.
        const bool Failing = std::current_exception() != nullptr;
        TIdPeerThread::AfterRunLoop();
        if (Serving && !Failing) Note("");
    }

private:
    void Note(const std::string& AHow) {
        std::scoped_lock Guard(FRecord->Lock);
        FRecord->Failures.push_back(AHow);
    }
    std::shared_ptr<TPeerRecord> FRecord;
};

/// Echoes every line back with a prefix until the client goes.
void EchoLine(TIdPeerThread* AThread) {
    TIdTCPServerConnection* C = AThread->ServedConnection();
    std::string Line = C->ReadLine();
    if (C->IsConnected()) C->WriteLine("echo " + Line);
}

/// A gate a handler can wait at until the test opens it.
struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    int Waiting = 0;
    void Wait() {
        std::unique_lock Guard(Lock);
        ++Waiting;
        Changed.notify_all();
        Changed.wait(Guard, [this] { return Open; });
        --Waiting;
    }
    void Release() {
        std::scoped_lock Guard(Lock);
        Open = true;
        Changed.notify_all();
    }
    bool WaitForWaiters(int ACount, std::chrono::milliseconds ALimit = 10000ms) {
        std::unique_lock Guard(Lock);
        return Changed.wait_for(Guard, ALimit, [&] { return Waiting >= ACount; });
    }
};

/// The thread managers a server can serve with: its own default one, or a pooling one
/// it is given.
enum class TMgrKind { OwnDefault, GivenPool };

/// How a server serves: its thread manager, how many listeners accept, whether
/// finishing peer threads take queued connections, and whether the last one waits for
/// the next client itself.
struct TServing {
    TMgrKind Mgr;
    int Listeners;
    bool TakeQueued = false;
    bool AcceptWhenIdle = false;
};

std::string ServingText(const TServing& AServing) {
    return std::string(AServing.Mgr == TMgrKind::OwnDefault ? "OwnDefault" : "GivenPool") +
           std::to_string(AServing.Listeners) + "Listeners" + (AServing.TakeQueued ? "TakeQueued" : "") +
           (AServing.AcceptWhenIdle ? "AcceptWhenIdle" : "");
}

std::string ServingName(const ::testing::TestParamInfo<TServing>& AInfo) { return ServingText(AInfo.param); }

void PrintTo(const TServing& AServing, std::ostream* AOut) { *AOut << ServingText(AServing); }

/// Every test runs once per way of serving: whatever the manager and however many
/// listeners accept, the server keeps the same guarantees.
class TCPServerTest : public ::testing::TestWithParam<TServing> {
protected:
    void SetUp() override {
        Record = std::make_shared<TPeerRecord>();
        Server = std::make_unique<TIdTCPServer>(nullptr);
        Server->SetPeerThreadKind([Rec = Record](bool ACreateSuspended) -> std::unique_ptr<TIdThread> {
            return std::make_unique<TRecordingPeer>(ACreateSuspended, Rec);
        });
        if (GetParam().Mgr == TMgrKind::GivenPool) {
            Pool = std::make_unique<TIdThreadMgrPool>(nullptr);
            Server->SetThreadMgr(Pool.get());
        }
        Server->SetListenerCount(GetParam().Listeners);
        Server->SetPeerThreadsTakeQueued(GetParam().TakeQueued);
        Server->SetPeerThreadsAcceptWhenIdle(GetParam().AcceptWhenIdle);
    }

    /// The manager the server was given: none when it makes its own.
    TIdThreadMgr* GivenMgr() const { return Pool.get(); }

    /// A manager of the kind this test runs with, for a test that gives one itself.
    std::unique_ptr<TIdThreadMgr> MakeMgr() const {
        if (GetParam().Mgr == TMgrKind::GivenPool) return std::make_unique<TIdThreadMgrPool>(nullptr);
        return std::make_unique<TIdThreadMgrDefault>(nullptr);
    }

    /// Activates on a free port (retrying if another process took it meanwhile).
    int ActivateOnFreePort() {
        for (int Attempt = 0; Attempt < 20; ++Attempt) {
            int Port = FreeTcpPort();
            Server->SetDefaultPort(Port);
            try {
                Server->SetActive(true);
                return Port;
            } catch (const EIdCouldNotBindSocket&) {
                Server->Bindings()->Clear();
            }
        }
        ADD_FAILURE() << "no free port";
        return 0;
    }

    /// On an echoing server with room for one connection: VServed is served in it, then
    /// three clients find it taken, each reading ABusy (unless empty) before its close.
    void TakeTheOnePlaceAndTurnThreeAway(int APort, TTestClient& VServed, const std::string& ABusy) {
        ASSERT_TRUE(VServed.Connect(APort));
        ASSERT_TRUE(VServed.Send("first\n"));
        ASSERT_EQ(VServed.ReadLine(), "echo first\r\n");
        for (int i = 0; i < 3; ++i) {
            TTestClient Past;
            ASSERT_TRUE(Past.Connect(APort));
            if (!ABusy.empty()) {
                EXPECT_EQ(Past.ReadLine(), ABusy) << i;
            }
            EXPECT_TRUE(Past.WaitClosed()) << i;
        }
    }

    // Handlers capture these; they are declared before the server so that they outlive
    // every peer thread, which the server's destruction waits for.
    TGate Gate;
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};
    std::shared_ptr<TPeerRecord> Record;
    std::unique_ptr<TIdThreadMgrPool> Pool;  // outlives the server and its threads
    std::unique_ptr<TIdTCPServer> Server;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Serving, TCPServerTest,
                         ::testing::Values(TServing{TMgrKind::OwnDefault, 1}, TServing{TMgrKind::GivenPool, 1},
                                           TServing{TMgrKind::GivenPool, 3},
                                           TServing{TMgrKind::GivenPool, 2, true},
                                           TServing{TMgrKind::GivenPool, 2, true, true}),
                         ServingName);

TEST_P(TCPServerTest, EmptyBindingsListenOnDefaultPortAgainAfterDeactivation) {
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    ASSERT_TRUE(Server->Active());
    ASSERT_EQ(Server->Bindings()->Count(), 1);
    EXPECT_EQ(Server->Bindings()->BindingAt(0)->IP(), "0.0.0.0");
    EXPECT_EQ(Server->Bindings()->BindingAt(0)->Port(), Port);
    ASSERT_NE(Server->Listener(), nullptr);
    EXPECT_EQ(Server->Listener()->AcceptWaitMs(), 1000);

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("hello\r\n"));
    EXPECT_EQ(Client.ReadLine(), "echo hello\r\n");

    Server->SetActive(false);
    EXPECT_TRUE(Client.WaitClosed()) << "live connections are torn down";
    EXPECT_FALSE(PortListening(Port));
    ASSERT_EQ(Server->Bindings()->Count(), 1);
    EXPECT_EQ(Server->Bindings()->BindingAt(0)->Port(), Port);
    EXPECT_EQ(Server->Listener(), nullptr);

    Server->SetActive(true);
    ASSERT_EQ(Server->Bindings()->Count(), 1);
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("again\n"));
    EXPECT_EQ(Client.ReadLine(), "echo again\r\n");
}

TEST_P(TCPServerTest, SettingActiveToCurrentValueDoesNothing) {
    Server->SetActive(false);
    EXPECT_EQ(Server->Bindings()->Count(), 0) << "no activation happened";
    ActivateOnFreePort();
    TIdListenerThread* Listener = Server->Listener();
    TIdThreadMgr* Mgr = Server->ThreadMgr();
    Server->SetActive(true);
    EXPECT_EQ(Server->Listener(), Listener);
    EXPECT_EQ(Server->ThreadMgr(), Mgr);
    EXPECT_EQ(Server->Bindings()->Count(), 1);
}

TEST_P(TCPServerTest, OwnThreadMgrPerActivationUnlessOneIsGiven) {
    Server->SetThreadMgr(nullptr);
    ActivateOnFreePort();
    ASSERT_NE(Server->ThreadMgr(), nullptr);
    EXPECT_TRUE(Server->OwnsThreadMgr());
    EXPECT_NE(dynamic_cast<TIdThreadMgrDefault*>(Server->ThreadMgr()), nullptr);
    Server->SetActive(false);
    EXPECT_EQ(Server->ThreadMgr(), nullptr);
    EXPECT_FALSE(Server->OwnsThreadMgr());

    std::unique_ptr<TIdThreadMgr> GivenOne = MakeMgr();
    TIdThreadMgr& Given = *GivenOne;
    Server->SetThreadMgr(&Given);
    Server->OnExecute = EchoLine;
    Server->SetActive(true);
    EXPECT_EQ(Server->ThreadMgr(), &Given);
    EXPECT_FALSE(Server->OwnsThreadMgr());
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server->Bindings()->BindingAt(0)->Port()));
    ASSERT_TRUE(Client.Send("x\n"));
    EXPECT_EQ(Client.ReadLine(), "echo x\r\n");
    EXPECT_EQ(Given.ActiveThreadCount(), 1);
    Server->SetActive(false);
    EXPECT_EQ(Server->ThreadMgr(), &Given) << "a given manager is kept";
    EXPECT_EQ(Given.ActiveThreadCount(), 0);

    // Destroying the given manager makes the server forget it.
    Server->SetActive(false);
    {
        auto Short = std::make_unique<TIdThreadMgrDefault>(nullptr);
        Server->SetThreadMgr(Short.get());
    }
    EXPECT_EQ(Server->ThreadMgr(), nullptr);
}

// The caller may destroy the manager it gave while one of its threads serves: the
// server forgets it, the connection is served on, and when the client leaves its thread
// disposes of itself instead of releasing itself to the destroyed manager. A client
// arriving meanwhile finds no manager and is closed.
TEST_P(TCPServerTest, GivenThreadMgrDestroyedWhileItsThreadServes) {
    std::unique_ptr<TIdThreadMgr> Given = MakeMgr();
    Server->SetThreadMgr(Given.get());
    Server->OnExecute = EchoLine;
    Server->OnDisconnect = [&](TIdPeerThread*) { ++Disconnects; };
    int Port = ActivateOnFreePort();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("before\n"));
    ASSERT_EQ(Client.ReadLine(), "echo before\r\n");

    auto Start = TClock::now();
    Given.reset();
    EXPECT_LT(MsSince(Start), 2000) << "the manager's end does not wait for the connection";
    EXPECT_EQ(Server->ThreadMgr(), nullptr);
    ASSERT_TRUE(Client.Send("after\n"));
    EXPECT_EQ(Client.ReadLine(), "echo after\r\n");
    TTestClient Late;
    ASSERT_TRUE(Late.Connect(Port));
    EXPECT_TRUE(Late.WaitClosed());

    Client.Close();
    ASSERT_TRUE(WaitUntil([&] { return Record->Destroyed == 1; }));
    EXPECT_EQ(Disconnects, 1);
    EXPECT_EQ(Server->LivePeerThreadCount(), 0);
}

// Bind failure: Active stays false, nothing is left listening, and the configured
// addresses are kept so that a later attempt uses them.
TEST_P(TCPServerTest, BindFailureLeavesServerInactiveAndConfigurationIntact) {
    TIdTCPServer Blocker(nullptr);
    int Taken = 0;
    for (int Attempt = 0; Attempt < 20 && Taken == 0; ++Attempt) {
        int Port = FreeTcpPort();
        Blocker.SetDefaultPort(Port);
        try {
            Blocker.SetActive(true);
            Taken = Port;
        } catch (const EIdCouldNotBindSocket&) {
            Blocker.Bindings()->Clear();
        }
    }
    ASSERT_NE(Taken, 0);
    int Free = FreeTcpPort();

    TIdSocketHandle* First = Server->Bindings()->AddBinding();
    First->SetIP("127.0.0.1");
    First->SetPort(Free);
    TIdSocketHandle* Second = Server->Bindings()->AddBinding();
    Second->SetPort(Taken);
    try {
        Server->SetActive(true);
        FAIL() << "no exception";
    } catch (const EIdCouldNotBindSocket& E) {
        EXPECT_EQ(E.Message(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(Server->Active());
    EXPECT_EQ(Server->Listener(), nullptr);
    EXPECT_EQ(Server->ThreadMgr(), GivenMgr());
    EXPECT_FALSE(PortListening(Free)) << "the binding opened before the failure is closed";
    EXPECT_FALSE(First->SocketOpen());
    EXPECT_FALSE(Second->SocketOpen());
    EXPECT_EQ(First->IP(), "127.0.0.1");
    EXPECT_EQ(First->Port(), Free);
    EXPECT_EQ(Second->IP(), "");
    EXPECT_EQ(Second->Port(), Taken);

    Blocker.SetActive(false);
    Server->SetActive(true);
    EXPECT_TRUE(PortListening(Free));
    EXPECT_TRUE(PortListening(Taken));
}

TEST_P(TCPServerTest, StoredActiveStartsListeningOnlyWhenLoaded) {
    int Port = FreeTcpPort();
    Server->SetDefaultPort(Port);
    Server->BeginLoading();
    Server->SetActive(true);
    EXPECT_TRUE(Server->Active());
    EXPECT_EQ(Server->Listener(), nullptr);
    EXPECT_FALSE(PortListening(Port));
    Server->EndLoading();
    EXPECT_TRUE(Server->Active());
    EXPECT_NE(Server->Listener(), nullptr);
    EXPECT_TRUE(PortListening(Port));
}

TEST_P(TCPServerTest, WithoutExecuteHandlerConnectionIsClosedAndEventsRaised) {
    Server->OnConnect = [&](TIdPeerThread*) { ++Connects; };
    Server->OnDisconnect = [&](TIdPeerThread*) { ++Disconnects; };
    int Port = ActivateOnFreePort();

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    EXPECT_TRUE(Client.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == 1; }));
    EXPECT_EQ(Connects, 1);
    EXPECT_EQ(Disconnects, 1);
    EXPECT_EQ(Record->Snapshot()[0], "No execute handler found.");
    EXPECT_EQ(Server->PeerThreads().Count(), 0);
}

// A handler that raises ends its own connection only: the listener and the other
// connections go on, and nothing reaches the application.
TEST_P(TCPServerTest, RaisingHandlerEndsOnlyItsConnection) {
    Server->OnExecute = [](TIdPeerThread* AThread) {
        std::string Line = AThread->ServedConnection()->ReadLine();
        if (Line == "fail") throw EIdException("handler failed");
        AThread->ServedConnection()->WriteLine("echo " + Line);
    };
    int Port = ActivateOnFreePort();

    TTestClient Survivor, Victim;
    ASSERT_TRUE(Survivor.Connect(Port));
    ASSERT_TRUE(Victim.Connect(Port));
    ASSERT_TRUE(Survivor.Send("one\n"));
    EXPECT_EQ(Survivor.ReadLine(), "echo one\r\n");
    ASSERT_TRUE(Victim.Send("fail\n"));
    EXPECT_TRUE(Victim.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == 1; }));
    EXPECT_EQ(Record->Snapshot()[0], "handler failed");

    ASSERT_TRUE(Survivor.Send("two\n"));
    EXPECT_EQ(Survivor.ReadLine(), "echo two\r\n");
    TTestClient Newcomer;
    ASSERT_TRUE(Newcomer.Connect(Port));
    ASSERT_TRUE(Newcomer.Send("three\n"));
    EXPECT_EQ(Newcomer.ReadLine(), "echo three\r\n");
}

// OnDisconnect that raises: the thread still leaves its lists, closes its connection and
// goes, so nothing waits for it.
TEST_P(TCPServerTest, RaisingDisconnectHandlerStillCleansUp) {
    Server->OnExecute = EchoLine;
    Server->OnDisconnect = [](TIdPeerThread*) { throw EIdException("disconnect failed"); };
    int Port = ActivateOnFreePort();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("x\n"));
    EXPECT_EQ(Client.ReadLine(), "echo x\r\n");
    Client.Close();
    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == 1; }));
    EXPECT_EQ(Record->Snapshot()[0], "disconnect failed");
    EXPECT_EQ(Server->PeerThreads().Count(), 0);
    EXPECT_EQ(Server->LivePeerThreadCount(), 0);
    EXPECT_EQ(Server->ThreadMgr()->ActiveThreadCount(), 0);
}

// No usable thread for a client: that client is dropped, the listener goes on.
TEST_P(TCPServerTest, ClientWithoutThreadIsDroppedAndListenerGoesOn) {
    struct TPlainThread : TIdThread {
        using TIdThread::TIdThread;
        ~TPlainThread() override { TerminateAndWait(); }
        void RunStep() override { StopThread(); }
    };
    enum TKind { kWorking, kFailing, kNotAPeer };
    std::atomic<TKind> Kind{kWorking};
    TIdThreadClass Working = Server->PeerThreadKind();
    Server->SetPeerThreadKind([&, Working](bool ACreateSuspended) -> std::unique_ptr<TIdThread> {
        switch (Kind.load()) {
            case kFailing: throw EIdException("no thread");
            case kNotAPeer: return std::make_unique<TPlainThread>(ACreateSuspended);
            default: return Working(ACreateSuspended);
        }
    });
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    for (TKind Bad : {kFailing, kNotAPeer}) {
        Kind = Bad;
        TTestClient Dropped;
        ASSERT_TRUE(Dropped.Connect(Port));
        EXPECT_TRUE(Dropped.WaitClosed());
        // The client may see its close before the listener has handed the unusable thread
        // back to the manager.
        EXPECT_TRUE(WaitUntil([&] { return Server->ThreadMgr()->ActiveThreadCount() == 0; }));
        Kind = kWorking;
        TTestClient Served;
        ASSERT_TRUE(Served.Connect(Port));
        ASSERT_TRUE(Served.Send("ok\n"));
        EXPECT_EQ(Served.ReadLine(), "echo ok\r\n");
    }
    Server.reset();  // before Kind goes
}

// A client that resets while its handler reads: the socket error is absorbed (the thread
// ends through the closed connection, not through a failure) and OnDisconnect still runs.
TEST_P(TCPServerTest, PeerResetIsAbsorbed) {
    if (RunningUnderWine()) GTEST_SKIP() << "Wine reports a peer's reset as an orderly close";
    TGate& Reading = Gate;
    Server->OnExecute = [&](TIdPeerThread* AThread) {
        TIdTCPServerConnection* C = AThread->ServedConnection();
        {
            std::scoped_lock Guard(Reading.Lock);
            ++Reading.Waiting;
            Reading.Changed.notify_all();
        }
        std::string Line = C->ReadLine();
        C->WriteLine("echo " + Line);
    };
    Server->OnDisconnect = [&](TIdPeerThread*) { ++Disconnects; };
    int Port = ActivateOnFreePort();

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("partial line without end"));
    ASSERT_TRUE(Reading.WaitForWaiters(1));
    std::this_thread::sleep_for(50ms);  // let the handler block in its read
    Client.Reset();

    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == 1; }));
    EXPECT_EQ(Record->Snapshot()[0], "") << "a reset must not go down the failure path";
    EXPECT_EQ(Disconnects, 1);

    TTestClient Next;
    ASSERT_TRUE(Next.Connect(Port));
    ASSERT_TRUE(Next.Send("still here\n"));
    EXPECT_EQ(Next.ReadLine(), "echo still here\r\n");
}

TEST_P(TCPServerTest, ServerInterceptGivesEachConnectionItsOwnOrDropsIt) {
    struct TCountingIntercept : TIdConnectionIntercept {
        using TIdConnectionIntercept::TIdConnectionIntercept;
        void NoteReceived(const void*, int32_t ACount) override { Received += ACount; }
        std::atomic<int> Received{0};
    };
    struct TPicky : TIdServerIntercept {
        using TIdServerIntercept::TIdServerIntercept;
        void Init() override {}
        TIdConnectionIntercept* InterceptFor(TIdSocketHandle*) override {
            if (Refuse) throw EIdException("refused");
            Made.push_back(std::make_unique<TCountingIntercept>(nullptr));
            return Made.back().get();
        }
        std::atomic<bool> Refuse{false};
        std::vector<std::unique_ptr<TCountingIntercept>> Made;  // listener thread only
    };
    TPicky Intercept(nullptr);
    std::atomic<bool> SawEnabled{false};
    Server->SetIntercept(&Intercept);
    Server->OnExecute = [&](TIdPeerThread* AThread) {
        SawEnabled = AThread->ServedConnection()->InterceptEnabled();
        EchoLine(AThread);
    };
    int Port = ActivateOnFreePort();

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("abc\n"));
    EXPECT_EQ(Client.ReadLine(), "echo abc\r\n");
    EXPECT_TRUE(SawEnabled);
    Client.Close();
    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == 1; }));
    ASSERT_EQ(Intercept.Made.size(), 1u);
    EXPECT_EQ(Intercept.Made[0]->Received, 4);

    Intercept.Refuse = true;
    TTestClient Refused;
    ASSERT_TRUE(Refused.Connect(Port));
    EXPECT_TRUE(Refused.WaitClosed()) << "closed without a thread";
    Intercept.Refuse = false;
    TTestClient After;
    ASSERT_TRUE(After.Connect(Port));
    ASSERT_TRUE(After.Send("def\n"));
    EXPECT_EQ(After.ReadLine(), "echo def\r\n");
    EXPECT_EQ(Record->Ended(), 1u) << "the refused connection never had a thread";
    Server.reset();  // every connection gone before the intercepts go
}

// A listener whose accept fails ends by itself; the server can then be switched off and
// on again and listens where it did.
TEST_P(TCPServerTest, ListenerEndedByItselfCanBeActivatedAgain) {
    if (RunningUnderWine())
        GTEST_SKIP() << "a shut-down listening socket keeps accepting under Wine: no failure to inject";
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    TIdListenerThread* Listener = Server->Listener();
    // Shut the listening socket down under the listener: its next accept fails.
    TheStack->ShutdownSocket(Server->Bindings()->BindingAt(0)->Descriptor(), Id_SD_Both);
    ASSERT_TRUE(WaitUntil([&] { return Listener->Finished(); }));
    // Of several listeners, the one whose accept failed ends by its failure; the others
    // end when they find the bindings closed.
    if (GetParam().Listeners == 1 || !Listener->FailureMessage().empty()) {
        EXPECT_NE(Listener->FailureMessage().find("Socket Error # "), std::string::npos)
            << Listener->FailureMessage();
    }
    EXPECT_TRUE(Server->Active());
    EXPECT_FALSE(Server->Bindings()->BindingAt(0)->SocketOpen());
    EXPECT_FALSE(PortListening(Port));

    Server->SetActive(false);
    Server->SetActive(true);
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("back\n"));
    EXPECT_EQ(Client.ReadLine(), "echo back\r\n");
}

TEST(TCPServerConnection, ServerIsItsOwnerAsServer) {
    TIdTCPServer Server(nullptr);
    TIdTCPServerConnection Owned(&Server);
    EXPECT_EQ(Owned.Server(), &Server);
    TIdTCPServerConnection Orphan(nullptr);
    EXPECT_EQ(Orphan.Server(), nullptr);
    TIdThreadMgrDefault NotAServer(nullptr);
    TIdTCPServerConnection Odd(&NotAServer);
    EXPECT_THROW(Odd.Server(), EPlatformError);
}

// ---- deactivation timing ----

TEST_P(TCPServerTest, DeactivationWaitEndsWithinOnePauseAfterLastPeerHasGone) {
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    std::vector<TTestClient> Clients(3);
    for (auto& C : Clients) {
        ASSERT_TRUE(C.Connect(Port));
        ASSERT_TRUE(C.Send("hi\n"));
        EXPECT_EQ(C.ReadLine(), "echo hi\r\n");
    }
    auto Start = TClock::now();
    Server->SetActive(false);
    long long Took = MsSince(Start);
    EXPECT_GE(Took, 240) << "one pause always happens";
    EXPECT_LT(Took, 1500);
    EXPECT_EQ(Record->Ended(), 3u);
}

TEST_P(TCPServerTest, StopPeerThreadsWaitsTerminateWaitTimeForHandlerThatNeverReturns) {
    Server->OnExecute = [&](TIdPeerThread*) { Gate.Wait(); };
    int Port = ActivateOnFreePort();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Gate.WaitForWaiters(1));

    // Below one pause: no wait at all.
    Server->SetTerminateWaitTime(200);
    auto Start = TClock::now();
    Server->StopPeerThreads();
    EXPECT_LT(MsSince(Start), 150);
    EXPECT_TRUE(Client.WaitClosed()) << "its socket was torn down all the same";

    Server->SetTerminateWaitTime(5000);
    Start = TClock::now();
    Server->StopPeerThreads();
    long long Took = MsSince(Start);
    EXPECT_GE(Took, 4900);
    EXPECT_LT(Took, 7000);
    EXPECT_EQ(Server->LivePeerThreadCount(), 1);

    Gate.Release();
    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == 1; }));
}

// Threads that outlive the deactivation's wait end later on their own: they must find
// their manager, the server's list and the server still there, across a new activation
// and up to the server's destruction.
TEST_P(TCPServerTest, LatePeerThreadsOutliveDeactivationAndServerDestruction) {
    Server->OnExecute = [&](TIdPeerThread* AThread) {
        Gate.Wait();
        AThread->ServedConnection()->WriteLine("late");  // the socket is gone by now
    };
    Server->OnDisconnect = [&](TIdPeerThread*) {
        std::this_thread::sleep_for(20ms);
        ++Disconnects;
    };
    Server->SetTerminateWaitTime(300);
    int Port = ActivateOnFreePort();
    std::vector<TTestClient> Clients(4);
    for (auto& C : Clients) ASSERT_TRUE(C.Connect(Port));
    ASSERT_TRUE(Gate.WaitForWaiters(4));

    Server->SetActive(false);
    EXPECT_EQ(Server->LivePeerThreadCount(), 4);
    EXPECT_EQ(Server->ThreadMgr(), GivenMgr());

    // A new generation with a new manager while the old threads still run.
    Server->SetActive(true);
    TTestClient Fresh;
    ASSERT_TRUE(Fresh.Connect(Port));
    ASSERT_TRUE(Gate.WaitForWaiters(5));

    std::thread Opener([&] {
        std::this_thread::sleep_for(300ms);
        Gate.Release();
    });
    auto Start = TClock::now();
    Server.reset();  // waits for all five
    long long Took = MsSince(Start);
    Opener.join();
    EXPECT_GE(Took, 250) << "destruction waited for the late threads";
    EXPECT_EQ(Disconnects, 5);
    // Each thread object goes right after its last touch of the server.
    EXPECT_TRUE(WaitUntil([&] { return Record->Ended() == 5; }));
}

// A late handler that hands work to the main thread while the main thread destroys the
// server: the destruction must run that work, not wait for the handler forever.
TEST_P(TCPServerTest, DestructionRunsMainThreadWorkOfLateHandlers) {
    std::atomic<bool> RanOnMain{false};
    Server->OnExecute = [&](TIdPeerThread* AThread) {
        Gate.Wait();
        AThread->RunOnMainThread([&] { RanOnMain = IsMainThread(); });
        AThread->StopThread();
    };
    Server->SetTerminateWaitTime(250);
    int Port = ActivateOnFreePort();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Gate.WaitForWaiters(1));
    std::thread Opener([&] {
        std::this_thread::sleep_for(400ms);  // past the deactivation's own wait
        Gate.Release();
    });
    Server.reset();
    Opener.join();
    EXPECT_TRUE(RanOnMain);
}

// ---- no thread to be had ----

namespace {

/// Fails to make a thread for as long as the test says, as a system short of memory would.
class TFailingThreadMgr : public TIdThreadMgrDefault {
public:
    using TIdThreadMgrDefault::TIdThreadMgrDefault;
    TIdThread* ObtainThread() override {
        if (Failing.load()) {
            ++Failed;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return TIdThreadMgrDefault::ObtainThread();
    }
    std::atomic<bool> Failing{true};
    std::atomic<int> Failed{0};
};

}  // namespace

TEST_P(TCPServerTest, AThreadThatCannotBeMadeCostsOnlyItsClient) {
    TFailingThreadMgr Mgr(nullptr);
    Server->SetThreadMgr(&Mgr);
    std::vector<std::string> Refusals;
    std::mutex RefusalsLock;
    Server->OnRefused = [&](const std::string& AText) {
        std::scoped_lock Guard(RefusalsLock);
        Refusals.push_back(AText);
    };
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    for (int i = 0; i < 5; ++i) {
        TTestClient Client;
        ASSERT_TRUE(Client.Connect(Port));
        EXPECT_TRUE(Client.WaitClosed()) << i;
    }
    EXPECT_EQ(Mgr.Failed.load(), 5);
    EXPECT_EQ(Server->LivePeerThreadCount(), 0);

    // Threads to be had again: served as ever, by the same listener.
    Mgr.Failing = false;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("again\n"));
    EXPECT_EQ(Client.ReadLine(), "echo again\r\n");
    Client.Close();
    Server->SetActive(false);
    std::scoped_lock Guard(RefusalsLock);
    EXPECT_EQ(Refusals,
              std::vector<std::string>{"No thread could be made for a connection: connections are closed "
                                       "until threads are free again"});
}

// However the listener hands connections out, one past the limit reads the busy answer
// before its close, and its place is free once a served client has gone.
TEST_P(TCPServerTest, PastTheConnectionLimitAClientReadsTheBusyAnswer) {
    Server->SetMaxConnections(1);
    Server->SetBusyAnswer("busy\r\n");
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    TTestClient Served;
    ASSERT_NO_FATAL_FAILURE(TakeTheOnePlaceAndTurnThreeAway(Port, Served, "busy\r\n"));
    Served.Close();
    ASSERT_TRUE(WaitUntil([&] { return Server->LivePeerThreadCount() == 0; }));
    TTestClient Next;
    ASSERT_TRUE(Next.Connect(Port));
    ASSERT_TRUE(Next.Send("next\n"));
    EXPECT_EQ(Next.ReadLine(), "echo next\r\n");
    Next.Close();
    Server->SetActive(false);
}

// The tuning set before activation is the one the server runs by: with no gap between
// bursts every refusal is reported, with the default gap one burst is reported once.
TEST_P(TCPServerTest, TheTuningsBurstGapSaysWhichRefusalsAreReported) {
    struct TCase {
        const char* Name;
        std::chrono::milliseconds Gap;
        size_t Reports;
    };
    const TCase Cases[] = {{"one burst", TIdServerTuning().RefusalBurstGap, 1}, {"no gap", {}, 3}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::atomic<size_t> Reports{0};
        Server->OnRefused = [&](const std::string&) { ++Reports; };
        TIdServerTuning Tuning;
        Tuning.RefusalBurstGap = Case.Gap;
        Server->SetTuning(Tuning);
        Server->SetMaxConnections(1);
        Server->OnExecute = EchoLine;
        Server->Bindings()->Clear();
        int Port = ActivateOnFreePort();
        TTestClient Served;
        ASSERT_NO_FATAL_FAILURE(TakeTheOnePlaceAndTurnThreeAway(Port, Served, ""));
        Served.Close();
        Server->SetActive(false);
        EXPECT_EQ(Reports.load(), Case.Reports);
    }
}

// ---- load ----

TEST_P(TCPServerTest, ThousandClientsAtOnceThenDeactivation) {
    constexpr int ClientCount = 1000;
    ASSERT_GE(RaiseOpenFileLimit(4 * ClientCount + 256), 2 * ClientCount + 128)
        << "not enough descriptors allowed for this test";
    int DescriptorsBefore = OpenDescriptorCount();

    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    std::vector<TTestClient> Clients(ClientCount);
    for (int i = 0; i < ClientCount; ++i) {
        // The listen queue holds 5: a client that finds it full has its connect retried
        // by the system a second later. Keep within it so the test stays quick.
        ASSERT_TRUE(WaitUntil([&] { return i - Server->LivePeerThreadCount() < 4; }));
        ASSERT_TRUE(Clients[i].Connect(Port)) << i;
    }
    for (int i = 0; i < ClientCount; ++i) ASSERT_TRUE(Clients[i].Send("client " + std::to_string(i) + "\n"));
    for (int i = 0; i < ClientCount; ++i)
        ASSERT_EQ(Clients[i].ReadLine(30000), "echo client " + std::to_string(i) + "\r\n") << i;
    ASSERT_TRUE(WaitUntil([&] { return Server->PeerThreads().Count() == ClientCount; }));
    EXPECT_EQ(Server->LivePeerThreadCount(), ClientCount);

    auto Start = TClock::now();
    Server->SetActive(false);
    EXPECT_LT(MsSince(Start), Server->TerminateWaitTime() + 1000);
    EXPECT_EQ(Server->PeerThreads().Count(), 0);
    // Off the list, a thread still closes its socket before it is gone.
    EXPECT_TRUE(WaitUntil([&] { return Server->LivePeerThreadCount() == 0; }));
    for (int i = 0; i < ClientCount; ++i) ASSERT_TRUE(Clients[i].WaitClosed()) << i;
    ASSERT_TRUE(WaitUntil([&] { return Record->Ended() == static_cast<size_t>(ClientCount); }));

    Clients.clear();
    EXPECT_EQ(OpenDescriptorCount(), DescriptorsBefore) << "every accepted socket is closed";
}

// A plain server has no bound of its own: many clients from one address, each still in
// OnConnect until all of them have come, are all served.
TEST_P(TCPServerTest, ManyUnfinishedClientsFromOneAddress) {
    constexpr int ClientCount = 300;
    ASSERT_GE(RaiseOpenFileLimit(4 * ClientCount + 256), 2 * ClientCount + 128)
        << "not enough descriptors allowed for this test";
    EXPECT_EQ(Server->MaxPendingPerAddress(), 0);
    EXPECT_EQ(Server->MaxConnections(), 0);
    EXPECT_EQ(Server->MaxPeerThreads(), 0);
    Server->SetListenBacklog(ClientCount);
    Server->OnConnect = [this](TIdPeerThread*) { Gate.Wait(); };
    Server->OnExecute = EchoLine;
    const int Port = ActivateOnFreePort();
    std::vector<TTestClient> Clients(ClientCount);
    for (int i = 0; i < ClientCount; ++i) ASSERT_TRUE(Clients[i].Connect(Port)) << i;
    ASSERT_TRUE(Gate.WaitForWaiters(ClientCount, 30000ms)) << Gate.Waiting << " in OnConnect";
    Gate.Release();
    for (int i = 0; i < ClientCount; ++i) ASSERT_TRUE(Clients[i].Send("client " + std::to_string(i) + "\n"));
    for (int i = 0; i < ClientCount; ++i)
        ASSERT_EQ(Clients[i].ReadLine(30000), "echo client " + std::to_string(i) + "\r\n") << i;
    Clients.clear();
    Server->SetActive(false);
}

// A connection's own handler that asks the server for its list while deactivation tears
// the connections down (under the list's lock) goes on: the lock is re-enterable.
TEST_P(TCPServerTest, HandlerReadsThePeerListDuringDeactivation) {
    auto Seen = std::make_shared<std::atomic<int>>(-1);
    TIdTCPServer* S = Server.get();
    Server->OnConnect = [S, Seen](TIdPeerThread* AThread) {
        AThread->ServedConnection()->OnDisconnected = [S, Seen](TComponent*) {
            int None = -1;
            Seen->compare_exchange_strong(None, S->PeerThreads().Count());
        };
    };
    Server->OnExecute = EchoLine;
    const int Port = ActivateOnFreePort();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    ASSERT_TRUE(Client.Send("one\n"));
    ASSERT_EQ(Client.ReadLine(), "echo one\r\n");
    Server->SetActive(false);
    EXPECT_EQ(Seen->load(), 1) << "read while its thread was still listed";
    EXPECT_TRUE(Client.WaitClosed());
}

// ---- connections held without a thread until their client speaks ----

// By default a connection has its thread at once: a protocol whose server speaks first
// greets a client that has sent nothing.
TEST_P(TCPServerTest, ServerThatSpeaksFirstGreetsASilentClient) {
    Server->OnConnect = [](TIdPeerThread* AThread) { AThread->ServedConnection()->WriteLine("hello"); };
    Server->OnExecute = EchoLine;
    int Port = ActivateOnFreePort();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port));
    EXPECT_EQ(Client.ReadLine(), "hello\r\n");
    EXPECT_EQ(Server->HeldConnectionCount(), 0);
}

class HeldConnectionTest : public TCPServerTest {
protected:
    void SetUp() override {
        TCPServerTest::SetUp();
        Server->SetHoldSilentConnections(true);
        // The tests open their clients in bursts.
        Server->SetListenBacklog(256);
        Server->OnConnect = [this](TIdPeerThread*) { ++Connects; };
        Server->OnExecute = EchoLine;
    }

    /// ACount clients connected and held (more than one wait list of the stack holds).
    std::vector<TTestClient> HoldClients(int APort, int ACount) {
        std::vector<TTestClient> Clients(static_cast<size_t>(ACount));
        for (auto& Client : Clients) EXPECT_TRUE(Client.Connect(APort));
        EXPECT_TRUE(WaitUntil([&] { return Server->HeldConnectionCount() == ACount; }))
            << Server->HeldConnectionCount() << " held";
        return Clients;
    }
};

INSTANTIATE_TEST_SUITE_P(Serving, HeldConnectionTest,
                         ::testing::Values(TServing{TMgrKind::OwnDefault, 1}, TServing{TMgrKind::GivenPool, 3},
                                           TServing{TMgrKind::GivenPool, 2, true},
                                           TServing{TMgrKind::GivenPool, 2, true, true}),
                         ServingName);

TEST_P(HeldConnectionTest, SilentClientsCostNoThreadUntilTheySpeak) {
    constexpr int ClientCount = 150;
    ASSERT_GE(RaiseOpenFileLimit(4 * ClientCount + 256), 2 * ClientCount + 128);
    Server->SetMaxPendingPerAddress(0);
    int Port = ActivateOnFreePort();
    std::vector<TTestClient> Clients = HoldClients(Port, ClientCount);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Server->LivePeerThreadCount(), 0);
    EXPECT_EQ(Connects, 0);

    // Each in turn, so that every one is woken from the listener's wait, not found
    // ready as it is accepted.
    for (int i = 0; i < ClientCount; ++i) {
        ASSERT_TRUE(Clients[i].Send("client " + std::to_string(i) + "\n"));
        ASSERT_EQ(Clients[i].ReadLine(), "echo client " + std::to_string(i) + "\r\n") << i;
    }
    EXPECT_EQ(Server->HeldConnectionCount(), 0);
    EXPECT_EQ(Connects, ClientCount);

    // A client that speaks with its connect is served without being held.
    TTestClient Quick;
    ASSERT_TRUE(Quick.Connect(Port));
    ASSERT_TRUE(Quick.Send("quick\n"));
    EXPECT_EQ(Quick.ReadLine(), "echo quick\r\n");
    // Ones that leave without a word, in order or with a reset, are closed and cost no
    // thread at all.
    for (bool Reset : {false, true}) {
        TTestClient Leaving;
        ASSERT_TRUE(Leaving.Connect(Port));
        ASSERT_TRUE(WaitUntil([&] { return Server->HeldConnectionCount() == 1; }));
        if (Reset)
            Leaving.Reset();
        else
            Leaving.Close();
        EXPECT_TRUE(WaitUntil([&] { return Server->HeldConnectionCount() == 0; }));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Connects, ClientCount + 1);
}

// One client at a time, so that no later connect wakes the listeners: whichever of them
// accepted it, the one watching the held connections must see its words at once.
TEST_P(HeldConnectionTest, EachHeldClientIsServedAsItSpeaks) {
    constexpr int Rounds = 40;
    int Port = ActivateOnFreePort();
    auto Start = TClock::now();
    for (int i = 0; i < Rounds; ++i) {
        TTestClient Client;
        ASSERT_TRUE(Client.Connect(Port));
        ASSERT_TRUE(WaitUntil([&] { return Server->HeldConnectionCount() == 1; })) << i;
        ASSERT_TRUE(Client.Send("round " + std::to_string(i) + "\n"));
        ASSERT_EQ(Client.ReadLine(), "echo round " + std::to_string(i) + "\r\n") << i;
    }
    // Normally well under a second. A client left unwatched until the watcher's wait (a
    // second) runs out, in most rounds, takes several.
    EXPECT_LT(MsSince(Start), 5000);
}

TEST_P(HeldConnectionTest, ClientSilentPastTheTimeoutIsClosedWithoutAThread) {
    Server->SetSilentTimeout(300);
    Server->SetMaxPendingPerAddress(2);
    int Port = ActivateOnFreePort();
    auto Start = TClock::now();
    std::vector<TTestClient> Silent = HoldClients(Port, 2);
    for (auto& Client : Silent) EXPECT_TRUE(Client.WaitClosed(10000));
    EXPECT_GE(MsSince(Start), 250);
    // The count follows the closes a moment later.
    EXPECT_TRUE(WaitUntil([&] { return Server->HeldConnectionCount() == 0; }));
    EXPECT_EQ(Connects, 0);
    EXPECT_EQ(Server->LivePeerThreadCount(), 0);

    // Their places are free again, and a client that speaks in time is served.
    std::vector<TTestClient> Next = HoldClients(Port, 2);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Next[0].Send("in time\n"));
    EXPECT_EQ(Next[0].ReadLine(), "echo in time\r\n");
}

// Held connections are connections all the same: the limits count them.
TEST_P(HeldConnectionTest, HeldConnectionsCountAgainstTheLimits) {
    struct TLimitCase {
        const char* Name;
        int MaxPendingPerAddress;
        int MaxConnections;
        std::string Refusal;  // what the client past the limit reads before its close
    };
    int Port = 0;
    for (const TLimitCase& Case :
         {TLimitCase{"per address", 3, 0, ""}, TLimitCase{"in all", 0, 3, "busy\r\n"}}) {
        SCOPED_TRACE(Case.Name);
        Server->SetMaxPendingPerAddress(Case.MaxPendingPerAddress);
        Server->SetMaxConnections(Case.MaxConnections);
        Server->SetBusyAnswer("busy\r\n");
        if (Port == 0)
            Port = ActivateOnFreePort();
        else
            Server->SetActive(true);
        std::vector<TTestClient> Held = HoldClients(Port, 3);
        TTestClient Past;
        ASSERT_TRUE(Past.Connect(Port));
        EXPECT_EQ(Past.ReadLine(), Case.Refusal);
        EXPECT_TRUE(Past.WaitClosed());
        EXPECT_EQ(Server->HeldConnectionCount(), 3);
        Server->SetActive(false);
    }
}

// A burst accepted in one go is judged client by client: none past the limit is held.
TEST_P(HeldConnectionTest, BurstPastTheConnectionLimitHoldsOnlyTheLimit) {
    constexpr int Limit = 3;
    constexpr int ClientCount = 12;
    Server->SetMaxPendingPerAddress(0);
    Server->SetMaxConnections(Limit);
    Server->SetBusyAnswer("busy\r\n");
    int Port = ActivateOnFreePort();
    std::vector<TTestClient> Clients(ClientCount);
    for (auto& Client : Clients) ASSERT_TRUE(Client.Connect(Port));
    // The refused ones are answered at once; the held ones say nothing.
    int Busy = 0;
    for (auto& Client : Clients)
        if (Client.ReadLine(1000) == "busy\r\n") ++Busy;
    EXPECT_EQ(Busy, ClientCount - Limit);
    EXPECT_EQ(Server->HeldConnectionCount(), Limit);
}

// The thread bound counts only connections with a thread: held ones stay beyond it, and
// one that speaks while every thread is taken is answered busy and closed.
TEST_P(HeldConnectionTest, ThreadBoundRefusesOnlyThoseThatSpeak) {
    std::vector<std::string> Refusals;
    std::mutex RefusalsLock;
    Server->OnRefused = [&](const std::string& AText) {
        std::scoped_lock Guard(RefusalsLock);
        Refusals.push_back(AText);
    };
    Server->SetMaxPendingPerAddress(0);
    Server->SetMaxConnections(0);
    Server->SetMaxPeerThreads(1);
    Server->SetBusyAnswer("busy\r\n");
    int Port = ActivateOnFreePort();
    std::vector<TTestClient> Held = HoldClients(Port, 4);
    ASSERT_TRUE(Held[0].Send("first\n"));
    ASSERT_EQ(Held[0].ReadLine(), "echo first\r\n");
    for (size_t i : {1, 2}) {
        ASSERT_TRUE(Held[i].Send("more\n"));
        EXPECT_EQ(Held[i].ReadLine(), "busy\r\n") << i;
        EXPECT_TRUE(Held[i].WaitClosed()) << i;
    }
    EXPECT_EQ(Server->HeldConnectionCount(), 1);

    // Once the thread is free the last one is served.
    Held[0].Close();
    ASSERT_TRUE(WaitUntil([&] { return Server->LivePeerThreadCount() == 0; }));
    ASSERT_TRUE(Held[3].Send("last\n"));
    EXPECT_EQ(Held[3].ReadLine(), "echo last\r\n");
    Held[3].Close();
    Server->SetActive(false);
    std::scoped_lock Guard(RefusalsLock);
    EXPECT_EQ(Refusals, std::vector<std::string>{"Thread limit of 1 reached: connections are refused until "
                                                 "threads are free"});
}

TEST_P(HeldConnectionTest, DeactivationClosesHeldConnections) {
    int DescriptorsBefore = OpenDescriptorCount();
    int Port = ActivateOnFreePort();
    {
        std::vector<TTestClient> Held = HoldClients(Port, 10);
        auto Start = TClock::now();
        Server->SetActive(false);
        EXPECT_LT(MsSince(Start), 2000);
        EXPECT_EQ(Server->HeldConnectionCount(), 0);
        for (auto& Client : Held) EXPECT_TRUE(Client.WaitClosed());
    }
    EXPECT_EQ(OpenDescriptorCount(), DescriptorsBefore) << "every held socket is closed";
    EXPECT_EQ(Connects, 0);

    // And holds again after the next activation.
    Server->SetActive(true);
    std::vector<TTestClient> Again = HoldClients(Port, 2);
    ASSERT_TRUE(Again[1].Send("again\n"));
    EXPECT_EQ(Again[1].ReadLine(), "echo again\r\n");
}

// Quiet connections timing out while other clients keep the listener busy: the ones held
// after them are still watched and served.
TEST_P(HeldConnectionTest, TimeoutsAmidBusyTrafficLeaveTheOthersWatched) {
    Server->SetSilentTimeout(300);
    Server->SetMaxPendingPerAddress(0);
    int Port = ActivateOnFreePort();
    for (int Round = 0; Round < 3; ++Round) {
        SCOPED_TRACE(Round);
        std::vector<TTestClient> Quiet = HoldClients(Port, 3);
        auto Start = TClock::now();
        int Served = 0;
        while (MsSince(Start) < 600) {
            TTestClient Busy;
            ASSERT_TRUE(Busy.Connect(Port));
            ASSERT_TRUE(Busy.Send("busy\n"));
            ASSERT_EQ(Busy.ReadLine(), "echo busy\r\n") << Served;
            ++Served;
        }
        for (auto& Client : Quiet) EXPECT_TRUE(Client.WaitClosed());
        TTestClient Later;
        ASSERT_TRUE(Later.Connect(Port));
        ASSERT_TRUE(WaitUntil([&] { return Server->HeldConnectionCount() == 1; }));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(Later.Send("later\n"));
        EXPECT_EQ(Later.ReadLine(), "echo later\r\n");
    }
}

namespace {

/// Permits to hand out a thread, granted by the test.
class TPermits {
public:
    /// Takes one, waiting while there is none.
    void Take() {
        std::unique_lock Guard(FLock);
        ++FWaiting;
        FChanged.notify_all();
        FChanged.wait(Guard, [this] { return FPermits > 0; });
        --FPermits;
        --FWaiting;
    }
    void Grant(int ACount) {
        std::scoped_lock Guard(FLock);
        FPermits += ACount;
        FChanged.notify_all();
    }
    /// Waits until someone waits for a permit.
    bool WaitForWaiting() {
        std::unique_lock Guard(FLock);
        return FChanged.wait_for(Guard, 10s, [this] { return FWaiting > 0; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FPermits = 0;
    int FWaiting = 0;
};

/// Hands out threads as its base does, each only with a permit: without one the listener
/// is held in that hand-out, with what it queued meanwhile still queued.
template <class TBase>
class TPermitMgr : public TBase {
public:
    explicit TPermitMgr(TPermits& APermits) : TBase(nullptr), FPermits(APermits) {}
    TIdThread* ObtainThread() override {
        FPermits.Take();
        return TBase::ObtainThread();
    }

private:
    TPermits& FPermits;
};

/// Its destruction is what the test watches.
class TMarker : public TPersistent {
public:
    explicit TMarker(std::atomic<int>& AGone) : FGone(AGone) {}
    ~TMarker() override { ++FGone; }

private:
    std::atomic<int>& FGone;
};

}  // namespace

// A peer thread that finishes its connection while a listener is held handing out the
// next ones serves one of those itself, with nothing of its last connection left (its
// attached object, its failure) and OnDisconnect before the next OnConnect; a thread
// that does not park, or whose pass failed, serves no second connection.
TEST(TCPServerTakeQueued, FinishingPeerThreadServesAQueuedConnectionAfresh) {
    struct TCase {
        const char* Name;
        bool Pool;
        bool FirstFails;
        bool TakenByFirstThread;
    };
    const TCase Cases[] = {
        {"pool", true, false, true},
        {"pool, first pass fails", true, true, false},
        {"default manager", false, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TGate Gate;
        std::atomic<int> MarkersGone{0};
        std::atomic<int> NextThreadNumber{0};
        std::mutex EventLock;
        std::vector<std::string> Events;     // "<thread>:<event>", in order
        std::map<int, std::string> Serving;  // by thread: the line of its connection
        TPermits Permits;
        std::unique_ptr<TIdThreadMgr> Mgr;
        if (Case.Pool)
            Mgr = std::make_unique<TPermitMgr<TIdThreadMgrPool>>(Permits);
        else
            Mgr = std::make_unique<TPermitMgr<TIdThreadMgrDefault>>(Permits);
        auto Server = std::make_unique<TIdTCPServer>(nullptr);
        Server->SetThreadMgr(Mgr.get());
        Server->SetHoldSilentConnections(true);
        Server->SetPeerThreadsTakeQueued(true);
        static thread_local int ThreadNumber = 0;
        auto Note = [&](const std::string& AEvent) {
            std::scoped_lock Guard(EventLock);
            Events.push_back(std::to_string(ThreadNumber) + ":" + AEvent);
        };
        Server->OnConnect = [&](TIdPeerThread*) {
            if (ThreadNumber == 0) ThreadNumber = ++NextThreadNumber;
            Note("connect");
        };
        Server->OnExecute = [&](TIdPeerThread* AThread) {
            TIdTCPServerConnection* C = AThread->ServedConnection();
            const std::string Line = C->ReadLine();
            if (!C->IsConnected()) return;
            {
                std::scoped_lock Guard(EventLock);
                Serving[ThreadNumber] = Line;
            }
            Note(Line + (AThread->AttachedObject() == nullptr ? "" : " with an attached object") +
                 (AThread->FailureMessage().empty() ? "" : " after a failure"));
            if (Line == "first") {
                AThread->SetAttachedObject(std::make_unique<TMarker>(MarkersGone));
                Gate.Wait();
                C->WriteLine("echo first");
                if (Case.FirstFails) throw EIdException("first failed");
                C->DropConnection();
                return;
            }
            C->WriteLine("echo " + Line);
        };
        Server->OnDisconnect = [&](TIdPeerThread*) {
            std::string Line;
            {
                std::scoped_lock Guard(EventLock);
                Line = Serving[ThreadNumber];
            }
            Note("disconnect " + Line);
        };
        Permits.Grant(1);
        int Port = 0;
        for (int Attempt = 0; Attempt < 20 && !Server->Active(); ++Attempt) {
            Port = FreeTcpPort();
            Server->SetDefaultPort(Port);
            try {
                Server->SetActive(true);
            } catch (const EIdCouldNotBindSocket&) {
                Server->Bindings()->Clear();
            }
        }
        ASSERT_TRUE(Server->Active());

        TTestClient First, Held, Second, Third;
        ASSERT_TRUE(First.Connect(Port));
        ASSERT_TRUE(First.Send("first\n"));
        ASSERT_TRUE(Gate.WaitForWaiters(1));
        // The listener waits in the hand-out of this one; the next two meanwhile wait to
        // be accepted, and are then accepted together.
        ASSERT_TRUE(Held.Connect(Port));
        ASSERT_TRUE(Held.Send("held\n"));
        ASSERT_TRUE(Permits.WaitForWaiting());
        ASSERT_TRUE(Second.Connect(Port));
        ASSERT_TRUE(Second.Send("second\n"));
        ASSERT_TRUE(Third.Connect(Port));
        ASSERT_TRUE(Third.Send("third\n"));
        std::this_thread::sleep_for(50ms);
        Permits.Grant(1);
        EXPECT_EQ(Held.ReadLine(), "echo held\r\n");
        // Second waits for its thread now, third is queued behind it.
        ASSERT_TRUE(Permits.WaitForWaiting());
        Gate.Release();
        EXPECT_EQ(First.ReadLine(), "echo first\r\n");
        if (Case.TakenByFirstThread) {
            EXPECT_EQ(Third.ReadLine(), "echo third\r\n");
        } else {
            // Nobody but the held listener may serve it: it waits for the listener.
            EXPECT_EQ(Third.ReadLine(500), "");
        }
        Permits.Grant(100);
        EXPECT_EQ(Second.ReadLine(), "echo second\r\n");
        if (!Case.TakenByFirstThread) {
            EXPECT_EQ(Third.ReadLine(), "echo third\r\n");
        }
        EXPECT_TRUE(WaitUntil([&] { return MarkersGone == 1; }));

        First.Close();
        Held.Close();
        Second.Close();
        Third.Close();
        Server->SetActive(false);
        Server.reset();
        std::scoped_lock Guard(EventLock);
        // The first thread's own story: every event on it, in order.
        std::vector<std::string> FirstThread;
        for (const std::string& Event : Events)
            if (Event.rfind("1:", 0) == 0) FirstThread.push_back(Event.substr(2));
        std::vector<std::string> Expected{"connect", "first", "disconnect first"};
        if (Case.TakenByFirstThread) {
            for (const char* Event : {"connect", "third", "disconnect third"}) Expected.push_back(Event);
        }
        EXPECT_EQ(FirstThread, Expected);
        Mgr.reset();
    }
}

namespace {

/// A pool that counts the threads it hands out.
class TCountingPool : public TIdThreadMgrPool {
public:
    TCountingPool() : TIdThreadMgrPool(nullptr) {}
    TIdThread* ObtainThread() override {
        ++Obtained;
        return TIdThreadMgrPool::ObtainThread();
    }
    std::atomic<int> Obtained{0};
};

/// A server whose last peer thread waits for the next client; its handler answers a
/// connection's line with the serving thread's number (after the gate on "wait") and
/// closes it.
struct TIdleAcceptServer {
    /// ABound: MaxConnections and MaxPeerThreads (0: none).
    explicit TIdleAcceptServer(bool AHold, int ABound = 0) {
        Pool.SetThreadIdleTime(400);
        Server.SetMaxConnections(ABound);
        Server.SetMaxPeerThreads(ABound);
        Server.SetThreadMgr(&Pool);
        Server.SetListenerCount(2);
        Server.SetPeerThreadsTakeQueued(true);
        Server.SetPeerThreadsAcceptWhenIdle(true);
        Server.SetHoldSilentConnections(AHold);
        Server.OnConnect = [this](TIdPeerThread*) { ++Connects; };
        Server.OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPServerConnection* C = AThread->ServedConnection();
            const std::string Line = C->ReadLine();
            if (!C->IsConnected()) return;
            if (Line == "wait") Gate.Wait();
            static std::atomic<int> NextNumber{0};
            static thread_local int Number = ++NextNumber;
            C->WriteLine(std::to_string(Number));
            // One line per connection, as a server that closes after its answer.
            C->DropConnection();
        };
        for (int Attempt = 0; Attempt < 20 && !Server.Active(); ++Attempt) {
            Port = FreeTcpPort();
            Server.SetDefaultPort(Port);
            try {
                Server.SetActive(true);
            } catch (const EIdCouldNotBindSocket&) {
                Server.Bindings()->Clear();
            }
        }
    }

    /// The number of the thread that served one line from a new client.
    std::string Ask(const std::string& ALine = "who") {
        TTestClient Client;
        if (!Client.Connect(Port) || !Client.Send(ALine + "\r\n")) return "no connection";
        return Client.ReadLine();
    }

    TGate Gate;
    std::atomic<int> Connects{0};
    TCountingPool Pool;  // outlives the server and its threads
    TIdTCPServer Server{nullptr};
    int Port = 0;
};

}  // namespace

// On an idle server the thread that served the last client serves the next one, with no
// thread handed out for it; while it does, the listeners serve the others, and it does
// not wait again then; with nothing to do for the pool's idle time the threads end.
TEST(TCPServerAcceptWhenIdle, TheLastThreadServesTheNextClientAndTheListenersTheRest) {
    for (const bool Hold : {false, true}) {
        SCOPED_TRACE(Hold ? "holding silent connections" : "without holding");
        TIdleAcceptServer S(Hold);
        ASSERT_TRUE(S.Server.Active());
        // The listeners are told to leave the bindings once the thread waits: a client
        // that came before they have is theirs.
        const auto Waiting = [&] {
            const bool Result = WaitUntil([&] { return S.Server.PeerThreadWaitsForClients(); });
            std::this_thread::sleep_for(50ms);
            return Result;
        };
        const std::string First = S.Ask();
        ASSERT_TRUE(Waiting());
        EXPECT_EQ(1, S.Pool.Obtained.load());
        for (int I = 0; I < 5; ++I) {
            EXPECT_EQ(First, S.Ask()) << "client " << I;
            ASSERT_TRUE(Waiting());
        }
        // The test's clients connect, then send: the waiting thread serves them all the
        // same, also when it took one before its line arrived.
        EXPECT_EQ(1, S.Pool.Obtained.load()) << "no thread handed out while one waited";

        // The waiting thread takes this one and is held at the gate: the others are
        // accepted by the listeners and served by threads of their own.
        TTestClient Held;
        ASSERT_TRUE(Held.Connect(S.Port));
        ASSERT_TRUE(Held.Send("wait\r\n"));
        ASSERT_TRUE(S.Gate.WaitForWaiters(1));
        EXPECT_FALSE(S.Server.PeerThreadWaitsForClients());
        for (int I = 0; I < 3; ++I) EXPECT_NE(First, S.Ask()) << "client " << I << " beside the held one";
        // Their threads end while the held one still serves: a thread ending after it, the
        // last one alive, would rightly stay for the next client, its own having come
        // after a quiet spell (a slow machine's gaps between these clients are such).
        ASSERT_TRUE(WaitUntil([&] { return S.Server.LivePeerThreadCount() == 1; }));
        S.Gate.Release();
        EXPECT_EQ(First, Held.ReadLine());
        Held.Close();
        // Others came while it served: the server is not idle between clients, and the
        // listeners keep the bindings.
        EXPECT_FALSE(WaitUntil([&] { return S.Server.PeerThreadWaitsForClients(); }, 200ms));

        // Nothing to do for the idle time: no thread waits, parked or live.
        ASSERT_TRUE(WaitUntil([&] { return S.Server.LivePeerThreadCount() == 0; }, 10000ms));
        EXPECT_FALSE(S.Server.PeerThreadWaitsForClients());
        EXPECT_TRUE(WaitUntil([&] { return S.Pool.ParkedThreadCount() == 0; }, 10000ms));
        EXPECT_NE("no connection", S.Ask()) << "served again after the idle time";
    }
}

// A client that the waiting thread takes before it has spoken is served by that thread
// once it speaks (most clients send only after the connect); a stop ends the wait at once.
TEST(TCPServerAcceptWhenIdle, SilentClientIsServedByTheWaitingThreadAndDeactivationEndsTheWait) {
    TIdleAcceptServer S(true);
    ASSERT_TRUE(S.Server.Active());
    const std::string First = S.Ask();
    ASSERT_TRUE(WaitUntil([&] { return S.Server.PeerThreadWaitsForClients(); }));
    std::this_thread::sleep_for(50ms);  // the listeners leave the bindings
    const int ConnectsBefore = S.Connects.load();
    // Taken before it has spoken, it is the waiting thread's all the same: not held, and
    // no other thread handed out for it.
    TTestClient Silent;
    ASSERT_TRUE(Silent.Connect(S.Port));
    ASSERT_TRUE(WaitUntil([&] { return S.Connects.load() == ConnectsBefore + 1; }));
    EXPECT_EQ(0, S.Server.HeldConnectionCount());
    ASSERT_TRUE(Silent.Send("now\r\n"));
    EXPECT_EQ(First, Silent.ReadLine());
    Silent.Close();
    EXPECT_EQ(1, S.Pool.Obtained.load());

    ASSERT_TRUE(WaitUntil([&] { return S.Server.PeerThreadWaitsForClients(); }));
    const auto Start = TClock::now();
    S.Server.SetActive(false);
    EXPECT_LT(TClock::now() - Start, 2000ms);
    EXPECT_TRUE(WaitUntil([&] { return S.Server.LivePeerThreadCount() == 0; }));
    EXPECT_FALSE(S.Server.PeerThreadWaitsForClients());
}

// Calls one at a time, each after a quiet spell: the thread that stays for the next client
// holds no place within the bounds meanwhile, so even bounds of one serve every call.
TEST(TCPServerAcceptWhenIdle, CallsOneAtATimeAreAllServedWithinBoundsOfOne) {
    for (const bool Hold : {false, true}) {
        SCOPED_TRACE(Hold ? "holding silent connections" : "without holding");
        TIdleAcceptServer S(Hold, 1);
        ASSERT_TRUE(S.Server.Active());
        for (int I = 0; I < 8; ++I) {
            const std::string Answer = S.Ask();
            EXPECT_TRUE(!Answer.empty() && Answer != "no connection") << "call " << I << ": " << Answer;
            // The quiet spell between calls placed by people.
            std::this_thread::sleep_for(30ms);
        }
    }
}

// The thread that waits for the next client serves no connection, so it is not listed:
// code that walks the list finds a connection on every thread.
TEST(TCPServerAcceptWhenIdle, TheWaitingThreadIsNeitherListedNorCounted) {
    TIdleAcceptServer S(false);
    ASSERT_TRUE(S.Server.Active());
    for (int I = 0; I < 3; ++I) {
        (void)S.Ask();
        ASSERT_TRUE(WaitUntil([&] { return S.Server.PeerThreadWaitsForClients(); }));
        ASSERT_TRUE(WaitUntil([&] { return S.Server.PeerThreads().Count() == 0; }));
        {
            auto List = S.Server.PeerThreads().LockList();
            for (TIdPeerThread* Peer : *List) EXPECT_NE(Peer->ServedConnection(), nullptr);
        }
        EXPECT_TRUE(WaitUntil([&] { return S.Server.ConnectionCount() == 0; }));
        EXPECT_EQ(S.Server.ServedConnectionCount(), 0);
        EXPECT_EQ(S.Server.LivePeerThreadCount(), 1) << "alive, so that the server's end waits for it";
        // The listeners leave the bindings to it, so that it takes the next call itself.
        std::this_thread::sleep_for(50ms);
    }
}
