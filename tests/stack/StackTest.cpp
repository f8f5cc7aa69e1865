#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "PeerProcess.h"
#include "StackFixture.h"
#include "stack/IdStackPosix.h"

using namespace std::chrono_literals;

namespace {

/// Expects AFn to raise EIdSocketError with ANumber and its exact message.
template <class F>
void ExpectSocketError(F AFn, int ANumber, const std::string& AMessage) {
    // Number and message are compared separately, so a right number with a wrong text still shows.
    // Other exception types pass through to the test.
    try {
        AFn();
        ADD_FAILURE() << "no EIdSocketError raised";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.ErrorNumber(), ANumber);
        EXPECT_EQ(E.Message(), AMessage);
    }
}

/// UDP sockets bound to loopback, closed by the destructor.
struct TUdpSockets {
    // Runs parallel to Ports: the socket at an index is bound to the port at the same index.
    std::vector<int> Descriptors;
    std::vector<int> Ports;

    explicit TUdpSockets(int ACount) {
        for (int i = 0; i < ACount; ++i) {
            const int D = TheStack->NewSocket(Id_SOCK_DGRAM, 0);
            Descriptors.push_back(D);
            // Port 0 lets the system choose, so the sockets cannot collide; LocalAddressOf then
            // tells which port each one got.
            TheStack->CheckSocketResult(TheStack->BindSocket(D, Id_PF_INET, "127.0.0.1", 0));
            int Family = 0, Port = 0;
            std::string IP;
            TheStack->LocalAddressOf(D, Family, IP, Port);
            Ports.push_back(Port);
        }
    }
    ~TUdpSockets() {
        // These are bare numbers without an owning handle, so nothing else closes them.
        for (int D : Descriptors) TheStack->CloseDescriptor(D);
    }
    // The socket sends one byte to its own port, which makes that one socket readable and no
    // other. ASSERT_EQ needs a void function and leaves only this method, not the test that called
    // it.
    void Poke(size_t AIndex) const {
        const char Byte = 'x';
        ASSERT_EQ(TheStack->SendDatagram(Descriptors[AIndex], &Byte, 1, 0, "127.0.0.1", Ports[AIndex]), 1);
    }
};

}  // namespace

// Texts are compared to the last character: 10035 ends in a space and 10066 has no full stop. A
// number without a text, 0 included, still gets the heading and the line break.
TEST(StackErrorText, FixedTextsAndNumbersWithoutDescription) {
    TIdStackPosix Stack;
    struct {
        int Number;
        const char* Expected;
    } const Cases[] = {
        {10054, "Socket Error # 10054\r\nConnection reset by peer."},
        {10035, "Socket Error # 10035\r\nOperation would block. "},
        {10066, "Socket Error # 10066\r\nDirectory not empty"},
        {10004, "Socket Error # 10004\r\nInterrupted system call."},
        {10047, "Socket Error # 10047\r\nAddress family not supported by protocol family."},
        {10005, "Socket Error # 10005\r\n"},
        {10034, "Socket Error # 10034\r\n"},
        {10067, "Socket Error # 10067\r\n"},
        {11001, "Socket Error # 11001\r\n"},
        {0, "Socket Error # 0\r\n"},
    };
    for (const auto& Case : Cases) EXPECT_EQ(Stack.SocketErrorText(Case.Number), Case.Expected) << Case.Number;
}

TEST(StackErrorText, RaiseSocketFailureCarriesNumberAndText) {
    TIdStackPosix Stack;
    ExpectSocketError([&] { Stack.RaiseSocketFailure(10053); }, 10053,
                      "Socket Error # 10053\r\nSoftware caused connection abort.");
}

