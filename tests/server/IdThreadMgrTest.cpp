// The thread managers, each held to what the base promises.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ProbeThread.h"
#include "server/IdThreadMgrDefault.h"
#include "server/IdThreadMgrPool.h"

namespace {

using namespace std::chrono_literals;

/// The concrete thread managers; what the base promises holds for each.
enum class TMgrKind { Default, Pool };

std::unique_ptr<TIdThreadMgr> MakeMgr(TMgrKind AKind) {
    if (AKind == TMgrKind::Pool) return std::make_unique<TIdThreadMgrPool>(nullptr);
    return std::make_unique<TIdThreadMgrDefault>(nullptr);
}

class IdThreadMgrKind : public ::testing::TestWithParam<TMgrKind> {};

std::string MgrKindName(const ::testing::TestParamInfo<TMgrKind>& AInfo) {
    return AInfo.param == TMgrKind::Default ? "Default" : "Pool";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Mgr, IdThreadMgrKind, ::testing::Values(TMgrKind::Default, TMgrKind::Pool),
                         MgrKindName);

TEST_P(IdThreadMgrKind, CreateNewThreadWithoutKindRaises) {
    std::unique_ptr<TIdThreadMgr> Owned = MakeMgr(GetParam());
    TIdThreadMgr& Mgr = *Owned;
    try {
        Mgr.ObtainThread();
        FAIL() << "no exception";
    } catch (const EIdThreadClassNotSpecified& E) {
        EXPECT_EQ(E.Message(), "Thread Class Not Specified.");
    }
    EXPECT_EQ(Mgr.ActiveThreadCount(), 0);
    EXPECT_THROW(Mgr.CreateNewThread(), EIdThreadMgrError);
}

TEST_P(IdThreadMgrKind, ObtainListsNewThreadsAndReleaseDisposes) {
    auto LogA = std::make_shared<TProbeLog>();
    auto LogB = std::make_shared<TProbeLog>();
    std::unique_ptr<TIdThreadMgr> Owned = MakeMgr(GetParam());
    TIdThreadMgr& Mgr = *Owned;
    std::shared_ptr<TProbeLog> Next = LogA;
    Mgr.SetThreadKind([&](bool ACreateSuspended) -> std::unique_ptr<TIdThread> {
        return std::make_unique<TProbeThread>(Next, TFailAt::Nowhere, ACreateSuspended);
    });

    TIdThread* A = Mgr.ObtainThread();
    Next = LogB;
    TIdThread* B = Mgr.ObtainThread();
    ASSERT_NE(A, B);
    EXPECT_TRUE(A->IsStopped()) << "handed out suspended";
    EXPECT_EQ(Mgr.ActiveThreadCount(), 2);

    // Released from another thread: terminated, waited for and destroyed at once.
    A->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LogA->Steps > 0; }));
    Mgr.ReleaseThread(A);
    EXPECT_TRUE(LogA->Destroyed);
    EXPECT_EQ(LogA->After, 1);
    ASSERT_EQ(Mgr.ActiveThreadCount(), 1);
    EXPECT_EQ(Mgr.ActiveThreads()[0], B);

    // A thread the manager never listed is still disposed of.
    auto LogC = std::make_shared<TProbeLog>();
    Mgr.ReleaseThread(new TProbeThread(LogC));
    EXPECT_TRUE(LogC->Destroyed);
    EXPECT_EQ(Mgr.ActiveThreadCount(), 1);

    Mgr.ReleaseThread(B);
    EXPECT_TRUE(LogB->Destroyed);
    EXPECT_EQ(Mgr.ActiveThreadCount(), 0);
}

