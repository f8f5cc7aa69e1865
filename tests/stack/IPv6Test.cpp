// Addresses of both families: IPv6 text in and out, what counts as one client, and IPv6
// sockets beside IPv4 ones on the same port (on every platform's binding).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "StackFixture.h"

namespace {

struct TTextCase {
    const char* Text;
    const char* Standard;  // null: no IPv6 address
};

TEST(IPv6Text, ParsesEveryWrittenFormAndGivesTheStandardOne) {
    const TTextCase Cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1::", "1::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run of zeros
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is no run
        {"fe80::1:2:3:4", "fe80::1:2:3:4"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"", nullptr},
        {":", nullptr},
        {":::", nullptr},
        {"1:2", nullptr},
        {":1::", nullptr},
        {"1:", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2:3:4:5:6:7:8", nullptr},  // "::" must stand for a zero group
        {"12345::", nullptr},
        {"g::", nullptr},
        {"[::1]", nullptr},  // brackets belong to URLs, not to the address
        {"::1%1", nullptr},  // no zones
        {"::1.2.3", nullptr},
        {"::1.2.3.256", nullptr},
        {"::01.2.3.4", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"127.0.0.1", nullptr},
        {"localhost", nullptr},
        {" ::1", nullptr},
    };
    for (const auto& Case : Cases) {
        TIdIPv6Bytes Bytes{};
        const bool Parsed = TIdStack::ParseIPv6Address(Case.Text, Bytes);
        EXPECT_EQ(Parsed, Case.Standard != nullptr) << Case.Text;
        EXPECT_EQ(TIdStack::IsIPv6Address(Case.Text), Case.Standard != nullptr) << Case.Text;
        if (!Parsed || Case.Standard == nullptr) continue;
        EXPECT_EQ(TIdStack::FormatIPv6Address(Bytes), Case.Standard) << Case.Text;
        // The standard form reads back as the same address.
        TIdIPv6Bytes Again{};
        ASSERT_TRUE(TIdStack::ParseIPv6Address(Case.Standard, Again)) << Case.Standard;
        EXPECT_EQ(Again, Bytes) << Case.Standard;
    }
}

TEST(IPv6Text, FamilyPortAndClientKeys) {
    struct TCase {
        const char* IP;
        int Family;
        const char* WithPort;  // with port 8080
        const char* Key;
    };
    const TCase Cases[] = {
        {"127.0.0.1", Id_PF_INET, "127.0.0.1:8080", "127.0.0.1"},
        {"192.168.1.20", Id_PF_INET, "192.168.1.20:8080", "192.168.1.20"},
        {"::1", Id_PF_INET6, "[::1]:8080", "::1"},
        {"::", Id_PF_INET6, "[::]:8080", "::/64"},
        {"2001:db8:1:2::5", Id_PF_INET6, "[2001:db8:1:2::5]:8080", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", Id_PF_INET6, "[2001:db8:1:2:ffff:ffff:ffff:ffff]:8080",
         "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", Id_PF_INET6, "[2001:db8:1:3::5]:8080", "2001:db8:1:3::/64"},
        {"fe80::1234:5678", Id_PF_INET6, "[fe80::1234:5678]:8080", "fe80::/64"},
        {"::ffff:10.1.2.3", Id_PF_INET6, "[::ffff:10.1.2.3]:8080", "10.1.2.3"},
        {"[::1]", Id_PF_INET6, "[::1]:8080", "[::1]"},
        {"pbx.example", Id_PF_INET, "pbx.example:8080", "pbx.example"},
        {"", Id_PF_INET, ":8080", ""},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(TIdStack::FamilyOfAddress(Case.IP), Case.Family) << Case.IP;
        EXPECT_EQ(TIdStack::AddressWithPort(Case.IP, 8080), Case.WithPort) << Case.IP;
        EXPECT_EQ(TIdStack::ClientAddressKey(Case.IP), Case.Key) << Case.IP;
    }
}

using IPv6Stack = StackTest;

TEST_F(IPv6Stack, LiteralsNeedNoLookupAndNamesPreferIPv4) {
    struct TCase {
        const char* Host;
        const char* Address;
    };
    const TCase Cases[] = {
        {"LocalHost", "127.0.0.1"}, {"10.0.0.1", "10.0.0.1"},         {"::1", "::1"},
        {"[::1]", "::1"},           {"2001:DB8:0::1", "2001:db8::1"}, {"[2001:db8::0:1]", "2001:db8::1"},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(TheStack->LookupHostAddress(Case.Host), Case.Address) << Case.Host;
        EXPECT_EQ(TIdStack::IsIPAddress(Case.Host), std::string(Case.Host) != "LocalHost") << Case.Host;
    }
    for (const char* Name : {"", "[]", "[127.0.0.1]", "[::1", "pbx.example", "1.2.3"})
        EXPECT_FALSE(TIdStack::IsIPAddress(Name)) << Name;

    // A name with addresses of both families gives its IPv4 one, as it always did; the
    // list holds every one.
    const std::vector<std::string> All = TheStack->HostNameToAddresses("localhost");
    ASSERT_FALSE(All.empty());
    EXPECT_NE(std::find(All.begin(), All.end(), "127.0.0.1"), All.end());
    for (const std::string& Address : All)
        EXPECT_TRUE(TIdStack::IsDottedQuad(Address) || TIdStack::IsIPv6Address(Address)) << Address;
    EXPECT_EQ(TheStack->HostNameToAddress("localhost"), "127.0.0.1");
    // Each address of the list is in its standard form.
    for (const std::string& Address : TheStack->HostNameToAddresses("::1")) EXPECT_EQ(Address, "::1");
}

/// Whether this machine has an IPv6 loopback to test on.
bool HasIPv6Loopback() {
    TIdSocketHandle Probe;
    try {
        Probe.OpenSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
        Probe.SetIP("::1");
        Probe.SetPort(0);
        Probe.BindLocal();
        return true;
    } catch (const EIdException&) {
        return false;
    }
}

TEST_F(IPv6Stack, ConnectAcceptAndAddressesOverIPv6) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    TIdSocketHandle Listener;
    Listener.OpenSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
    Listener.SetIP("0:0::1");
    Listener.SetPort(0);
    Listener.BindLocal();
    EXPECT_EQ(Listener.IP(), "::1");
    EXPECT_EQ(Listener.Family(), Id_PF_INET6);
    ASSERT_NE(Listener.Port(), 0);
    Listener.StartListening(4);

