// Ending a call on a socket handle from another thread, on every platform: the close
// wakes the call, which fails as after a shutdown, and the peer learns of the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "StackFixture.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

long long MsBetween(TClock::time_point AFrom, TClock::time_point ATo) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

/// Sends into AHandle until sends have to wait (the peer reads nothing): until two
/// sends in a row find no room within a short send time out, which is then lifted.
/// The system may find room again for a while after one such wait.
void FillUntilASendWaits(TIdSocketHandle& AHandle) {
    const int32_t Short = 100;
    AHandle.SetOption(Id_SOL_SOCKET, Id_SO_SNDTIMEO, &Short, sizeof(Short));
    const std::string Block(4096, 'x');
    int TimedOut = 0;
    for (int i = 0; i < 100000 && TimedOut < 2; ++i) {
        if (AHandle.SendData(Block.data(), static_cast<int>(Block.size())) != -1) {
            TimedOut = 0;
            continue;
        }
        ASSERT_EQ(TheStack->LastSocketError(), Id_WSAETIMEDOUT);
        ++TimedOut;
    }
    ASSERT_EQ(TimedOut, 2);
    const int32_t None = 0;
    AHandle.SetOption(Id_SOL_SOCKET, Id_SO_SNDTIMEO, &None, sizeof(None));
}

}  // namespace

using SocketCancelTest = StackTest;

TEST_F(SocketCancelTest, ASendThatCannotHandOverAByteFailsAtItsTimeOut) {
    TConnectedPair Pair;
    FillUntilASendWaits(Pair.Client);
    const int32_t Limit = 300;
    Pair.Client.SetOption(Id_SOL_SOCKET, Id_SO_SNDTIMEO, &Limit, sizeof(Limit));
    // The system may still find room for a few more blocks; the send that fails is one
    // that waited the whole time out.
    const std::string Block(4096, 'x');
    long long Waited = 0;
    int Result = 0;
    for (int i = 0; i < 1000 && Result != -1; ++i) {
        const auto Start = TClock::now();
        Result = Pair.Client.SendData(Block.data(), static_cast<int>(Block.size()));
        Waited = MsBetween(Start, TClock::now());
    }
    ASSERT_EQ(Result, -1);
    EXPECT_EQ(TheStack->LastSocketError(), Id_WSAETIMEDOUT);
    EXPECT_GE(Waited, 290);
    // Once the peer reads, sending goes on.
    auto Reader = std::async(std::launch::async, [&] {
        char Buffer[65536];
        while (Pair.Server.ReceiveData(Buffer, sizeof(Buffer)) > 0) {
        }
    });
    EXPECT_GT(Pair.Client.SendData(Block.data(), static_cast<int>(Block.size())), 0);
    Pair.Client.CloseSocketHandle();
    Reader.get();
}

TEST_F(SocketCancelTest, CloseFromAnotherThreadEndsAWaitingSendAndThePeerSeesTheEnd) {
    TConnectedPair Pair;
    FillUntilASendWaits(Pair.Client);
    std::atomic<bool> Sending{false};
    auto Sender = std::async(std::launch::async, [&] {
        // Sends until one has to wait; a close while it waits ends it.
        const std::string Block(4096, 'x');
        Sending = true;
        int Result = 0;
        while (Result != -1) Result = Pair.Client.SendData(Block.data(), static_cast<int>(Block.size()));
        return TheStack->LastSocketError();
    });
    while (!Sending) std::this_thread::yield();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(Sender.wait_for(0ms), std::future_status::timeout);
    const auto Closed = TClock::now();
    Pair.Client.CloseSocketHandle();
    ASSERT_EQ(Sender.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(Sender.get(), Id_WSAESHUTDOWN);
    EXPECT_LT(MsBetween(Closed, TClock::now()), 1000);
    // The peer reads what had arrived, then the end (or the reset of it).
    char Buffer[65536];
    int Result;
    do {
        Result = Pair.Server.ReceiveData(Buffer, sizeof(Buffer));
    } while (Result > 0);
    EXPECT_TRUE(Result == 0 || TheStack->LastSocketError() == Id_WSAECONNRESET) << TheStack->LastSocketError();
}

TEST_F(SocketCancelTest, CloseFromAnotherThreadEndsAWaitingReceiveAndAWait) {
    struct {
        const char* Name;
        bool Receive;
    } const Cases[] = {{"receive", true}, {"readable wait", false}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TConnectedPair Pair;
        auto Waiter = std::async(std::launch::async, [&] {
            char Byte;
            if (!Case.Receive) return std::make_pair(Pair.Server.WaitReadable(WaitForever) ? 1 : 0, 0);
            const int Result = Pair.Server.ReceiveData(&Byte, 1);
            return std::make_pair(Result, TheStack->LastSocketError());
        });
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(Waiter.wait_for(0ms), std::future_status::timeout);
        Pair.Server.CloseSocketHandle();
        ASSERT_EQ(Waiter.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(Waiter.get(), Case.Receive ? std::make_pair(-1, Id_WSAESHUTDOWN) : std::make_pair(0, 0));
        // The peer learns of the end at once.
        EXPECT_TRUE(Pair.Client.WaitReadable(5000));
        char Byte;
        EXPECT_EQ(Pair.Client.ReceiveData(&Byte, 1), 0);
    }
}

TEST_F(SocketCancelTest, DestroyingAHandleThatACallWaitsOnWaitsForTheCallToLeave) {
    TIdSocketHandle Listener;
    Listen(Listener);
    struct {
        const char* Name;
        bool Receive;
    } const Cases[] = {{"readable wait", false}, {"receive", true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Handle = std::make_unique<TIdSocketHandle>();
        Handle->OpenSocket();
        Handle->SetPeerAddress("127.0.0.1", Listener.Port());
        ASSERT_EQ(Handle->ConnectToPeer(), 0);
        TIdSocketHandle Accepted;
        Accepted.AcceptConnection(Listener);
        TIdSocketHandle* Waited = Handle.get();
        auto Waiter = std::async(std::launch::async, [&Case, Waited] {
            char Byte;
            // The call leaves the handle on its way out of here; the handle may be gone
            // as soon as it has.
            return Case.Receive ? Waited->ReceiveData(&Byte, 1) : (Waited->WaitReadable(WaitForever) ? 1 : 0);
        });
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(Waiter.wait_for(0ms), std::future_status::timeout);
        Handle.reset();
        ASSERT_EQ(Waiter.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(Waiter.get(), Case.Receive ? -1 : 0);
    }
}
