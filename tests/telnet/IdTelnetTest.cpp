// Telnet client against a scripted server on 127.0.0.1: negotiation on the
// wire, batch boundaries, the reader thread's life, writes from several
// threads and destruction while the reader waits for the main thread.
#include "telnet/IdTelnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedTelnetServer.h"
#include "TelnetTestSupport.h"
#include "Wine.h"
#include "util/IdException.h"

using namespace std::chrono_literals;

namespace {

/// Ends the test program if a destruction hangs, so that a deadlock shows as
/// a failure instead of a stuck run.
class DeadlockWatchdog {
public:
    explicit DeadlockWatchdog(std::chrono::seconds ALimit)
        : FThread([this, ALimit] {
              std::unique_lock Guard(FLock);
              if (!FDone.wait_for(Guard, ALimit, [this] { return FFinished; })) {
                  std::fprintf(stderr, "deadlock: destruction did not return\n");
                  std::_Exit(3);
              }
          }) {}
    ~DeadlockWatchdog() {
        {
            std::scoped_lock Guard(FLock);
            FFinished = true;
        }
        FDone.notify_all();
        FThread.join();
    }

private:
    std::mutex FLock;  // guards FFinished
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FThread;
};

class TelnetClient : public ::testing::Test {
protected:
    void SetUp() override {
        Client = std::make_unique<TIdTelnet>(nullptr);
        Client->SetHost("127.0.0.1");
        Client->SetPort(Server.Port());
        Client->OnDataAvailable = [this](const std::string& ABuffer) {
            // Runs on the main thread, which is the test's thread.
            Batches.push_back(ABuffer);
            Data += ABuffer;
        };
        Client->OnTelnetCommand = [this](TComponent* ASender, TTelnetCommand AStatus) {
            std::scoped_lock Guard(EventLock);
            EXPECT_EQ(ASender, Client.get());
            Events.push_back(AStatus);
        };
    }

    void TearDown() override {
        Client.reset();
        // Nothing of a destroyed client may still be queued for the main thread.
        CheckSynchronize(0);
    }

    void Open() {
        ASSERT_NO_THROW(Client->OpenConnection());
        UseClientConnection();
    }

    /// Makes the server talk to the client's current connection.
    void UseClientConnection() { ASSERT_TRUE(Server.UsePeer(Client->SocketHandle()->Port())); }

    /// Sends bytes and waits until the client delivered the batch they made.
    bool SendAndDeliver(const std::string& ABytes) {
        const size_t Before = Batches.size();
        if (!Server.Send(ABytes)) return false;
        return PumpUntil([&] { return Batches.size() > Before; });
    }

    std::vector<TTelnetCommand> EventsSeen() {
        std::scoped_lock Guard(EventLock);
        return Events;
    }

    bool ReaderGone() {
        return PumpUntil([&] { return Client->ReaderThread() == nullptr; });
    }

