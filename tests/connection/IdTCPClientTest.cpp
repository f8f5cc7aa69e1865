// IdTCPClientTest.cpp - opening TCP client connections directly, on real sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"
#include "platform/Exception.h"

namespace {

// Asks the system for the socket's actual option, not the client's own setting. The client must be
// connected, and value starts at 0, so a failed query reads as false.
bool NoDelayOf(TIdTCPClient& AClient) {
    int value = 0;
    socklen_t len = sizeof(value);
    ::getsockopt(AClient.SocketHandle()->Descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
    return value != 0;
}

}  // namespace

TEST(TCPClient, SecondOpenFailsAndTheFirstConnectionKeepsWorking) {
    TEchoServer echo;
    auto client = ConnectedClient(echo.Port());
    try {
        client->OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdAlreadyConnected& e) {
        EXPECT_STREQ(e.what(), "Already connected.");
    }
    // The refused second open must not have touched the socket, which a full round trip shows.
    client->WriteLine("still here");
    EXPECT_EQ(client->ReadLine(), "still here");
}

// Expected lists the events in order: status events as number, colon and text, and the connected
// event as the bare word.
struct StatusCase {
    const char* Name;
    std::string Host;
    std::vector<std::string> Expected;
};

class OpenStatusCases : public ::testing::TestWithParam<StatusCase> {};

TEST_P(OpenStatusCases, ReportsEachStage) {
    const StatusCase& c = GetParam();
    TEchoServer echo;
    TIdTCPClient client(nullptr);
    // Both handlers write into one list, so the order between status reports and OnConnected is
    // checked too. They are attached before the open because the events come from inside it.
    std::vector<std::string> events;
    client.OnStatus = [&](TComponent* ASender, TIdStatus AStatus, const std::string& AText) {
        EXPECT_EQ(ASender, &client);
        events.push_back(std::to_string(AStatus) + ":" + AText);
    };
    client.OnConnected = [&](TComponent* ASender) {
        EXPECT_EQ(ASender, &client);
        events.push_back("connected");
    };
    client.SetHost(c.Host);
    client.SetPort(echo.Port());
    client.OpenConnection();
    EXPECT_EQ(events, c.Expected);
    EXPECT_EQ(client.SocketHandle()->PeerAddress(), "127.0.0.1");
    EXPECT_EQ(client.SocketHandle()->PeerPortNumber(), echo.Port());
}

// A host name adds the resolving stage and is reported as it was spelled, while a dotted address
// starts at stage 1. Both end up at the same address.
INSTANTIATE_TEST_SUITE_P(
    Hosts, OpenStatusCases,
    ::testing::Values(
        StatusCase{
            "LocalhostAnyCase",
            "LocalHost",
            {"0:Resolving hostname LocalHost.", "1:Connecting to 127.0.0.1.", "2:Connected.", "connected"}},
        StatusCase{"DottedAddress", "127.0.0.1", {"1:Connecting to 127.0.0.1.", "2:Connected.", "connected"}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// An IPv6 address, however written, is connected to over an IPv6 socket without a
// lookup; a local address to bind to goes with it.
TEST(TCPClient, ConnectsToAnIPv6Address) {
    TIdTCPClient client(nullptr);
    TIdSocketHandle listener;
    try {
        listener.OpenSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
        listener.SetIP("::1");
        listener.SetPort(0);
        listener.BindLocal();
        listener.StartListening(4);
    } catch (const EIdException& E) {
        GTEST_SKIP() << "no IPv6 loopback here: " << E.Message();
    }
    struct {
        const char* Host;
        const char* BoundIP;
    } cases[] = {{"::1", ""}, {"[::1]", ""}, {"0:0::1", "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        std::vector<std::string> events;
        client.OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string& AText) {
            events.push_back(std::to_string(AStatus) + ":" + AText);
        };
        client.SetHost(c.Host);
        client.SetBoundIP(c.BoundIP);
        client.SetPort(listener.Port());
        client.OpenConnection();
        TIdSocketHandle server;
        server.AcceptConnection(listener);
        EXPECT_EQ(events, (std::vector<std::string>{"1:Connecting to ::1.", "2:Connected."}));
        EXPECT_EQ(client.SocketHandle()->PeerAddress(), "::1");
        EXPECT_EQ(client.SocketHandle()->IP(), "::1");
        EXPECT_EQ(server.PeerPortNumber(), client.SocketHandle()->Port());
        client.WriteLine("over six");
        ASSERT_TRUE(server.WaitReadable(5000));
        char buffer[16] = {};
        EXPECT_EQ(server.ReceiveData(buffer, sizeof(buffer)), 10);
        EXPECT_EQ(std::string(buffer), "over six\r\n");
        client.DropConnection();
    }
    // An IPv4 local address cannot carry an IPv6 connection: the open fails and leaves the
    // client closed.
    client.OnStatus = nullptr;
    client.SetHost("::1");
    client.SetBoundIP("127.0.0.1");
    EXPECT_THROW(client.OpenConnection(), EIdException);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

TEST(TCPClient, RefusedConnectLeavesTheClientClosedAndReusable) {
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(ClosedTcpPort());
    int disconnects = 0;
    client.OnDisconnected = [&](TComponent*) { ++disconnects; };
    try {
        client.OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
        // 10061 is the Winsock number for a refused connection, so a raw POSIX errno (ECONNREFUSED
        // is 111 on Linux) would fail here.
        EXPECT_EQ(e.ErrorNumber(), 10061);
        EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    }
    EXPECT_FALSE(client.IsConnected());
    // The failed attempt reports one disconnect, although no connection was ever established.
    EXPECT_EQ(disconnects, 1);

    TEchoServer echo;
    // The same object is used again, so the failure must not leave it marked as connected.
    client.SetPort(echo.Port());
    client.OpenConnection();
    client.WriteLine("again");
    EXPECT_EQ(client.ReadLine(), "again");
}

TEST(TCPClient, StatusHandlerFailureDropsTheConnection) {
    TEchoServer echo;
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(echo.Port());
    client.OnStatus = [](TComponent*, TIdStatus AStatus, const std::string&) {
        if (AStatus == lsOpening) {
            // The exception is thrown from inside OpenConnection. It has to reach the caller, and
            // the socket must be closed on the way out.
            throw EIdException("handler says no");
        }
    };
    EXPECT_THROW(client.OpenConnection(), EIdException);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

TEST(TCPClient, UnparsableBoundIPLeavesTheClientClosed) {
    TEchoServer echo;
    TIdTCPClient client(nullptr);
    client.SetBoundIP("notanaddress");
    client.SetHost("127.0.0.1");
    client.SetPort(echo.Port());
    // The text is not an address, so the open fails with a conversion error, not a socket error.
    // Once the bound IP is replaced, the same client can open.
    EXPECT_THROW(client.OpenConnection(), EConvertError);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    client.SetBoundIP("");
    EXPECT_NO_THROW(client.OpenConnection());
}

// The two flags are opposites: TCP_NODELAY set means that Nagle's algorithm is off. The default
// therefore reads as false here, and the switch has to be set before the connection is opened.
TEST(TCPClient, NagleSwitch) {
    TEchoServer echo;
    auto withNagle = ConnectedClient(echo.Port());
    EXPECT_FALSE(NoDelayOf(*withNagle));

    TIdTCPClient client(nullptr);
    EXPECT_TRUE(client.UseNagle());
    client.SetUseNagle(false);
    client.SetHost("127.0.0.1");
    client.SetPort(echo.Port());
    client.OpenConnection();
    EXPECT_TRUE(NoDelayOf(client));
}

TEST(TCPClient, BindsToTheBoundIP) {
    TEchoServer echo;
    TIdTCPClient client(nullptr);
    client.SetBoundIP("127.0.0.1");
    client.SetHost("127.0.0.1");
    client.SetPort(echo.Port());
    client.OpenConnection();
    EXPECT_EQ(client.SocketHandle()->IP(), "127.0.0.1");
    // No local port was asked for, so the system picks one and only its being nonzero can be
    // checked.
    EXPECT_NE(client.SocketHandle()->Port(), 0);
}

TEST(TCPClient, OpenAndReadAllReturnsEverythingAndCloses) {
    // The peer closes as soon as its handler returns, and that close is what ends the read.
    // OpenAndReadAll takes it as the normal end of the data and does not throw.
    TScriptedPeer peer([](int AFd) { SendAll(AFd, "xyz"); });
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    EXPECT_EQ(client.OpenAndReadAll(), "xyz");
    EXPECT_FALSE(client.IsConnected());
}

TEST(TCPClient, ReopensAfterAPeerClose) {
    TScriptedPeer peer([](int AFd) { SendAll(AFd, "bye\n"); }, 2);
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    for (int round = 0; round < 2; ++round) {
        client.OpenConnection();
        EXPECT_EQ(client.ReadLine(), "bye");
        // The line was already taken, so this read meets the peer's close and throws. It also
        // leaves the client disconnected, which is why the next round can open without calling
        // DropConnection.
        EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST(TCPClient, SocksInfoIsCopiedNotTakenOver) {
    TIdTCPClient client(nullptr);
    EXPECT_EQ(client.SocksInfo()->Version(), svNoSocks);
    EXPECT_EQ(client.SocksInfo()->Authentication(), saNoAuthentication);
    TSocksInfo info;
    info.SetVersion(svSocks5);
    info.SetAuthentication(saUsernamePassword);
    info.SetHost("proxy");
    info.SetPort(1080);
    info.SetUserID("u");
    info.SetPassword("p");
    client.SetSocksInfo(&info);
    // Changing the source after the call shows that the client kept its own copy: its host must
    // still be "proxy".
    info.SetHost("changed");
    EXPECT_NE(client.SocksInfo(), &info);
    EXPECT_EQ(client.SocksInfo()->Host(), "proxy");
    EXPECT_EQ(client.SocksInfo()->Port(), 1080);
    EXPECT_EQ(client.SocksInfo()->UserID(), "u");
    EXPECT_EQ(client.SocksInfo()->Password(), "p");
    EXPECT_EQ(client.SocksInfo()->Version(), svSocks5);
    EXPECT_EQ(client.SocksInfo()->Authentication(), saUsernamePassword);

    TStringList other;
    // Assigning from an unrelated class is refused with a conversion error.
    EXPECT_THROW(client.SocksInfo()->Assign(other), EConvertError);
}

// Two threads open one client at the same moment: exactly one gets the connection, the
// other is told it is taken, and the winner's connection is intact.
TEST(TCPClientRace, SimultaneousOpensLetExactlyOneThrough) {
    TEchoServer echo;
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(echo.Port());
    // A race shows only under some timings, so the attempt is repeated many times on one client.
    constexpr int Rounds = 300;
    for (int round = 0; round < Rounds; ++round) {
        // A spinning start line rather than std::latch: the 32-bit Windows run-time's
        // latch now and then misses its wake-up and leaves a thread waiting for ever.
        std::atomic<int> ready{0};
        std::atomic<int> opened{0};
        std::atomic<int> refused{0};
        std::atomic<int> other{0};
        auto attempt = [&] {
            // Each thread reports in and then spins until both have, so the two opens start as
            // close together as possible.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            try {
                client.OpenConnection();
                ++opened;
            } catch (const EIdAlreadyConnected& e) {
                // A refusal with any other text is not counted, so the check for one refusal below
                // would fail.
                if (std::string(e.what()) == "Already connected.") {
                    ++refused;
                }
            } catch (...) {
                // An exception leaving a thread function would end the whole test program;
                // counting it turns it into an ordinary failure.
                ++other;
            }
        };
        std::thread first(attempt);
        std::thread second(attempt);
        // Both threads must be joined before the counters are judged, since a failing ASSERT
        // returns and destroying an unjoined std::thread terminates the program.
        first.join();
        second.join();
        ASSERT_EQ(opened, 1) << "round " << round;
        ASSERT_EQ(refused, 1) << "round " << round;
        ASSERT_EQ(other, 0) << "round " << round;
        const std::string line = "round " + std::to_string(round);
        client.WriteLine(line);
        ASSERT_EQ(client.ReadLine(), line);
        // Without this the next round would start connected and both threads would be refused.
        client.DropConnection();
    }
}

// One thread tears the connection down while another keeps opening: the opener either
// hears "Already connected." or gets a connection nothing of the old one's teardown
// lands on (its peer-closed flag, its reports, the intercept's release).
TEST(TCPClientRace, OpenDuringATeardownOnAnotherThreadGetsAnIntactConnection) {
    TEchoServer echo;
    // Declared before the client, which holds a pointer to it, so it is destroyed later.
    TRecordingIntercept intercept;
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(echo.Port());
    client.SetIntercept(&intercept);
    client.SetInterceptEnabled(true);
    std::atomic<int> disconnects{0};
    client.OnDisconnected = [&](TComponent*) { ++disconnects; };
    constexpr int Rounds = 300;
    for (int round = 0; round < Rounds; ++round) {
        client.OpenConnection();
        // Clears the count left by the drop at the end of the previous round, before the tearing
        // thread can add to it.
        disconnects = 0;
        std::atomic<bool> go{false};
        std::thread tearer([&] {
            while (!go) std::this_thread::yield();
            client.DropConnection();
        });
        go = true;
        // The opener may ask before the teardown has begun or while it is running; both give the
        // same refusal, so it repeats until an open succeeds.
        for (;;) {
            try {
                client.OpenConnection();
                break;
            } catch (const EIdAlreadyConnected&) {
                // The old connection or its teardown is still there; ask again.
            }
        }
        // Only after the join has the whole teardown taken effect, so a late change to the new
        // connection would be visible to the checks that follow.
        tearer.join();
        ASSERT_EQ(disconnects, 1) << "round " << round;
        ASSERT_FALSE(client.PeerClosed()) << "round " << round;
        // If the old teardown released the intercept after the new open had bound it, it would no
        // longer hold the current socket.
        ASSERT_EQ(intercept.BoundHandle(), client.SocketHandle()) << "round " << round;
        const std::string line = "round " + std::to_string(round);
        client.WriteLine(line);
        ASSERT_EQ(client.ReadLine(), line) << "round " << round;
        client.DropConnection();
    }
}

// The thread tearing down is not kept out: a disconnect handler may open again at once.
TEST(TCPClient, ReopensFromItsOwnDisconnectHandler) {
    TEchoServer echo;
    auto client = ConnectedClient(echo.Port());
    bool reopened = false;
    client->OnDisconnected = [&](TComponent*) {
        // The handler stays attached and runs for later disconnects too. Setting the flag before
        // the open limits it to one reopening.
        if (reopened) return;
        reopened = true;
        client->OpenConnection();
    };
    // The handler runs inside this call, so when it returns the new connection already exists, and
    // the rest of the teardown must leave it working.
    client->DropConnection();
    ASSERT_TRUE(reopened);
    client->WriteLine("again");
    EXPECT_EQ(client->ReadLine(), "again");
}
