// The pooling thread manager serving a TCP server's connections on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "TestClient.h"
#include "WaitUntil.h"
#include "platform/Persistent.h"
#include "server/IdTCPServer.h"
#include "server/IdThreadMgrPool.h"
#include "util/IdException.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

/// Counts the peer threads made and destroyed.
struct TThreadCounts {
    std::atomic<int> Made{0};
    std::atomic<int> Destroyed{0};
};

class TCountedPeer : public TIdPeerThread {
public:
    TCountedPeer(bool ACreateSuspended, std::shared_ptr<TThreadCounts> ACounts)
        : TIdPeerThread(ACreateSuspended), FCounts(std::move(ACounts)) {
        ++FCounts->Made;
    }
    ~TCountedPeer() override { ++FCounts->Destroyed; }

private:
    std::shared_ptr<TThreadCounts> FCounts;
};

/// Tells when it is destroyed.
struct TAttached : TPersistent {
    explicit TAttached(std::atomic<int>* ADestroyed) : FDestroyed(ADestroyed) {}
    ~TAttached() override { ++*FDestroyed; }
    std::atomic<int>* FDestroyed;
};

/// What one connection's handler saw of its thread.
struct TSeen {
    TIdPeerThread* Thread = nullptr;
    bool HadAttached = false;
    bool StopRequested = true;
    std::string Failure;
};

class ThreadMgrPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        Server = std::make_unique<TIdTCPServer>(nullptr);
        Server->SetPeerThreadKind([C = Counts](bool ACreateSuspended) -> std::unique_ptr<TIdThread> {
            return std::make_unique<TCountedPeer>(ACreateSuspended, C);
        });
        Server->SetThreadMgr(Pool.get());
        // Answers one line and closes, as an HTTP server does: the connection ends well.
        // "fail" raises instead; "hold" waits for the test first.
        Server->OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPServerConnection* C = AThread->ServedConnection();
            std::string Line = C->ReadLine();
            {
                std::scoped_lock Guard(Lock);
                Seen.push_back({AThread, AThread->AttachedObject() != nullptr, AThread->StopRequested(),
                                AThread->FailureMessage()});
            }
            AThread->SetAttachedObject(std::make_unique<TAttached>(&AttachedGone));
            if (Line == "fail") throw EIdException("handler failed");
            if (Line == "hold") {
                ++Holding;
                while (!LetGo) std::this_thread::sleep_for(1ms);
            }
            C->WriteLine("echo " + Line);
            C->DropConnection();
        };
        Server->OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
        Bind = Server->Bindings()->AddBinding();
        Bind->SetIP("127.0.0.1");
        Bind->SetPort(0);
        Server->SetActive(true);
        Port = Bind->Port();
    }

    /// One connection from start to end; true when it was answered.
    bool Serve(const std::string& ALine) {
        TTestClient Client;
        if (!Client.Connect(Port) || !Client.Send(ALine + "\n")) return false;
        bool Answered = Client.ReadLine() == "echo " + ALine + "\r\n";
        return Client.WaitClosed() && (Answered || ALine == "fail");
    }

    std::vector<TSeen> SeenSnapshot() {
        std::scoped_lock Guard(Lock);
        return Seen;
    }

    std::shared_ptr<TThreadCounts> Counts = std::make_shared<TThreadCounts>();
    std::mutex Lock;
    std::vector<TSeen> Seen;  // guarded by Lock
    std::atomic<int> AttachedGone{0};
    std::atomic<int> Disconnects{0};
    std::atomic<int> Holding{0};
    std::atomic<bool> LetGo{false};
    std::unique_ptr<TIdThreadMgrPool> Pool = std::make_unique<TIdThreadMgrPool>(nullptr);
    std::unique_ptr<TIdTCPServer> Server;
    TIdSocketHandle* Bind = nullptr;
    int Port = 0;
};

}  // namespace

TEST(ThreadMgrPool, PublishedDefaults) {
    TIdThreadMgrPool Pool(nullptr);
    EXPECT_EQ(Pool.PoolSize(), 64);
    EXPECT_EQ(Pool.MinPoolSize(), 0);
    EXPECT_EQ(Pool.ThreadIdleTime(), 30000);
    EXPECT_EQ(Pool.ParkedThreadCount(), 0);
}

