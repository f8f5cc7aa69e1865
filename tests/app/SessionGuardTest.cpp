// The session guard against a softphone stand-in that accepts and never reads, on the
// first call after the guard has been idle for longer than its limit.
#include "app/SessionGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "platform/MainThread.h"
#include "stack/IdSocketHandle.h"
#include "telnet/IdTelnet.h"

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds SendLimit{300};
// Longer than the limit, so that whatever the guard watched last has long run out.
constexpr auto QuietSpell = 3 * SendLimit;
// A bound reached only by a guard that never looked: generous for sanitizers and Wine.
constexpr long long HangMs = 8000;

/// A Telnet client, its guard and a listener whose accepted session is never read.
class SessionGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client comes first: as the first component it brings the socket stack.
        FClient = std::make_unique<TIdTelnet>(nullptr);
        FClient->OnDataAvailable = [](const std::string&) {};
        FListener = std::make_unique<TIdSocketHandle>();
        FListener->OpenSocket();
        FListener->SetIP("127.0.0.1");
        FListener->SetPort(0);
        FListener->BindLocal();
        FListener->StartListening(4);
        FClient->SetHost("127.0.0.1");
        FClient->SetPort(FListener->Port());
        FGuard = std::make_unique<TSessionGuard>(*FClient, SendLimit);
    }

    void TearDown() override {
        FGuard.reset();
        FAccepted.reset();
        FListener.reset();
        FClient.reset();
    }

    /// Opens a session through the guard; the stand-in accepts it and reads nothing.
    uint64_t OpenUnread() {
        const uint64_t Session = FGuard->Open();
        FAccepted = std::make_unique<TIdSocketHandle>();
        FAccepted->AcceptConnection(*FListener);
        return Session;
    }

    /// Keeps the reader's hand-overs moving until the client has let the session go.
    bool PumpUntilClosed(long long AWithinMs) {
        const auto Start = TClock::now();
        while (FClient->SocketHandle()->SocketOpen() || FClient->ReaderThread() != nullptr) {
            if (MsSince(Start) > AWithinMs) return false;
            CheckSynchronize(10);
        }
        return true;
    }

    std::unique_ptr<TIdTelnet> FClient;
    std::unique_ptr<TIdSocketHandle> FListener;
    std::unique_ptr<TIdSocketHandle> FAccepted;
    std::unique_ptr<TSessionGuard> FGuard;
};

}  // namespace

TEST_F(SessionGuardTest, LineThatCannotLeaveEndsWithinTheSendLimitAfterAQuietSpell) {
    // Armed while the guard's thread sleeps with nothing to watch: the write still ends.
    std::this_thread::sleep_for(QuietSpell);
    const uint64_t Session = OpenUnread();
    ASSERT_NE(Session, 0U);
    // Far more than the socket buffers hold: the write blocks until the guard closes.
    const std::string Line(32 * 1024 * 1024, 'x');
    // Should the guard never look, this ends the write, and the test fails on the time.
    std::mutex DoneLock;
    std::condition_variable DoneSignal;
    bool Done = false;
    std::thread Watchdog([&] {
        std::unique_lock Guard(DoneLock);
        if (!DoneSignal.wait_for(Guard, std::chrono::milliseconds(HangMs), [&] { return Done; }))
            FClient->SocketHandle()->CloseSocketHandle();
    });
    FGuard->Sending(Session);
    const auto Start = TClock::now();
    EXPECT_THROW(FClient->WriteSessionLine(Session, Line), EIdException);
    const long long Took = MsSince(Start);
    FGuard->Sent(Session);
    {
        std::scoped_lock Guard(DoneLock);
        Done = true;
    }
    DoneSignal.notify_all();
    Watchdog.join();
    EXPECT_GE(Took, SendLimit.count() - 20);
    EXPECT_LT(Took, HangMs);
    EXPECT_EQ(FGuard->TakeCutShort(Session), "Softphone took no command line for 300 ms: session closed");
    EXPECT_EQ(FGuard->TakeCutShort(Session), "");
    EXPECT_TRUE(PumpUntilClosed(HangMs));
}

TEST_F(SessionGuardTest, CloseEndsOnlyTheSessionItNames) {
    const uint64_t Session = OpenUnread();
    ASSERT_NE(Session, 0U);
    for (const char* Line : {"HookOn", "SetNumber 1", "HookOff", "exit"}) {
        FGuard->Sending(Session);
        FClient->WriteSessionLine(Session, Line);
        FGuard->Sent(Session);
    }
    FClient->StartReading();
    EXPECT_FALSE(FGuard->Close(Session + 1));
    EXPECT_TRUE(FClient->SocketHandle()->SocketOpen());
    EXPECT_TRUE(FGuard->Close(Session));
    EXPECT_TRUE(PumpUntilClosed(HangMs));
    EXPECT_EQ(FGuard->TakeCutShort(Session), "");
    // Once ended, it is not closed again; the next call opens a session of its own,
    // which an old call's close leaves alone.
    EXPECT_FALSE(FGuard->Close(Session));
    const uint64_t Next = OpenUnread();
    EXPECT_GT(Next, Session);
    EXPECT_FALSE(FGuard->Close(Session));
    EXPECT_TRUE(FClient->SocketHandle()->SocketOpen());
}
