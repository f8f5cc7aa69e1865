/*
 * Checks WaitWithWake, a select-style wait that a TIdWakeChannel can end early, against connected
 * socket pairs. The wait rewrites the caller's read and write lists to hold just the ready
 * descriptors and returns how many there are, while a wake is reported apart from them through the
 * Woken flag. A wake sent before a wait is kept for it, and the wait that reports it also uses it
 * up. Lists therefore have to be filled again before each further wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Elapsed.h"
#include "StackFixture.h"
#include "stack/IdWakeChannel.h"

using namespace std::chrono_literals;

using WakeChannelTest = StackTest;

TEST_F(WakeChannelTest, AWakeFromAnotherThreadEndsAWaitAndLeavesTheSocketAlone) {
    TConnectedPair Pair;
    TIdWakeChannel Wake;
    // The lambda keeps its list and flag to itself and returns them by value with the time it came
    // back, so the main thread never reads anything the waiter may still be writing.
    auto Waiter = std::async(std::launch::async, [&] {
        TIdSocketList Read{Pair.Server.Descriptor()};
        bool Woken = false;
        const int Ready = WaitWithWake(&Read, nullptr, Wake, WaitForever, Woken);
        return std::make_tuple(Ready, Woken, Read, TClock::now());
    });
    // The pause gives the other thread time to enter the wait; the zero-length wait_for then shows
    // that it has not returned on its own.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Waiter.wait_for(0ms), std::future_status::timeout);
    const auto Woke = TClock::now();
    Wake.Wake();
    ASSERT_EQ(Waiter.wait_for(5s), std::future_status::ready);
    const auto [Ready, Woken, Read, Returned] = Waiter.get();
    EXPECT_EQ(Ready, 0);
    EXPECT_TRUE(Woken);
    EXPECT_TRUE(Read.empty());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Returned - Woke).count(), 1000);

    // The connection goes on as before.
    ASSERT_EQ(Pair.Client.SendData("x", 1), 1);
    TIdSocketList Again{Pair.Server.Descriptor()};
    // Starts as true so that the check below passes only if the wait itself writes false.
    bool WokenAgain = true;
    EXPECT_EQ(WaitWithWake(&Again, nullptr, Wake, 5000, WokenAgain), 1);
    EXPECT_FALSE(WokenAgain);
    EXPECT_EQ(Again, TIdSocketList{Pair.Server.Descriptor()});
}

TEST_F(WakeChannelTest, WakesDoNotCountAndAreTakenByTheWaitTheyEnd) {
    TConnectedPair Pair;
    TIdWakeChannel Wake;
    // Five wakes with no wait in progress have to merge into one: the first wait returns at once,
    // and the second must find nothing.
    for (int i = 0; i < 5; ++i) Wake.Wake();
    TIdSocketList Read{Pair.Server.Descriptor()};
    bool Woken = false;
    auto Start = TClock::now();
    EXPECT_EQ(WaitWithWake(&Read, nullptr, Wake, 5000, Woken), 0);
    EXPECT_TRUE(Woken);
    EXPECT_LT(MsSince(Start), 1000);

    // Nothing is left over for the next wait, which lasts its time out.
    Read = {Pair.Server.Descriptor()};
    Start = TClock::now();
    EXPECT_EQ(WaitWithWake(&Read, nullptr, Wake, 200, Woken), 0);
    EXPECT_FALSE(Woken);
    // The bound is 10 ms under the 200 ms time out, which leaves room for coarse timers but still
    // catches a wait ended early by a leftover wake.
    EXPECT_GE(MsSince(Start), 190);
    EXPECT_FALSE(Wake.Drain());
}

TEST_F(WakeChannelTest, ReadyDescriptorsAreToldAndTheChannelNeverIs) {
    TConnectedPair First;
    TConnectedPair Second;
    TIdWakeChannel Wake;
    ASSERT_EQ(Second.Client.SendData("x", 1), 1);
    Wake.Wake();
    // First has received nothing, so only its write side is ready; Second holds one unread byte.
    // That gives one read entry and one write entry, so the result is 2, and 3 would mean the
    // channel had been counted as well.
    TIdSocketList Read{First.Server.Descriptor(), Second.Server.Descriptor()};
    TIdSocketList Write{First.Server.Descriptor()};
    bool Woken = false;
    // Ready sockets and a wake at once: both are told.
    EXPECT_EQ(WaitWithWake(&Read, &Write, Wake, 5000, Woken), 2);
    EXPECT_TRUE(Woken);
    EXPECT_EQ(Read, TIdSocketList{Second.Server.Descriptor()});
    EXPECT_EQ(Write, TIdSocketList{First.Server.Descriptor()});
    // Only a write list: the wait still takes the wake.
    Wake.Wake();
    TIdSocketList OnlyWrite{First.Server.Descriptor()};
    EXPECT_EQ(WaitWithWake(nullptr, &OnlyWrite, Wake, 5000, Woken), 1);
    EXPECT_TRUE(Woken);
}

#ifdef _WIN32
// There the channel is a socket on loopback that any local program can send to.
TEST_F(WakeChannelTest, ADatagramFromAnyoneElseEndsNothing) {
    TIdWakeChannel Wake;
    int Family = 0, Port = 0;
    std::string IP;
    // Reads back the port the channel was given, so that a datagram can be aimed at it from a
    // socket that is not the channel's own.
    TheStack->LocalAddressOf(Wake.Descriptor(), Family, IP, Port);
    const int Other = TheStack->NewSocket(Id_SOCK_DGRAM, 0);
    ASSERT_EQ(TheStack->SendDatagram(Other, "x", 1, 0, "127.0.0.1", Port), 1);
    TConnectedPair Pair;
    TIdSocketList Read{Pair.Server.Descriptor()};
    bool Woken = true;
    const auto Start = TClock::now();
    // The stray datagram makes the channel readable, yet the wait has to go on for the rest of its
    // 300 ms instead of returning early with nothing to tell.
    EXPECT_EQ(WaitWithWake(&Read, nullptr, Wake, 300, Woken), 0);
    EXPECT_FALSE(Woken);
    EXPECT_GE(MsSince(Start), 290);
    TheStack->CloseDescriptor(Other);
}
#endif

TEST_F(WakeChannelTest, TheChannelTakesOnePlaceOfTheReadList) {
    TIdWakeChannel Wake;
    std::vector<int> Sockets;
    for (int i = 0; i < Id_SelectSetSize; ++i) {
        Sockets.push_back(TheStack->NewSocket(Id_SOCK_DGRAM, 0));
        TheStack->CheckSocketResult(TheStack->BindSocket(Sockets.back(), Id_PF_INET, "127.0.0.1", 0));
    }
    TIdSocketList Full(Sockets.begin(), Sockets.end());
    bool Woken = false;
    // The list alone has Id_SelectSetSize entries, and the channel would be one more. The
    // exception has to come before any waiting: no wake is pending and the sockets are idle, so
    // WaitForever would not return.
    EXPECT_THROW(WaitWithWake(&Full, nullptr, Wake, WaitForever, Woken), EIdStackSetSizeExceeded);
    // One socket fewer leaves just enough room for the channel. The result is 0 because no socket
    // received anything, and the wake shows that the channel was watched.
    TIdSocketList Fits(Sockets.begin(), Sockets.end() - 1);
    Wake.Wake();
    EXPECT_EQ(WaitWithWake(&Fits, nullptr, Wake, 5000, Woken), 0);
    EXPECT_TRUE(Woken);
    for (int D : Sockets) TheStack->CloseDescriptor(D);
}