    ScriptedTelnetServer Server;
    std::unique_ptr<TIdTelnet> Client;
    std::vector<std::string> Batches;  // main thread only
    std::string Data;                  // main thread only
    std::mutex EventLock;              // guards Events
    std::vector<TTelnetCommand> Events;
};

TEST(TelnetClientDefaults, TelnetPortDumbTerminalNoReader) {
    TIdTelnet Client(nullptr);
    EXPECT_EQ(Client.Port(), 23);
    EXPECT_EQ(Client.Terminal(), "dumb");
    EXPECT_EQ(Client.ProtocolState(), psData);
    EXPECT_EQ(Client.ReaderThread(), nullptr);
    EXPECT_FALSE(Client.IsConnected());
}

TEST_F(TelnetClient, EveryNegotiationRowIsAnsweredOnTheWire) {
    struct Row {
        int Verb, Option, Reply, Event;
    };
    const Row Rows[] = {
        {251, 1, 253, ecPeerEchoes},
        {251, 25, 253, -1},
        {251, 3, 254, -1},
        {253, 1, 251, ecClientEchoes},
        {253, 24, 251, -1},
        {253, 31, 252, -1},
        {252, 1, 254, ecClientEchoes},
        {252, 5, 254, -1},
        {254, 1, 252, ecClientSilent},
        {254, 24, 252, -1},
    };
    Open();
    std::string Expected;
    std::vector<TTelnetCommand> ExpectedEvents;
    for (const Row& R : Rows) {
        SCOPED_TRACE(testing::Message() << "IAC " << R.Verb << " " << R.Option);
        ASSERT_TRUE(Server.Send(Bytes({255, R.Verb, R.Option})));
        Expected += Bytes({255, R.Reply, R.Option});
        if (R.Event >= 0) ExpectedEvents.push_back(static_cast<TTelnetCommand>(R.Event));
        ASSERT_TRUE(PumpUntil([&] { return Server.Received().size() >= Expected.size(); }));
        EXPECT_EQ(Server.Received(), Expected);
    }
    EXPECT_EQ(EventsSeen(), ExpectedEvents);
    EXPECT_EQ(Data, "");
}

TEST_F(TelnetClient, TerminalTypeIsOfferedAndSentOnRequest) {
    Open();
    ASSERT_TRUE(Server.Send(Bytes({255, 253, 24})));
    ASSERT_TRUE(PumpUntil([&] { return Server.Received().size() >= 3; }));
    ASSERT_TRUE(Server.Send(Bytes({255, 250, 24, 1, 255, 240})));
    const std::string Expected = Bytes({255, 251, 24, 255, 250, 24, 0, 100, 117, 109, 98, 255, 240});
    ASSERT_TRUE(PumpUntil([&] { return Server.Received().size() >= Expected.size(); }));
    EXPECT_EQ(Server.Received(), Expected);
}

TEST_F(TelnetClient, EmptyTerminalSendsDumb) {
    Client->SetTerminal("");
    Open();
    ASSERT_TRUE(Server.Send(Bytes({255, 250, 24, 1, 255, 240})));
    const std::string Expected = Bytes({255, 250, 24, 0}) + "dumb" + Bytes({255, 240});
    ASSERT_TRUE(PumpUntil([&] { return Server.Received().size() >= Expected.size(); }));
    EXPECT_EQ(Server.Received(), Expected);
    EXPECT_EQ(Client->Terminal(), "dumb");
}

TEST_F(TelnetClient, PlainDataArrivesWithCommandsRemoved) {
    Open();
    ASSERT_TRUE(Server.Send("Hello" + Bytes({255, 255}) + "x" + Bytes({255, 241}) + "yz"));
    const std::string Expected = "Hello" + Bytes({255}) + "xyz";
    ASSERT_TRUE(PumpUntil([&] { return Data.size() >= Expected.size(); }));
    EXPECT_EQ(Data, Expected);
    EXPECT_TRUE(Server.Received().empty());
}

TEST_F(TelnetClient, BatchOfCommandsOnlyIsDeliveredEmpty) {
    Open();
    ASSERT_TRUE(SendAndDeliver(Bytes({255, 253, 31})));
    EXPECT_EQ(Batches, std::vector<std::string>{""});
}

TEST_F(TelnetClient, CommandSplitAcrossBatchesIsCompleted) {
    Open();
    ASSERT_TRUE(SendAndDeliver(Bytes({'a', 255})));
    EXPECT_EQ(Client->ProtocolState(), psCommand);
    ASSERT_TRUE(SendAndDeliver(Bytes({251, 1, 'b'})));
    EXPECT_EQ(Data, "ab");
    ASSERT_TRUE(PumpUntil([&] { return Server.Received().size() >= 3; }));
    EXPECT_EQ(Server.Received(), Bytes({255, 253, 1}));
    EXPECT_EQ(EventsSeen(), std::vector<TTelnetCommand>{ecPeerEchoes});
}

TEST_F(TelnetClient, SubnegotiationSplitAcrossBatchesIsNotAnswered) {
    Open();
    ASSERT_TRUE(SendAndDeliver(Bytes({255, 250, 24, 1})));
    EXPECT_EQ(Client->ProtocolState(), psSubData);
    ASSERT_TRUE(SendAndDeliver(Bytes({255, 240})));
    // A request that is answered marks where the answers stand: nothing may
    // come before its reply.
    ASSERT_TRUE(Server.Send(Bytes({255, 253, 31})));
    ASSERT_TRUE(PumpUntil([&] { return Server.Received().size() >= 3; }));
    EXPECT_EQ(Server.Received(), Bytes({255, 252, 31}));
}

TEST_F(TelnetClient, ApplicationTextIsWrittenUnchanged) {
    Open();
    Client->WriteText(Bytes({'a', 255, 'b'}));
    Client->WriteLine(Bytes({255}));
    Client->WriteLine("HookOn");
    const std::string Expected = Bytes({'a', 255, 'b', 255, 13, 10}) + "HookOn\r\n";
    ASSERT_TRUE(Server.WaitForBytes(Expected.size()));
    EXPECT_EQ(Server.Received(), Expected);
}

TEST_F(TelnetClient, WithoutDataHandlerReaderEndsButWritesStillWork) {
    Client->OnDataAvailable = nullptr;
    Open();
    ASSERT_TRUE(Server.Send("x"));
    ASSERT_TRUE(ReaderGone());
    EXPECT_EQ(Client->LastReaderFailure(), "OnDataAvailable event is nil.");
    EXPECT_TRUE(Client->IsConnected());
    Client->WriteLine("HookOn");
    ASSERT_TRUE(Server.WaitForBytes(8));
    EXPECT_EQ(Server.Received(), "HookOn\r\n");
    // Nobody reads any more: a negotiation request goes unanswered.
    ASSERT_TRUE(Server.Send(Bytes({255, 253, 24})));
    std::this_thread::sleep_for(100ms);
    CheckSynchronize(0);
    EXPECT_EQ(Server.Received(), "HookOn\r\n");
}

TEST_F(TelnetClient, HandlerFailureEndsReaderAndKeepsConnection) {
    Client->OnDataAvailable = [](const std::string&) { throw EIdException("handler broke"); };
    Open();
    ASSERT_TRUE(Server.Send("x"));
    ASSERT_TRUE(ReaderGone());
    EXPECT_EQ(Client->LastReaderFailure(), "handler broke");
    EXPECT_TRUE(Client->IsConnected());
}

TEST(TelnetClientRefused, ServerNotRespondingWithBothEvents) {
    // A port bound here but not listening refuses for sure: nobody else can
    // start listening on it meanwhile.
    const int Holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(Holder, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(Holder, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    socklen_t Len = sizeof A;
    ASSERT_EQ(::getsockname(Holder, reinterpret_cast<sockaddr*>(&A), &Len), 0);
    const int Port = ntohs(A.sin_port);
    struct CloseHolder {
        int Fd;
        ~CloseHolder() { ::close(Fd); }
    } HolderGuard{Holder};

    TIdTelnet Client(nullptr);
    Client.SetHost("127.0.0.1");
    Client.SetPort(Port);
    int Connects = 0, Disconnects = 0;
    Client.OnConnect = [&] { ++Connects; };
    Client.OnDisconnect = [&] { ++Disconnects; };
    try {
        Client.OpenConnection();
        FAIL() << "opened a port where nothing listens";
    } catch (const EIdTelnetClientConnectError& E) {
        EXPECT_EQ(E.Message(), "server not responding");
    }
    EXPECT_EQ(Connects, 1);
    EXPECT_EQ(Disconnects, 1);
    EXPECT_FALSE(Client.IsConnected());
    EXPECT_EQ(Client.ReaderThread(), nullptr);
}

TEST_F(TelnetClient, SecondOpenIsRefusedAndSessionKeepsWorking) {
    int Connects = 0;
    Client->OnConnect = [&] { ++Connects; };
    Open();
    auto* Reader = Client->ReaderThread();
    ASSERT_NE(Reader, nullptr);
    EXPECT_THROW(Client->OpenConnection(), EIdAlreadyConnected);
    EXPECT_EQ(Connects, 2);
    EXPECT_EQ(Client->ReaderThread(), Reader);
    ASSERT_TRUE(SendAndDeliver("still here"));
    EXPECT_EQ(Data, "still here");
}

TEST_F(TelnetClient, OpensFromTwoThreadsOnlyOneSucceeds) {
    std::atomic<int> Opened{0}, Refused{0};
    auto Opener = [&] {
        try {
            Client->OpenConnection();
            ++Opened;
        } catch (const EIdAlreadyConnected&) {
            ++Refused;
        }
    };
    std::thread A(Opener), B(Opener);
    A.join();
    B.join();
    EXPECT_EQ(Opened, 1);
    EXPECT_EQ(Refused, 1);
    UseClientConnection();
    ASSERT_TRUE(SendAndDeliver("one"));
    EXPECT_EQ(Data, "one");
}

// After a dropped connection the client counts as closed, so the loser's own
// look at the connection, made before the socket is claimed, is the one that
// could take the winner's fresh socket for the ended one. Both threads start
// together, round after round, to meet that moment.
TEST_F(TelnetClient, OpensFromTwoThreadsAfterADropLeaveTheWinnerAlone) {
    for (int Round = 0; Round < 50; ++Round) {
        SCOPED_TRACE(Round);
        std::atomic<int> Ready{0};
        std::atomic<int> Opened{0}, Refused{0};
        std::mutex FailureLock;  // guards Failures
        std::vector<std::string> Failures;
        auto Opener = [&] {
            ++Ready;
            while (Ready.load() < 2) std::this_thread::yield();
            try {
                Client->OpenConnection();
                ++Opened;
            } catch (const EIdAlreadyConnected&) {
                ++Refused;
            } catch (const std::exception& E) {
                std::scoped_lock Guard(FailureLock);
                Failures.push_back(E.what());
            }
        };
        std::thread A(Opener), B(Opener);
        A.join();
        B.join();
        EXPECT_EQ(Failures, std::vector<std::string>());
        ASSERT_EQ(Opened, 1);
        ASSERT_EQ(Refused, 1);
        ASSERT_TRUE(Client->IsConnected());
        UseClientConnection();
        const std::string Text = "r" + std::to_string(Round);
        ASSERT_TRUE(SendAndDeliver(Text));
        ASSERT_TRUE(Data.size() >= Text.size() &&
                    Data.compare(Data.size() - Text.size(), Text.size(), Text) == 0)
            << Data;
        Client->DropConnection();
        ASSERT_TRUE(ReaderGone());
    }
}

TEST_F(TelnetClient, ServerCloseEndsReaderAndAllowsReopen) {
    Open();
    Client->WriteLine("exit");
    ASSERT_TRUE(Server.WaitForBytes(6));
    // The session ends in the middle of a command, and with data still queued.
    ASSERT_TRUE(Server.Send("bye" + Bytes({255, 253})));
    Server.CloseClient();
    ASSERT_TRUE(ReaderGone());
    EXPECT_EQ(Data, "bye");
    EXPECT_EQ(Client->LastReaderFailure(), "Connection Closed Gracefully.");
    EXPECT_FALSE(Client->IsConnected());

    Open();
    EXPECT_EQ(Client->ProtocolState(), psData);
    // Had the half command survived, 24 would be taken as DO TERMINAL-TYPE.
    ASSERT_TRUE(SendAndDeliver(Bytes({24, 'k'})));
    EXPECT_EQ(Data, "bye" + Bytes({24, 'k'}));
    EXPECT_TRUE(Server.Received().empty());
}

TEST_F(TelnetClient, ResetSessionIsLetGoAndCanBeReopened) {
    if (RunningUnderWine()) GTEST_SKIP() << "Wine reports a peer's reset as an orderly close";
    Open();
    ASSERT_TRUE(SendAndDeliver("x"));
    Server.ResetClient();
    ASSERT_TRUE(ReaderGone());
    EXPECT_EQ(Client->LastReaderFailure().rfind("Socket Error # ", 0), 0u) << Client->LastReaderFailure();
    // Nobody reads any more: without letting the socket go, the client would
    // count as connected for good and refuse every later open.
    EXPECT_FALSE(Client->IsConnected());
    Open();
    ASSERT_TRUE(SendAndDeliver("y"));
    EXPECT_EQ(Data, "xy");
}

TEST_F(TelnetClient, SessionEndTellsAnOrderlyCloseByTheServerFromEveryOtherEnd) {
    using TEnd = TIdTelnet::TSessionEnd;
    struct Case {
        const char* How;
        std::function<void()> End;
        TEnd Seen;
    };
    const std::vector<Case> Cases = {
        {"server closes", [this] { Server.CloseClient(); }, TEnd::seServerClosed},
        {"server resets", [this] { Server.ResetClient(); }, TEnd::seFailed},
        {"dropped here", [this] { Client->DropConnection(); }, TEnd::seFailed},
        {"left open", [] {}, TEnd::seOpen},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.How);
        // Wine reports a peer's reset as an orderly close.
        if (RunningUnderWine() && C.Seen == TEnd::seFailed && std::string(C.How) == "server resets") continue;
        uint64_t Session = 0;
        ASSERT_NO_THROW(Session = Client->OpenSession());
        UseClientConnection();
        Client->WriteLine("exit");
        ASSERT_TRUE(Server.WaitForBytes(6));
        C.End();
        // The end is known without the main thread delivering the reader's last batch.
        const auto Limit = C.Seen == TEnd::seOpen ? 300ms : 10s;
        EXPECT_EQ(Client->WaitSessionEnd(Session, Limit), C.Seen);
        // An older session's end says nothing about a newer one.
        EXPECT_EQ(Client->WaitSessionEnd(Session + 1, 0ms), TEnd::seOpen);
        if (C.Seen == TEnd::seOpen) Client->DropConnection();
        ASSERT_TRUE(ReaderGone());
    }
}

// A line bound to a session goes into that session or nowhere: a refused
// second open leaves the session writable; once it has ended, however, the
// line is refused without a byte written, also when a newer session stands
// in its place on the same client.
TEST_F(TelnetClient, SessionBoundLineGoesIntoItsOwnSessionOrNowhere) {
    struct Ending {
        const char* Name;
        bool UnderWine;  // the scripted reset does not work there (see the reset test)
        std::function<void()> End;
    };
    const Ending Endings[] = {
        {"server closes", true, [&] { Server.CloseClient(); }},
        {"server resets", false, [&] { Server.ResetClient(); }},
        {"dropped here", true, [&] { Client->DropConnection(); }},
    };
    for (const Ending& E : Endings) {
        SCOPED_TRACE(E.Name);
        if (RunningUnderWine() && !E.UnderWine) continue;
        const uint64_t Session = Client->OpenSession();
        UseClientConnection();
        EXPECT_THROW(Client->OpenConnection(), EIdAlreadyConnected);
        Client->WriteSessionLine(Session, "HookOn");
        ASSERT_TRUE(Server.WaitForBytes(8));
        E.End();
        ASSERT_TRUE(ReaderGone());
        EXPECT_THROW(Client->WriteSessionLine(Session, "SetNumber 1"), EIdTelnetSessionEnded);

        const uint64_t Next = Client->OpenSession();
        EXPECT_NE(Next, Session);
        UseClientConnection();
        EXPECT_THROW(Client->WriteSessionLine(Session, "SetNumber 1"), EIdTelnetSessionEnded);
        Client->WriteSessionLine(Next, "exit");
        ASSERT_TRUE(Server.WaitForBytes(6));
        EXPECT_EQ(Server.Received(), "exit\r\n");
        Client->DropConnection();
        ASSERT_TRUE(ReaderGone());
    }
}

TEST_F(TelnetClient, DropConnectionStopsReaderAndRaisesOnDisconnect) {
    int Disconnects = 0;
    Client->OnDisconnect = [&] { ++Disconnects; };
    Client->DropConnection();  // not connected: the event still comes
    EXPECT_EQ(Disconnects, 1);
    Open();
    Client->DropConnection();
    EXPECT_EQ(Disconnects, 2);
    EXPECT_FALSE(Client->IsConnected());
    ASSERT_TRUE(ReaderGone());
    EXPECT_TRUE(Server.WaitForClientClose());
}

TEST_F(TelnetClient, ReopenWhileOldReaderWaitsForMainThreadNeverMixesConnections) {
    Open();
    // The reader hands this batch to the main thread, which is busy here; the
    // answer shows that the reader has taken the batch.
    ASSERT_TRUE(Server.Send(Bytes({255, 251, 1}) + "old"));
    ASSERT_TRUE(Server.WaitForBytes(3));
    Client->DropConnection();
    // Opening on the main thread has to let the old reader deliver and end.
    Open();
    ASSERT_TRUE(Server.Send("new"));
    ASSERT_TRUE(PumpUntil([&] { return Data.size() >= 6; })) << Data;
    EXPECT_EQ(Data, "oldnew");
    std::this_thread::sleep_for(50ms);
    CheckSynchronize(0);
    EXPECT_EQ(Data, "oldnew");
    EXPECT_NE(Client->ReaderThread(), nullptr);
}

TEST_F(TelnetClient, ReaderOfDroppedSessionNeverWritesToTheNextOne) {
    // The old reader is held inside its pass, between the event and the answer.
    std::mutex HoldLock;
    std::condition_variable HoldChanged;
    bool Entered = false, Released = false;
    Client->OnTelnetCommand = [&](TComponent*, TTelnetCommand) {
        std::unique_lock Guard(HoldLock);
        Entered = true;
        HoldChanged.notify_all();
        HoldChanged.wait(Guard, [&] { return Released; });
    };
    Open();
    ASSERT_TRUE(Server.Send(Bytes({255, 253, 1})));
    {
        std::unique_lock Guard(HoldLock);
        ASSERT_TRUE(HoldChanged.wait_for(Guard, 5s, [&] { return Entered; }));
    }
    Client->DropConnection();
    std::atomic<bool> Opened{false};
    std::thread Opener([&] {
        Client->OpenConnection();
        Opened = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(Opened) << "opened while the old reader was still in its pass";
    {
        std::scoped_lock Guard(HoldLock);
        Released = true;
        HoldChanged.notify_all();
    }
    // The old reader finishes its pass, which hands its batch to the main thread.
    EXPECT_TRUE(PumpUntil([&] { return Opened.load(); }, 30s));
    Opener.join();
    UseClientConnection();
    // The held answer belonged to the dropped session; it must not turn up here.
    ASSERT_TRUE(SendAndDeliver("ping"));
    EXPECT_EQ(Server.Received(), "");
    EXPECT_EQ(Data, "ping");
}

TEST_F(TelnetClient, ReopenFromInsideDeliveryOfClosedSession) {
    // The handler of the final batch opens the next session at once.
    bool Reopened = false;
    Client->OnDataAvailable = [&](const std::string& ABuffer) {
        Data += ABuffer;
        if (!Reopened && !Client->IsConnected()) {
            Reopened = true;
            Client->OpenConnection();
        }
    };
    Open();
    ASSERT_TRUE(Server.Send("last"));
    Server.CloseClient();
    ASSERT_TRUE(PumpUntil([&] { return Reopened; }));
    UseClientConnection();
    ASSERT_TRUE(Server.Send("next"));
    ASSERT_TRUE(PumpUntil([&] { return Data.find("next") != std::string::npos; }));
    EXPECT_EQ(Data, "lastnext");
    EXPECT_TRUE(Client->IsConnected());
    EXPECT_NE(Client->ReaderThread(), nullptr);
}

TEST_F(TelnetClient, OneReaderReadsSessionAfterSessionEachEndingItsOwnWay) {
    // How each session ends, and the message its reading ends with; every next
    // session is read by the same kept thread and starts with nothing of the last.
    struct Row {
        const char* What;
        std::function<void()> End;
        const char* Failure;
    };
    const auto ThrowingHandler = [](const std::string&) { throw EIdException("handler broke"); };
    const auto KeepingHandler = [this](const std::string& ABuffer) {
        Batches.push_back(ABuffer);
        Data += ABuffer;
    };
    const Row Rows[] = {
        {"server close", [&] { Server.CloseClient(); }, "Connection Closed Gracefully."},
        {"handler failure",
         [&] {
             Client->OnDataAvailable = ThrowingHandler;
             ASSERT_TRUE(Server.Send("x"));
         },
         "handler broke"},
        // Whether the drop meets the reader waiting for data or between two passes
        // decides its message; not checked.
        {"client drop", [&] { Client->DropConnection(); }, nullptr},
        {"no handler",
         [&] {
             Client->OnDataAvailable = nullptr;
             ASSERT_TRUE(Server.Send("x"));
         },
         "OnDataAvailable event is nil."},
        {"server close again", [&] { Server.CloseClient(); }, "Connection Closed Gracefully."},
    };
    TIdTelnetReadThread* Kept = nullptr;
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.What);
        Client->OnDataAvailable = KeepingHandler;
        Data.clear();
        Open();
        if (Kept == nullptr) Kept = Client->ReaderThread();
        EXPECT_EQ(Client->ReaderThread(), Kept);
        EXPECT_EQ(Client->LastReaderFailure(), "");
        // Negotiation is answered by this session's reader, into this session.
        ASSERT_TRUE(Server.Send(Bytes({255, 251, 1}) + std::string(R.What)));
        ASSERT_TRUE(PumpUntil([&] { return Data == R.What; })) << Data;
        ASSERT_TRUE(Server.WaitForBytes(3));
        EXPECT_EQ(Server.Received(), Bytes({255, 253, 1}));
        R.End();
        ASSERT_TRUE(ReaderGone());
        if (R.Failure != nullptr) {
            EXPECT_EQ(Client->LastReaderFailure(), R.Failure);
        }
        // A session whose reading ended is still open until it is dropped.
        if (Client->IsConnected()) Client->DropConnection();
    }

    // A session opened from inside the last one's delivery gets a reader of its own
    // (the kept one is still delivering); the kept one reads the session after it.
    bool Reopened = false;
    Client->OnDataAvailable = [&](const std::string& ABuffer) {
        KeepingHandler(ABuffer);
        if (!Reopened && !Client->IsConnected()) {
            Reopened = true;
            Client->OpenConnection();
        }
    };
    Data.clear();
    Open();
    ASSERT_TRUE(Server.Send("last"));
    Server.CloseClient();
    ASSERT_TRUE(PumpUntil([&] { return Reopened; }));
    EXPECT_NE(Client->ReaderThread(), Kept);
    UseClientConnection();
    ASSERT_TRUE(SendAndDeliver("next"));
    Server.CloseClient();
    ASSERT_TRUE(ReaderGone());
    EXPECT_EQ(Client->LastReaderFailure(), "Connection Closed Gracefully.");
    Open();
    EXPECT_EQ(Client->ReaderThread(), Kept);
    ASSERT_TRUE(SendAndDeliver("again"));
    EXPECT_EQ(Data, "lastnextagain");
}

TEST_F(TelnetClient, SessionDroppedBeforeItsReaderWokeIsReportedEnded) {
    // The drop often comes before the reader (new, or kept and just started) has begun
    // its pass: it must report the session ended all the same, or every later open
    // would wait for it for good.
    for (int I = 0; I < 20; ++I) {
        SCOPED_TRACE(I);
        ASSERT_NO_THROW(Client->OpenConnection());
        Client->DropConnection();
        ASSERT_TRUE(ReaderGone());
    }
    Open();
    ASSERT_TRUE(SendAndDeliver("read"));
    EXPECT_EQ(Data, "read");
}

TEST_F(TelnetClient, SessionsOpenedAsTheKeptReaderEndsForWantOfThemAreAllRead) {
    // With no idle time to speak of, the kept reader ends after almost every session,
    // often just as the next open wants it; a long pause lets it end for sure.
    Client->SetReaderIdleTime(1);
    for (int I = 0; I < 30; ++I) {
        SCOPED_TRACE(I);
        if (I == 29) std::this_thread::sleep_for(200ms);
        Open();
        const std::string Text = "s" + std::to_string(I) + ";";
        ASSERT_TRUE(SendAndDeliver(Text));
        Server.CloseClient();
        ASSERT_TRUE(ReaderGone());
        EXPECT_EQ(Client->LastReaderFailure(), "Connection Closed Gracefully.");
        ASSERT_EQ(Data.substr(Data.size() - Text.size()), Text);
    }
}

TEST_F(TelnetClient, TwoWritersAgainstNegotiationFloodNeverInterleave) {
    Open();
    constexpr int LinesPerWriter = 40;
    constexpr size_t LineLength = 48 * 1024;  // large enough for partial sends
    constexpr int FloodCount = 20000;
    auto LineOf = [&](int AWriter, int AIndex) {
        std::string L = "W" + std::to_string(AWriter) + "-" + std::to_string(AIndex) + ":";
        L.resize(LineLength, static_cast<char>('a' + AWriter));
        return L;
    };

    std::atomic<bool> WritersDone{false};
    std::thread Flood([&] {
        std::string Chunk;
        for (int I = 0; I < 100; ++I) Chunk += Bytes({255, 253, 31});
        for (int I = 0; I < FloodCount / 100; ++I)
            if (!Server.Send(Chunk)) break;
    });
    std::vector<std::thread> Writers;
    std::atomic<int> Failures{0};
    for (int W = 0; W < 2; ++W) {
        Writers.emplace_back([&, W] {
            try {
                for (int I = 0; I < LinesPerWriter; ++I) Client->WriteLine(LineOf(W, I));
            } catch (...) {
                ++Failures;
            }
        });
    }
    std::thread Joiner([&] {
        for (auto& T : Writers) T.join();
        WritersDone = true;
    });
    const size_t Total = 2 * LinesPerWriter * (LineLength + 2) + 3 * FloodCount;
    EXPECT_TRUE(PumpUntil([&] { return WritersDone && Server.Received().size() >= Total; }, 60s));
    Joiner.join();
    Flood.join();
    EXPECT_EQ(Failures, 0);

    const std::string Got = Server.Received();
    ASSERT_EQ(Got.size(), Total);
    const std::string Answer = Bytes({255, 252, 31});
    int Answers = 0;
    int Next[2] = {0, 0};
    size_t Pos = 0;
    while (Pos < Got.size()) {
        if (static_cast<unsigned char>(Got[Pos]) == 255) {
            ASSERT_EQ(Got.compare(Pos, 3, Answer), 0) << "broken answer at " << Pos;
            ++Answers;
            Pos += 3;
            continue;
        }
        const size_t End = Got.find("\r\n", Pos);
        ASSERT_NE(End, std::string::npos);
        const std::string Line = Got.substr(Pos, End - Pos);
        ASSERT_GE(Line.size(), 2u);
        const int W = Line[1] - '0';
        ASSERT_TRUE(W == 0 || W == 1) << "line starts with " << Line.substr(0, 8);
        ASSERT_EQ(Line, LineOf(W, Next[W])) << "line of writer " << W << " broken";
        ++Next[W];
        Pos = End + 2;
    }
    EXPECT_EQ(Answers, FloodCount);
    EXPECT_EQ(Next[0], LinesPerWriter);
    EXPECT_EQ(Next[1], LinesPerWriter);
}

TEST_F(TelnetClient, DestroyWhileReaderWaitsForMainThreadReturnsPromptly) {
    Open();
    // WILL ECHO is announced on the reader thread before the answer goes out;
    // once the answer has arrived the reader is on its way to hand the batch
    // to the main thread, which does not pump here.
    ASSERT_TRUE(Server.Send(Bytes({255, 251, 1, 'x'})));
    ASSERT_TRUE(Server.WaitForBytes(3));
    std::this_thread::sleep_for(50ms);
    const auto Start = std::chrono::steady_clock::now();
    {
        DeadlockWatchdog Watchdog(10s);
        Client.reset();
    }
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_LT(Took, 1s);
    CheckSynchronize(0);
    EXPECT_TRUE(Batches.empty());
    EXPECT_TRUE(Server.WaitForClientClose());
}

TEST_F(TelnetClient, DestroyWhileReaderWaitsForDataReturnsPromptly) {
    Open();
    ASSERT_TRUE(SendAndDeliver("x"));
    const auto Start = std::chrono::steady_clock::now();
    Client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 1s);
    EXPECT_TRUE(Server.WaitForClientClose());
}

TEST_F(TelnetClient, OwnerDestroysConnectedClient) {
    auto Owner = std::make_unique<TComponent>(nullptr);
    auto* Owned = new TIdTelnet(Owner.get());
    Owned->SetHost("127.0.0.1");
    Owned->SetPort(Server.Port());
    Owned->OnDataAvailable = [](const std::string&) {};
    Owned->OpenConnection();
    ASSERT_TRUE(Server.UsePeer(Owned->SocketHandle()->Port()));
    ASSERT_TRUE(Server.Send("pending"));
    std::this_thread::sleep_for(50ms);
    const auto Start = std::chrono::steady_clock::now();
    {
        DeadlockWatchdog Watchdog(10s);
        Owner.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 1s);
    CheckSynchronize(0);
}

}  // namespace