    TIdSocketHandle Client;
    Client.OpenSocket();
    // Claimed as an IPv4 socket, as an opening client does, then made an IPv6 one.
    Client.SwitchFamily(Id_PF_INET6);
    EXPECT_TRUE(Client.SocketOpen());
    Client.SetPeerAddress("::1", Listener.Port());
    ASSERT_EQ(Client.ConnectToPeer(Id_PF_INET6), 0) << TheStack->LastSocketError();
    TIdSocketHandle Server;
    Server.AcceptConnection(Listener);
    EXPECT_EQ(Server.PeerAddress(), "::1");
    EXPECT_EQ(Server.PeerPortNumber(), Client.Port());
    EXPECT_EQ(Server.IP(), "::1");
    EXPECT_EQ(Server.Port(), Listener.Port());
    EXPECT_EQ(Client.IP(), "::1");

    int Family = 0;
    std::string IP;
    int Port = 0;
    TheStack->PeerAddressOf(Client.Descriptor(), Family, IP, Port);
    EXPECT_EQ(Family, Id_PF_INET6);
    EXPECT_EQ(IP, "::1");
    EXPECT_EQ(Port, Listener.Port());

    ASSERT_EQ(Client.SendData("six", 3), 3);
    ASSERT_TRUE(Server.WaitReadable(5000));
    char Buffer[8] = {};
    EXPECT_EQ(Server.ReceiveData(Buffer, sizeof(Buffer)), 3);
    EXPECT_EQ(std::string(Buffer), "six");
}

// Every address of both families on one port takes two sockets: the IPv6 one must leave
// IPv4 to the other (where the system's IPv6 sockets take IPv4 too by default, the
// second bind would fail as the port in use).
TEST_F(IPv6Stack, EveryAddressOfBothFamiliesOnOnePort) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    // The system picks a port free for IPv4; other tests running at the same time may hold
    // that port in IPv6, so the pair is drawn again until both families have it. That is
    // the test's own choice of a port, not the behaviour under test.
    std::unique_ptr<TIdSocketHandles> Bindings;
    TIdSocketHandle* Four = nullptr;
    TIdSocketHandle* Six = nullptr;
    for (int Attempt = 0; Attempt < 20 && Six == nullptr; ++Attempt) {
        Bindings = std::make_unique<TIdSocketHandles>(nullptr);
        Four = Bindings->AddBinding();
        Four->OpenSocket();
        Four->SetIP("");
        Four->SetPort(0);
        Four->BindLocal();
        TIdSocketHandle* Candidate = Bindings->AddBinding();
        Candidate->OpenSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
        Candidate->SetIP("::");
        Candidate->SetPort(Four->Port());
        try {
            Candidate->BindLocal();
            Six = Candidate;
        } catch (const EIdCouldNotBindSocket&) {
        }
    }
    ASSERT_NE(Six, nullptr) << "no port free in both families";
    EXPECT_EQ(Six->IP(), "::");
    EXPECT_EQ(Four->IP(), "0.0.0.0");
    EXPECT_EQ(Four->Port(), Six->Port());
    Six->StartListening(4);
    Four->StartListening(4);

    for (const char* Address : {"127.0.0.1", "::1"}) {
        TIdSocketHandle Client;
        Client.OpenSocket(Id_SOCK_STREAM, 0, TIdStack::FamilyOfAddress(Address));
        Client.SetPeerAddress(Address, Six->Port());
        ASSERT_EQ(Client.ConnectToPeer(TIdStack::FamilyOfAddress(Address)), 0) << Address;
        TIdSocketHandle Server;
        Server.AcceptConnection(TIdStack::FamilyOfAddress(Address) == Id_PF_INET6 ? *Six : *Four);
        EXPECT_EQ(Server.PeerAddress(), Address);
        EXPECT_EQ(Server.IP(), Address);
    }
}

TEST_F(IPv6Stack, IPv6TextThatDoesNotParseFailsTheCallNotTheProgram) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const int Descriptor = TheStack->CreateSocket(Id_PF_INET6, Id_SOCK_STREAM, 0);
    ASSERT_NE(Descriptor, -1);
    EXPECT_EQ(TheStack->BindSocket(Descriptor, Id_PF_INET6, "::1::2", 0), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10022);
    EXPECT_EQ(TheStack->ConnectSocket(Descriptor, Id_PF_INET6, "", 80), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10049);
    TheStack->CloseDescriptor(Descriptor);
}

}  // namespace