TEST(StackErrorMapping, NativeCodesBecomeTheFixedNumbers) {
    struct {
        // The mapping cannot be reversed: EPIPE and ESHUTDOWN both become 10058, and ENOTSOCK and
        // EBADF both become 10038.
        int Native, Number;
    } const Errnos[] = {
        {ECONNREFUSED, 10061},  {ECONNRESET, 10054},   {ECONNABORTED, 10053}, {EPIPE, 10058},
        {ESHUTDOWN, 10058},     {EADDRINUSE, 10048},   {ENOTSOCK, 10038},     {EBADF, 10038},
        {ETIMEDOUT, 10060},     {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},  {EAGAIN, 10035},
        {EINPROGRESS, 10036},   {EINVAL, 10022},       {EMFILE, 10024},       {ENOTCONN, 10057},
        {EADDRNOTAVAIL, 10049}, {EAFNOSUPPORT, 10047}, {ENOPROTOOPT, 10042},  {EISCONN, 10056},
    };
    for (const auto& Case : Errnos) {
        EXPECT_EQ(TIdStackPosix::ErrorNumberFromErrno(Case.Native), Case.Number) << Case.Native;
    }
    // The EAI codes are results of getaddrinfo and not errno values. They have a function of their
    // own because the same integer could mean different things in the two sets.
    struct {
        int Lookup, Number;
    } const Lookups[] = {{EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003}, {EAI_NODATA, 11004}};
    for (const auto& Case : Lookups) {
        EXPECT_EQ(TIdStackPosix::ErrorNumberFromLookup(Case.Lookup), Case.Number) << Case.Lookup;
    }
}

// Exactly four parts are needed, each a number from 0 to 255. The $ marks hexadecimal, so $7F is 7
// * 16 + 15 = 127, and a leading space is accepted; an empty part, a sign or a fifth part is
// refused.
TEST(StackAddresses, IsDottedQuad) {
    struct {
        const char* Text;
        bool Expected;
    } const Cases[] = {
        {"0.0.0.0", true},    {"255.255.255.255", true}, {"127.0.0.1", true},  {"$7F.0.0.1", true},
        {" 1.2.3.4", true},   {"256.0.0.1", false},      {"1.2.3.256", false}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"a.b.c.d", false},        {"localhost", false}, {"", false},
        {"1..2.3", false},    {"-1.2.3.4", false},       {"1.2.3.", false},
    };
    for (const auto& Case : Cases) EXPECT_EQ(TIdStack::IsDottedQuad(Case.Text), Case.Expected) << Case.Text;
}

TEST(StackAddresses, ParseAndFormatDottedAddress) {
    TIdStackPosix Stack;
    // Parsing is looser than IsDottedQuad: 256 wraps to 0 in its byte, and a fifth part is
    // ignored. A caller that must refuse such text has to ask IsDottedQuad first.
    EXPECT_EQ(Stack.ParseDottedAddress("256.1.2.3"), (TIdIPv4Bytes{0, 1, 2, 3}));
    EXPECT_EQ(Stack.ParseDottedAddress("10.0.0.1.99"), (TIdIPv4Bytes{10, 0, 0, 1}));
    EXPECT_EQ(Stack.FormatDottedAddress({192, 168, 0, 10}), "192.168.0.10");
    try {
        // Three parts use up the text, so the fourth conversion gets an empty string, and that is
        // what the message quotes.
        Stack.ParseDottedAddress("1.2.3");
        ADD_FAILURE() << "no conversion error";
    } catch (const EConvertError& E) {
        EXPECT_EQ(E.Message(), "'' is not a valid integer value");
    }
    // Network order is memory order, whatever the host's byte order.
    const uint32_t Address = Stack.AddressFromText("127.0.0.1");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&Address)[0], 127);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&Address)[3], 1);
}

/// Counts host-name lookups so the shortcuts can be shown to skip them.
class TCountingStack : public TIdStackPosix {
public:
    // Replaces the real lookup, so no network is needed. The fixed answer differs from everything
    // the shortcuts return, which shows which path a result took.
    std::string HostNameToAddress(const std::string& AHostName) override {
        Looked.push_back(AHostName);
        return "192.0.2.7";
    }
    std::vector<std::string> Looked;
};