// A session opened to be read later: nothing reads or answers it until StartReading (or
// the next open) starts its reader, which then reads it from the first byte, in order.
TEST_F(TelnetClient, SessionReadLaterIsReadWhenToldAndAnsweredInOrder) {
    uint64_t Session = 0;
    ASSERT_NO_THROW(Session = Client->OpenSession(true));
    UseClientConnection();
    ASSERT_TRUE(Server.Send(Bytes({255, 251, 1}) + "hi" + Bytes({255, 253, 24})));
    Client->WriteSessionLine(Session, "HookOn");
    ASSERT_TRUE(Server.WaitForBytes(8));
    std::this_thread::sleep_for(100ms);
    CheckSynchronize(0);
    EXPECT_EQ(Client->ReaderThread(), nullptr);
    EXPECT_EQ(Server.Received(), "HookOn\r\n");
    EXPECT_TRUE(Data.empty());
    EXPECT_TRUE(EventsSeen().empty());

    Client->StartReading();
    const std::string Answers = "HookOn\r\n" + Bytes({255, 253, 1, 255, 251, 24});
    ASSERT_TRUE(Server.WaitFor([&](const std::string& AReceived) { return AReceived == Answers; }));
    ASSERT_TRUE(PumpUntil([&] { return Data == "hi"; }));
    EXPECT_EQ(EventsSeen(), std::vector<TTelnetCommand>{ecPeerEchoes});
    // Told twice: the session has its one reader.
    Client->StartReading();
    Server.CloseClient();
    ASSERT_TRUE(ReaderGone());
    EXPECT_EQ(Client->LastReaderFailure(), "Connection Closed Gracefully.");
    EXPECT_FALSE(Client->IsConnected());
    EXPECT_EQ(Server.Received(), Answers);
}