// The way the server's peer threads end: each releases itself from its own AfterRunLoop.
// The default manager's thread is then destroyed right after its body; the pool's parks
// and is destroyed with the pool.
TEST_P(IdThreadMgrKind, ThreadReleasingItselfIsDestroyedAfterItsBodyOrWithThePool) {
    struct TSelfReleasing : TIdThread {
        TSelfReleasing(TIdThreadMgr* AMgr, std::shared_ptr<TProbeLog> ALog, std::atomic<bool>* AReturned)
            : FMgr(AMgr), FLog(std::move(ALog)), FReturned(AReturned) {}
        ~TSelfReleasing() override { FLog->Destroyed = true; }
        void RunStep() override { StopThread(); }
        void AfterRunLoop() override {
            FMgr->ReleaseThread(this);
            *FReturned = true;  // returned at once, the object still alive
            ++FLog->After;
        }
        TIdThreadMgr* FMgr;
        std::shared_ptr<TProbeLog> FLog;
        std::atomic<bool>* FReturned;
    };
    std::unique_ptr<TIdThreadMgr> Owned = MakeMgr(GetParam());
    TIdThreadMgr& Mgr = *Owned;
    auto Log = std::make_shared<TProbeLog>();
    std::atomic<bool> Returned{false};
    Mgr.SetThreadKind([&](bool) -> std::unique_ptr<TIdThread> {
        return std::make_unique<TSelfReleasing>(&Mgr, Log, &Returned);
    });
    TIdThread* Thread = Mgr.ObtainThread();
    Thread->StartThread();
    if (auto* Pool = dynamic_cast<TIdThreadMgrPool*>(&Mgr)) {
        ASSERT_TRUE(WaitUntil([&] { return Pool->ParkedThreadCount() == 1; }));
        EXPECT_FALSE(Log->Destroyed);
        EXPECT_EQ(Mgr.ObtainThread(), Thread) << "the parked thread is handed out again";
        Thread->StartThread();
        ASSERT_TRUE(WaitUntil([&] { return Log->After == 2 && Pool->ParkedThreadCount() == 1; }));
        Owned.reset();
    }
    ASSERT_TRUE(WaitUntil([&] { return Log->Destroyed.load(); }));
    EXPECT_TRUE(Returned);
    EXPECT_EQ(Log->After, GetParam() == TMgrKind::Pool ? 3 : 1);
    if (Owned) {
        EXPECT_EQ(Mgr.ActiveThreadCount(), 0);
    }
}

// A manager destroyed while its threads run neither waits for nor stops them. Threads
// that release themselves while it goes, or afterwards, never reach it: each destroys
// itself when its body ends (or, parked in the pool before it closed, goes with it).
TEST_P(IdThreadMgrKind, DestroyedWhileItsThreadsRunLeavesThemToEndByThemselves) {
    struct TReleasingAtEnd : TIdThread {
        TReleasingAtEnd(const std::atomic<bool>* AStop, std::atomic<int>* ADestroyed)
            : FStop(AStop), FDestroyed(ADestroyed) {}
        ~TReleasingAtEnd() override { ++*FDestroyed; }
        void BeforeRunLoop() override { FBegan = true; }
        void RunStep() override {
            if (FStop->load())
                StopThread();
            else
                std::this_thread::sleep_for(1ms);
        }
        // Once per pass that began, as the server's peer threads release themselves.
        void AfterRunLoop() override {
            if (std::exchange(FBegan, false)) TIdThreadMgr::ReleaseCallingThread(*this);
        }
        const std::atomic<bool>* FStop;
        std::atomic<int>* FDestroyed;
        bool FBegan = false;
    };
    constexpr int Count = 8;
    std::atomic<bool> StopNow{false};
    std::atomic<bool> StopLater{false};
    std::atomic<int> Destroyed{0};
    int Made = 0;
    std::unique_ptr<TIdThreadMgr> Mgr = MakeMgr(GetParam());
    Mgr->SetThreadKind([&](bool) -> std::unique_ptr<TIdThread> {
        return std::make_unique<TReleasingAtEnd>(Made++ < Count ? &StopNow : &StopLater, &Destroyed);
    });
    for (int i = 0; i < 2 * Count; ++i) Mgr->ObtainThread()->StartThread();

    StopNow = true;  // the first half releases itself while the manager goes
    auto Destruction = std::async(std::launch::async, [&] { Mgr.reset(); });
    const bool Returned = Destruction.wait_for(5s) == std::future_status::ready;
    if (Returned) {
        EXPECT_LE(Destroyed, Count) << "the threads still at work are not destroyed";
    }
    StopLater = true;
    Destruction.get();
    EXPECT_TRUE(Returned) << "the manager's end waited for threads at work";
    EXPECT_TRUE(WaitUntil([&] { return Destroyed == 2 * Count; }));
}