TEST(StackAddresses, LookupHostAddressShortcutsAndLookup) {
    TCountingStack Stack;
    EXPECT_EQ(Stack.LookupHostAddress("localhost"), "127.0.0.1");
    EXPECT_EQ(Stack.LookupHostAddress("LocalHost"), "127.0.0.1");
    EXPECT_EQ(Stack.LookupHostAddress("10.0.0.1"), "10.0.0.1");
    // Checked before the next calls, which do add to the list.
    EXPECT_TRUE(Stack.Looked.empty());
    EXPECT_EQ(Stack.LookupHostAddress("phone.example"), "192.0.2.7");
    // Three parts do not make a dotted quad, so this text is looked up like a name.
    EXPECT_EQ(Stack.LookupHostAddress("1.2.3"), "192.0.2.7");
    EXPECT_EQ(Stack.Looked, (std::vector<std::string>{"phone.example", "1.2.3"}));
}

TEST(StackAddresses, HostNameToAddressResolvesThroughTheSystem) {
    TIdStackPosix Stack;
    EXPECT_EQ(Stack.HostNameToAddress("localhost"), "127.0.0.1");
    // Called without LookupHostAddress in front, so dotted text has to come back unchanged from
    // here too.
    EXPECT_EQ(Stack.HostNameToAddress("127.0.0.1"), "127.0.0.1");
}

TEST(StackAddresses, FailedLookupRaisesWithLookupNumberOnly) {
    TIdStackPosix Stack;
    try {
        Stack.HostNameToAddress("");
        ADD_FAILURE() << "empty name resolved";
    } catch (const EIdSocketError& E) {
        // Which lookup failure an empty name gives is up to the system, so each of the four mapped
        // numbers is accepted. The message is built from the number that came and ends after the
        // line break, as lookup numbers have no text.
        EXPECT_GE(E.ErrorNumber(), 11001);
        EXPECT_LE(E.ErrorNumber(), 11004);
        EXPECT_EQ(E.Message(), "Socket Error # " + std::to_string(E.ErrorNumber()) + "\r\n");
    }
}

TEST(StackAddresses, LocalAddressesAndNames) {
    TIdStackPosix Stack;
    EXPECT_EQ(Stack.LocalAddressList(), nullptr);
    EXPECT_FALSE(Stack.LocalHostName().empty());
    TStringList* List = nullptr;
    try {
        List = Stack.ListLocalAddresses();
    } catch (const EIdSocketError& E) {
        GTEST_SKIP() << "this machine's own name does not resolve: " << E.Message();
    }
    ASSERT_NE(List, nullptr);
    ASSERT_GT(List->Count(), 0);
    for (int i = 0; i < List->Count(); ++i)
        EXPECT_TRUE(TIdStack::IsDottedQuad((*List)[i]) || TIdStack::IsIPv6Address((*List)[i])) << (*List)[i];
    EXPECT_EQ(Stack.FirstLocalAddress(), (*List)[0]);
    EXPECT_EQ(Stack.AddressToHostName("127.0.0.1"), "localhost");
    EXPECT_EQ(Stack.StackVersion()->StackName(), "POSIX stack");
}

TEST(StackServices, ServiceToPortAndBack) {
    TIdStackPosix Stack;
    EXPECT_EQ(Stack.ServiceToPort("http"), 80);
    EXPECT_EQ(Stack.ServiceToPort("telnet"), 23);
    EXPECT_EQ(Stack.ServiceToPort("50600"), 50600);
    // Text that is a number stands for the port itself, in hexadecimal after a $: 5 * 16 = 80.
    EXPECT_EQ(Stack.ServiceToPort("$50"), 80);
    try {
        Stack.ServiceToPort("nosuchservice");
        ADD_FAILURE() << "no EIdInvalidServiceName";
    } catch (const EIdInvalidServiceName& E) {
        EXPECT_EQ(E.Message(), "nosuchservice is not a valid service.");
    }
    auto Names = Stack.PortToServiceNames(80);
    // Asserted before indexing. The count may be above 1, since a services database can hold
    // aliases for one port.
    ASSERT_GE(Names->Count(), 1);
    EXPECT_EQ((*Names)[0], "http");
    // A port without an entry gives an empty list and no exception.
    EXPECT_EQ(Stack.PortToServiceNames(64999)->Count(), 0);
}