TEST_F(TelnetClient, SessionReadLaterAndNeverToldIsReadToItsEndByTheNextOpen) {
    for (int I = 0; I < 3; ++I) {
        SCOPED_TRACE(I);
        ASSERT_NO_THROW(Client->OpenSession(true));
        UseClientConnection();
        const std::string Text = "s" + std::to_string(I) + ";";
        ASSERT_TRUE(Server.Send(Text));
        Server.CloseClient();
        // The next open starts the reader that was never started; it is refused only
        // while that reader catches up with the server's close.
        ASSERT_TRUE(PumpUntil([&] {
            try {
                Client->OpenConnection();
                return true;
            } catch (const EIdAlreadyConnected&) {
                return false;
            }
        }));
        EXPECT_EQ(Data.substr(Data.size() - Text.size()), Text);
        UseClientConnection();
        ASSERT_TRUE(SendAndDeliver("at once;"));
        Client->DropConnection();
        ASSERT_TRUE(ReaderGone());
    }
}

TEST_F(TelnetClient, SessionDroppedBeforeItsReadingStartedGetsNoReader) {
    ASSERT_NO_THROW(Client->OpenSession(true));
    UseClientConnection();
    ASSERT_TRUE(Server.Send("unread"));
    Client->DropConnection();
    ASSERT_TRUE(Server.WaitForClientClose());
    Client->StartReading();
    std::this_thread::sleep_for(100ms);
    CheckSynchronize(0);
    EXPECT_EQ(Client->ReaderThread(), nullptr);
    EXPECT_TRUE(Data.empty());
    Open();
    ASSERT_TRUE(SendAndDeliver("read"));
    EXPECT_EQ(Data, "read");
}
