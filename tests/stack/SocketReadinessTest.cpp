// Readiness and receive results the stack promises alike on every platform: checked
// against the POSIX binding here and against Windows Sockets in the Windows program.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "StackFixture.h"

using SocketReadinessTest = StackTest;

TEST_F(SocketReadinessTest, NeverConnectedSocketsAreReadyForNothing) {
    // Such sockets hang up at once in the system's eyes; a wait over them must still
    // last its whole time out, whichever list they are in.
    std::vector<int> Fresh;
    for (int i = 0; i < Id_SelectSetSize; ++i) Fresh.push_back(TheStack->NewSocket(Id_SOCK_STREAM, 0));
    TIdSocketList Read = Fresh;
    TIdSocketList Write(Fresh.begin(), Fresh.begin() + 2);
    const auto Start = TClock::now();
    EXPECT_EQ(TheStack->SelectSockets(&Read, &Write, nullptr, 200), 0);
    EXPECT_GE(MsSince(Start), 190);
    EXPECT_TRUE(Read.empty());
    EXPECT_TRUE(Write.empty());

    // Two of them around a connection with data waiting: only that one is told.
    TConnectedPair Pair;
    ASSERT_EQ(Pair.Client.SendData("x", 1), 1);
    TIdSocketList Mixed = {Fresh[0], Pair.Server.Descriptor(), Fresh[1]};
    EXPECT_EQ(TheStack->SelectSockets(&Mixed, nullptr, nullptr, 5000), 1);
    EXPECT_EQ(Mixed, TIdSocketList{Pair.Server.Descriptor()});
    for (int D : Fresh) TheStack->CloseDescriptor(D);
}

TEST_F(SocketReadinessTest, EndedConnectionsStillReadAsReady) {
    struct {
        const char* Name;
        bool PeerCloses;
        bool OwnShutdownBoth;
    } const Cases[] = {
        {"peer closed", true, false},
        {"peer closed and own side shut both ways", true, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TConnectedPair Pair;
        if (Case.PeerCloses) Pair.Client.CloseSocketHandle();
        if (Case.OwnShutdownBoth) TheStack->ShutdownSocket(Pair.Server.Descriptor(), Id_SD_Both);
        TIdSocketList Read = {Pair.Server.Descriptor()};
        EXPECT_EQ(TheStack->SelectSockets(&Read, nullptr, nullptr, 5000), 1);
        EXPECT_TRUE(Pair.Server.WaitReadable(5000));
    }
}

TEST_F(SocketReadinessTest, ReceiveAfterOwnReceiveShutdownFailsWith10058) {
    struct {
        const char* Name;
        int Direction;
        bool PeerCloses;
    } const Cases[] = {
        {"receive shut", Id_SD_Recv, false},
        {"both shut", Id_SD_Both, false},
        {"receive shut after the peer closed", Id_SD_Recv, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TConnectedPair Pair;
        if (Case.PeerCloses) Pair.Client.CloseSocketHandle();
        ASSERT_EQ(TheStack->ShutdownSocket(Pair.Server.Descriptor(), Case.Direction), 0);
        char Byte;
        EXPECT_EQ(Pair.Server.ReceiveData(&Byte, 1), -1);
        EXPECT_EQ(TheStack->LastSocketError(), Id_WSAESHUTDOWN);
    }
    // A send shutdown leaves receiving alone: the peer's close is still an orderly 0.
    TConnectedPair Pair;
    ASSERT_EQ(TheStack->ShutdownSocket(Pair.Server.Descriptor(), Id_SD_Send), 0);
    Pair.Client.CloseSocketHandle();
    char Byte;
    EXPECT_EQ(Pair.Server.ReceiveData(&Byte, 1), 0);
}

TEST_F(SocketReadinessTest, WaitOnANeverConnectedSocketLastsItsTimeOut) {
    TIdSocketHandle Fresh;
    Fresh.OpenSocket();
    const auto Start = TClock::now();
    EXPECT_FALSE(Fresh.WaitReadable(300));
    EXPECT_GE(MsSince(Start), 290);
}

TEST_F(SocketReadinessTest, AcceptingOnlyClientsThatWaitNeverWaitsAndGivesNonBlockingSockets) {
    TIdSocketHandle Listener;
    Listen(Listener);
    TIdSocketHandle Client;
    Client.OpenSocket();
    Client.SetPeerAddress("127.0.0.1", Listener.Port());
    // Should the accept wait after all, this client arrives and ends it: the checks
    // below then fail instead of hanging.
    std::thread Late([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        (void)Client.ConnectToPeer();
    });
    TIdSocketHandle Accepted;
    const auto Start = TClock::now();
    EXPECT_FALSE(Accepted.AcceptWaitingConnection(Listener));
    EXPECT_LT(MsSince(Start), 2000);
    Late.join();
    TIdSocketList Waiting{Listener.Descriptor()};
    ASSERT_EQ(TheStack->SelectSockets(&Waiting, nullptr, nullptr, 5000), 1);
    ASSERT_TRUE(Accepted.AcceptWaitingConnection(Listener));
    EXPECT_EQ(Accepted.PeerPortNumber(), Client.Port());
    EXPECT_FALSE(Accepted.AcceptWaitingConnection(Listener));

    // The accepted socket itself does not wait: a bare receive with nothing there fails
    // at once (a blocking one would wait until the client's close below).
    std::thread Closer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Client.CloseSocketHandle();
    });
    char Byte;
    EXPECT_EQ(TheStack->ReceiveBytes(Accepted.Descriptor(), &Byte, 1, 0), -1);
    EXPECT_EQ(TheStack->LastSocketError(), Id_WSAEWOULDBLOCK);
    Closer.join();
}

TEST_F(SocketReadinessTest, AnAcceptWaitingForAClientEndsWhenItsListenerIsClosed) {
    TIdSocketHandle Listener;
    Listen(Listener);
    auto Accepting = std::async(std::launch::async, [&Listener] {
        TIdSocketHandle Accepted;
        try {
            Accepted.AcceptConnection(Listener);
        } catch (const EIdSocketError& E) {
            return E.ErrorNumber();
        }
        return 0;
    });
    ASSERT_EQ(Accepting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    Listener.CloseSocketHandle();
    ASSERT_EQ(Accepting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(Accepting.get(), Id_WSAENOTSOCK);
}