TEST_F(StackTest, CheckSocketResultWithIgnoredList) {
    EXPECT_FALSE(TheStack->CheckSocketResult(0));
    // A result other than -1 is no error, whatever the ignored list holds.
    EXPECT_FALSE(TheStack->CheckSocketResult(5, {10048}));

    TIdSocketHandle Taken;
    Listen(Taken);
    const int D = TheStack->NewSocket(Id_SOCK_STREAM, 0);
    // The direct call returns -1 without raising, which leaves the number for the checks that
    // follow.
    ASSERT_EQ(TheStack->BindSocket(D, Id_PF_INET, "127.0.0.1", Taken.Port()), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10048);
    // True means that the call failed with a number the caller chose to ignore; a failure outside
    // the list raises, as the next check shows.
    EXPECT_TRUE(TheStack->CheckSocketResult(-1, {10048}));
    ExpectSocketError([] { TheStack->CheckSocketResult(-1, {10061}); }, 10048,
                      "Socket Error # 10048\r\nAddress already in use.");
    // Reading or raising the number does not use it up: this check still sees the same failed
    // bind.
    ExpectSocketError([] { TheStack->CheckSocketResult(-1); }, 10048,
                      "Socket Error # 10048\r\nAddress already in use.");
    TheStack->CloseDescriptor(D);
}

TEST_F(StackTest, LastSocketErrorBelongsToTheCallingThread) {
    // Puts a known number on this thread, different from the one the other thread will produce.
    ASSERT_EQ(TheStack->CloseDescriptor(-1), -1);
    ASSERT_EQ(TheStack->LastSocketError(), 10038);
    int Other = -1;
    // Joined at once, so Other is written before it is read below.
    std::thread([&] {
        TIdSocketHandle Probe;
        Probe.OpenSocket();
        Probe.SetPeerAddress("127.0.0.1", FreeTcpPort());
        EXPECT_EQ(Probe.ConnectToPeer(), -1);
        // Has to be read on this thread; outside it the answer would still be 10038.
        Other = TheStack->LastSocketError();
    }).join();
    EXPECT_EQ(Other, 10061);
    EXPECT_EQ(TheStack->LastSocketError(), 10038);
}

TEST_F(StackTest, RefusedConnectGives10061) {
    TIdSocketHandle Client;
    Client.OpenSocket();
    Client.SetPeerAddress("127.0.0.1", FreeTcpPort());
    // The failed connect only returns -1; it is CheckSocketResult below that raises.
    ASSERT_EQ(Client.ConnectToPeer(), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10061);
    ExpectSocketError([] { TheStack->CheckSocketResult(-1); }, 10061,
                      "Socket Error # 10061\r\nConnection refused.");
}

TEST_F(StackTest, AddressQueryOnNonSocketRaises10038) {
    int Pipe[2];
    // A pipe end is an open descriptor without being a socket, so the failure comes from its kind
    // and not from a closed number.
    ASSERT_EQ(pipe(Pipe), 0);
    int Family = 0, Port = 0;
    std::string IP;
    ExpectSocketError([&] { TheStack->LocalAddressOf(Pipe[0], Family, IP, Port); }, 10038,
                      "Socket Error # 10038\r\nSocket operation on non-socket.");
    ExpectSocketError([&] { TheStack->PeerAddressOf(Pipe[0], Family, IP, Port); }, 10038,
                      "Socket Error # 10038\r\nSocket operation on non-socket.");
    close(Pipe[0]);
    close(Pipe[1]);
}