// One after another, the connections share one thread, and each finds it as a new one
// would be: nothing attached, not stopped, no failure; OnDisconnect for every one.
TEST_F(ThreadMgrPoolTest, ParkedThreadServesTheNextConnectionFreshly) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Serve("call " + std::to_string(i))) << i;
        ASSERT_TRUE(WaitUntil([&] { return Pool->ParkedThreadCount() == 1; })) << i;
    }
    EXPECT_EQ(Counts->Made, 1);
    EXPECT_EQ(Counts->Destroyed, 0);
    EXPECT_EQ(Disconnects, 4);
    EXPECT_EQ(AttachedGone, 4) << "what a connection attached goes when it ends";
    EXPECT_EQ(Pool->ActiveThreadCount(), 0);
    EXPECT_EQ(Server->PeerThreads().Count(), 0);
    for (const TSeen& S : SeenSnapshot()) {
        EXPECT_EQ(S.Thread, SeenSnapshot()[0].Thread);
        EXPECT_FALSE(S.HadAttached);
        EXPECT_FALSE(S.StopRequested);
        EXPECT_EQ(S.Failure, "");
    }
}

// A connection that fails ends its thread (the failure stays with it); the next
// connection gets a new thread that knows nothing of it.
TEST_F(ThreadMgrPoolTest, ThreadWhoseConnectionFailedIsNotReused) {
    ASSERT_TRUE(Serve("fail"));
    ASSERT_TRUE(WaitUntil([&] { return Counts->Destroyed == 1; }));
    EXPECT_EQ(Pool->ParkedThreadCount(), 0);
    ASSERT_TRUE(Serve("after"));
    EXPECT_EQ(Counts->Made, 2);
    std::vector<TSeen> S = SeenSnapshot();
    ASSERT_EQ(S.size(), 2u);
    EXPECT_EQ(S[1].Failure, "");
    // The client sees its connection close before the thread has reported the end.
    EXPECT_TRUE(WaitUntil([&] { return Disconnects == 2; }));
}

// More connections at once than the pool keeps: threads are made on demand, and when the
// connections end only PoolSize of them stay parked.
TEST_F(ThreadMgrPoolTest, ThreadsBeyondPoolSizeAreMadeOnDemandAndEndAfterwards) {
    Pool->SetPoolSize(2);
    std::vector<std::thread> Callers;
    for (int i = 0; i < 5; ++i) Callers.emplace_back([&] { EXPECT_TRUE(Serve("hold")); });
    ASSERT_TRUE(WaitUntil([&] { return Holding == 5; }));
    EXPECT_EQ(Counts->Made, 5);
    LetGo = true;
    for (auto& T : Callers) T.join();
    ASSERT_TRUE(WaitUntil([&] { return Counts->Destroyed == 3; }));
    EXPECT_EQ(Pool->ParkedThreadCount(), 2);
    EXPECT_EQ(Server->LivePeerThreadCount(), 0);
}

// Parked threads beyond the minimum end after the idle time; the minimum stays.
TEST_F(ThreadMgrPoolTest, IdleThreadsEndAfterIdleTimeDownToTheMinimum) {
    Pool->SetThreadIdleTime(200);
    Pool->SetMinPoolSize(1);
    std::vector<std::thread> Callers;
    for (int i = 0; i < 3; ++i) Callers.emplace_back([&] { EXPECT_TRUE(Serve("hold")); });
    ASSERT_TRUE(WaitUntil([&] { return Holding == 3; }));
    LetGo = true;
    for (auto& T : Callers) T.join();
    auto Parked = TClock::now();
    ASSERT_TRUE(WaitUntil([&] { return Counts->Destroyed == 2; }));
    EXPECT_GE(TClock::now() - Parked, 150ms) << "not before the idle time";
    EXPECT_EQ(Pool->ParkedThreadCount(), 1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Pool->ParkedThreadCount(), 1);
    EXPECT_EQ(Counts->Destroyed, 2);
    ASSERT_TRUE(Serve("still served"));
    EXPECT_EQ(Counts->Made, 3) << "by the thread kept";
}

// A new thread kind (the server sets it at every activation) is not served by threads
// made from the old one; the manager's end waits for every parked thread.
TEST_F(ThreadMgrPoolTest, ThreadKindChangeAndDestructionEndParkedThreads) {
    ASSERT_TRUE(Serve("one"));
    ASSERT_TRUE(WaitUntil([&] { return Pool->ParkedThreadCount() == 1; }));
    Server->SetActive(false);
    Server->SetActive(true);
    Port = Bind->Port();
    ASSERT_TRUE(Serve("two"));
    ASSERT_TRUE(WaitUntil([&] { return Counts->Destroyed == 1 && Pool->ParkedThreadCount() == 1; }));
    EXPECT_EQ(Counts->Made, 2);

    Server.reset();
    EXPECT_EQ(Counts->Destroyed, 1);
    Pool.reset();
    EXPECT_EQ(Counts->Destroyed, 2) << "the parked thread ended with its manager";
}