TEST_F(StackTest, SendToClosedPeerFailsWithoutSignal) {
    // The default action would end the test program if the signal were raised.
    struct sigaction Old {
    }, Default{};
    Default.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &Default, &Old);
    {
        // The inner block destroys both pairs before the old signal action returns, so their last
        // calls also run under the default action.
        TConnectedPair Pair;
        Pair.Server.CloseSocketHandle();
        const std::string Block(65536, 'x');
        int Result = 0;
        // The first sends may succeed, because the system buffers them before it learns that the
        // peer is gone. The count ends the loop after 1000 * 65536 bytes at most.
        for (int i = 0; i < 1000 && Result != -1; ++i) {
            Result = Pair.Client.SendData(Block.data(), static_cast<int>(Block.size()));
        }
        ASSERT_EQ(Result, -1);
        const int Error = TheStack->LastSocketError();
        // Which number comes depends on timing: 10054 when the send meets the peer's reset, 10058
        // when the system already treats the connection as broken.
        EXPECT_TRUE(Error == 10054 || Error == 10058) << Error;
        // Our own shutdown gives the same "after socket is closed" number.
        TConnectedPair Second;
        TheStack->ShutdownSocket(Second.Client.Descriptor(), Id_SD_Send);
        EXPECT_EQ(Second.Client.SendData("x", 1), -1);
        EXPECT_EQ(TheStack->LastSocketError(), 10058);
    }
    sigaction(SIGPIPE, &Old, nullptr);
}

TEST_F(StackTest, SocketOptionsUseTheCallersNumbering) {
    TIdSocketHandle Handle;
    Handle.OpenSocket();
    const int32_t One = 1;
    Handle.SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, &One, sizeof(One));
    Handle.SetOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &One, sizeof(One));
    int Value = 0;
    socklen_t Length = sizeof(Value);
    // Asks the system directly with its own constants, which shows that the caller's numbers
    // reached the intended option.
    ASSERT_EQ(getsockopt(Handle.Descriptor(), SOL_SOCKET, SO_REUSEADDR, &Value, &Length), 0);
    EXPECT_EQ(Value, 1);
    // An unknown option number must raise and not be passed over silently.
    ExpectSocketError([&] { Handle.SetOption(Id_SOL_SOCKET, 0x7777, &One, sizeof(One)); }, 10042,
                      "Socket Error # 10042\r\nBad protocol option.");
}

TEST_F(StackTest, SelectSocketsSetSizeLimit) {
    // One more than the 64 that a list may hold.
    TUdpSockets Sockets(65);
    TIdSocketList All = Sockets.Descriptors;
    try {
        // With no time limit this would hang if it waited before checking.
        TheStack->SelectSockets(&All, nullptr, nullptr, WaitForever);
        ADD_FAILURE() << "65 descriptors accepted";
    } catch (const EIdStackSetSizeExceeded& E) {
        EXPECT_EQ(E.Message(), "Set Size Exceeded.");
    }
    TIdSocketList Write(Sockets.Descriptors.begin(), Sockets.Descriptors.begin() + 3);
    // The limit holds for each list by itself, here the third one, and also when there is no time
    // to wait. All must have kept its 65 entries through the refused call above.
    EXPECT_THROW(TheStack->SelectSockets(nullptr, &Write, &All, 0), EIdStackSetSizeExceeded);

    // Index 63 is the last of the 64, so this shows both that a full list is accepted and that its
    // final entry is watched.
    Sockets.Poke(63);
    TIdSocketList SixtyFour(Sockets.Descriptors.begin(), Sockets.Descriptors.begin() + 64);
    ASSERT_EQ(TheStack->SelectSockets(&SixtyFour, nullptr, nullptr, WaitForever), 1);
    EXPECT_EQ(SixtyFour, TIdSocketList{Sockets.Descriptors[63]});
}

TEST_F(StackTest, SelectSocketsKeepsOnlyReadyDescriptors) {
    TUdpSockets Sockets(4);
    Sockets.Poke(1);
    Sockets.Poke(3);
    // A copy, because SelectSockets rewrites the lists it is given.
    TIdSocketList Read = Sockets.Descriptors;
    TIdSocketList Write = {Sockets.Descriptors[0]};
    TIdSocketList Error = {Sockets.Descriptors[2]};
    // Both read-ready sockets and the always-writable one count.
    EXPECT_EQ(TheStack->SelectSockets(&Read, &Write, &Error, 1000), 3);
    // The descriptors left over keep the order in which they were passed.
    EXPECT_EQ(Read, (TIdSocketList{Sockets.Descriptors[1], Sockets.Descriptors[3]}));
    EXPECT_EQ(Write, TIdSocketList{Sockets.Descriptors[0]});
    EXPECT_TRUE(Error.empty());
}

TEST_F(StackTest, SelectSocketsTimeOutEmptiesTheLists) {
    TUdpSockets Sockets(2);
    TIdSocketList Read = Sockets.Descriptors;
    TIdSocketList Error = Sockets.Descriptors;
    const auto Start = TClock::now();
    EXPECT_EQ(TheStack->SelectSockets(&Read, nullptr, &Error, 300), 0);
    const auto Elapsed = MsSince(Start);
    // The lower bound allows 10 ms for timer rounding; the upper one is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(Elapsed, 290);
    EXPECT_LT(Elapsed, 3000);
    EXPECT_TRUE(Read.empty());
    EXPECT_TRUE(Error.empty());
}

TEST_F(StackTest, SelectSocketsFailuresAreReturned) {
    TIdSocketList Closed = {TheStack->NewSocket(Id_SOCK_DGRAM, 0)};
    // The list keeps the number after the close, so it now names no open descriptor.
    TheStack->CloseDescriptor(Closed[0]);
    EXPECT_EQ(TheStack->SelectSockets(&Closed, nullptr, nullptr, 0), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10038);
    // The system's poll skips negative descriptors, so a wait built on it would report 0 here
    // unless -1 were checked for.
    TIdSocketList None = {-1};
    EXPECT_EQ(TheStack->SelectSockets(&None, nullptr, nullptr, 0), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10038);
    // Without any list there is nothing to wait for, and that is an invalid argument, not a 10 ms
    // sleep.
    EXPECT_EQ(TheStack->SelectSockets(nullptr, nullptr, nullptr, 10), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10022);
}

TEST_F(StackTest, MoreThan1100SocketsAtOnce) {
    // Each connection uses two descriptors here, both ends being in this process.
    constexpr int Connections = 1100;
    rlimit Limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
    const rlimit Saved = Limit;
    // 2 * 1100 + 64 = 2264: both ends of each connection, with room for the listener and whatever
    // the process already has open.
    const rlim_t Needed = 2 * Connections + 64;
    if (Limit.rlim_cur < Needed) {
        // A process may raise its soft limit only up to the hard one, so a lower hard limit rules
        // the test out on this machine.
        if (Limit.rlim_max != RLIM_INFINITY && Limit.rlim_max < Needed) GTEST_SKIP() << "hard limit too low";
        Limit.rlim_cur = Needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Limit), 0);
    }
    {
        // The inner block closes all these sockets before the old limit is set back.
        TIdSocketHandle Listener;
        Listen(Listener, 128);
        std::vector<std::unique_ptr<TIdSocketHandle>> Clients, Servers;
        for (int i = 0; i < Connections; ++i) {
            Clients.push_back(std::make_unique<TIdSocketHandle>());
            Clients.back()->OpenSocket();
            Clients.back()->SetPeerAddress("127.0.0.1", Listener.Port());
            ASSERT_EQ(Clients.back()->ConnectToPeer(), 0) << i;
            Servers.push_back(std::make_unique<TIdSocketHandle>());
            // Each client is accepted before the next one connects, so the listener's queue does
            // not fill up.
            Servers.back()->AcceptConnection(Listener);
        }
        // Makes sure that the numbers really lie far above 1024, the usual size of an fd_set, or
        // the waits below would prove little.
        ASSERT_GT(Servers.back()->Descriptor(), 2000);

        // The highest descriptors wait like any other, alone and in a full list.
        EXPECT_FALSE(Servers.back()->WaitReadable(10));
        ASSERT_EQ(Clients.back()->SendData("a", 1), 1);
        EXPECT_TRUE(Servers.back()->WaitReadable(5000));

        TIdSocketList Highest;
        for (int i = Connections - 64; i < Connections; ++i) Highest.push_back(Servers[i]->Descriptor());
        ASSERT_EQ(Clients[Connections - 40]->SendData("b", 1), 1);
        // Two are ready, because the "a" sent to the last server was never received. The list
        // covers indexes 1036 to 1099, and the ready ones are 1060 and 1099, in that order.
        ASSERT_EQ(TheStack->SelectSockets(&Highest, nullptr, nullptr, 5000), 2);
        EXPECT_EQ(Highest,
                  (TIdSocketList{Servers[Connections - 40]->Descriptor(), Servers.back()->Descriptor()}));
    }
    setrlimit(RLIMIT_NOFILE, &Saved);
}

TEST_F(StackTest, SocketsAreNotInherited) {
    TIdSocketHandle Handle;
    Handle.OpenSocket();
    EXPECT_NE(fcntl(Handle.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    TConnectedPair Pair;
    // Checked apart from an opened socket, because the flag belongs to the descriptor and does not
    // pass from a listening socket to the one it accepts.
    EXPECT_NE(fcntl(Pair.Server.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(StackTest, AReusedNumberStartsWithoutTheOldReceiveShutdown) {
    // The number of a socket whose receive side was shut, reused by the next socket
    // (the system hands out the lowest free number), starts clean.
    char Byte;
    TConnectedPair Shut;
    const int Number = Shut.Server.Descriptor();
    Shut.Server.CloseSocketHandle();
    TIdSocketHandle Reused;
    Reused.OpenSocket();
    // Without the same number, the rest would pass and show nothing about reuse.
    ASSERT_EQ(Reused.Descriptor(), Number);
    Reused.SetPeerAddress("127.0.0.1", Shut.Listener.Port());
    ASSERT_EQ(Reused.ConnectToPeer(), 0);
    TIdSocketHandle Accepted;
    Accepted.AcceptConnection(Shut.Listener);
    Accepted.CloseSocketHandle();
    // The peer's close gives an orderly 0. Had the old shutdown stayed tied to the number, this
    // would be -1 with 10058.
    EXPECT_EQ(Reused.ReceiveData(&Byte, 1), 0);
}

TEST_F(StackTest, ListeningSocketShutDownTwiceStillEndsAWaitOnIt) {
    // A close shuts a socket down again and again until its waiter has left; the later
    // shutdowns of a listening socket fail (it is no longer listening) and must not
    // make it look like a socket never connected, which a wait would sleep over.
    TIdSocketHandle Listener;
    Listen(Listener);
    const int Descriptor = Listener.Descriptor();
    ASSERT_EQ(TheStack->ShutdownSocket(Descriptor, Id_SD_Both), 0);
    // The first shutdown already ended the listening, so the second has nothing left to shut down.
    EXPECT_EQ(TheStack->ShutdownSocket(Descriptor, Id_SD_Both), -1);
    TIdSocketList Read{Descriptor};
    const auto Start = TClock::now();
    // The dead listener must count as ready. Taken for a socket never connected, it would use up
    // the full 5000 ms and give 0.
    EXPECT_EQ(TheStack->SelectSockets(&Read, nullptr, nullptr, 5000), 1);
    EXPECT_LT(MsSince(Start), 1000);
}
