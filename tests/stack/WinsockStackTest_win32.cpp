// The Windows Sockets binding itself: loading the library by name, its entry
// table and version record, the select sets, and the whole-file send.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Elapsed.h"
#include "PeerProcess.h"
#include "StackFixture.h"
#include "stack/IdStackWinsock.h"

using namespace std::chrono_literals;

namespace {

/// A stack of its own, created while no component keeps TheStack, so the
/// library's loading and unloading are this test's alone.
class WinsockLoading : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test counts loads
    // and unloads on top of a library that someone else still holds.
    void SetUp() override {
        ASSERT_EQ(TheStack, nullptr) << "another test left a component alive";
        ASSERT_EQ(SocketLibraryHandle, nullptr);
    }
};

TEST_F(WinsockLoading, EveryEntryResolvesByItsOwnNameAndUnloadingClearsThem) {
    {
        // The inner block sets the stack's lifetime: its destructor runs at the closing brace, and
        // the checks after it look at the unloaded state.
        TIdStackWinsock Stack;
        ASSERT_NE(SocketLibraryHandle, nullptr);
        // GetModuleHandleA adds no reference to the module, so this lookup cannot keep the library
        // loaded past the stack's own release.
        const HMODULE Library = ::GetModuleHandleA("wsock32.dll");
        ASSERT_EQ(static_cast<void*>(Library), SocketLibraryHandle);
        ASSERT_EQ(SocketEntryNames.size(), 51u);
        for (size_t I = 0; I < SocketEntryNames.size(); ++I) {
            // Each address is looked up again by name and compared. A null check alone would miss
            // two entries that were swapped or a name placed one slot off.
            const auto Expected = reinterpret_cast<TIdSocketEntryPoint>(
                ::GetProcAddress(Library, SocketEntryNames[I]));
            EXPECT_NE(SocketEntryPoints[I], nullptr) << SocketEntryNames[I];
            EXPECT_EQ(SocketEntryPoints[I], Expected) << SocketEntryNames[I];
        }
        // The se constants index the names and the entry points alike, so a constant that drifted
        // from the table would call the wrong function; these two lines pin the order at two
        // places.
        EXPECT_STREQ(SocketEntryNames[seSelect], "select");
        EXPECT_STREQ(SocketEntryNames[seTransmitFile], "TransmitFile");
    }
    EXPECT_EQ(SocketLibraryHandle, nullptr);
    for (size_t I = 0; I < SocketEntryPoints.size(); ++I)
        EXPECT_EQ(SocketEntryPoints[I], nullptr) << SocketEntryNames[I];
}

// IPv6 comes from the Windows Sockets 2 library, loaded beside the 1.1 one and let go
// with it; IPv4 sockets stay the 1.1 library's.
TEST_F(WinsockLoading, TheIPv6LibraryIsLoadedBesideAndFreedWithIt) {
    {
        TIdStackWinsock Stack;
        ASSERT_NE(IPv6LibraryHandle, nullptr) << "no Windows Sockets 2 library here";
        EXPECT_EQ(static_cast<void*>(::GetModuleHandleA("ws2_32.dll")), IPv6LibraryHandle);
        const int Six = Stack.CreateSocket(Id_PF_INET6, Id_SOCK_STREAM, 0);
        ASSERT_NE(Six, -1) << Stack.LastSocketError();
        EXPECT_EQ(Stack.BindSocket(Six, Id_PF_INET6, "::1", 0), 0) << Stack.LastSocketError();
        int Family = 0;
        std::string IP;
        int Port = 0;
        Stack.LocalAddressOf(Six, Family, IP, Port);
        EXPECT_EQ(Family, Id_PF_INET6);
        EXPECT_EQ(IP, "::1");
        EXPECT_NE(Port, 0);
        EXPECT_EQ(Stack.CloseDescriptor(Six), 0);
    }
    EXPECT_EQ(IPv6LibraryHandle, nullptr);
}

TEST_F(WinsockLoading, TheLibraryStartsAgainAfterEachCleanup) {
    // Each round builds and destroys a full stack. Creating and binding a socket shows that the
    // library was really started again, since socket calls fail once it has been cleaned up.
    for (int Round = 0; Round < 3; ++Round) {
        TIdStackWinsock Stack;
        const int Descriptor = Stack.CreateSocket(Id_PF_INET, Id_SOCK_STREAM, 0);
        ASSERT_NE(Descriptor, -1) << "round " << Round << ": " << Stack.LastSocketError();
        EXPECT_EQ(Stack.BindSocket(Descriptor, Id_PF_INET, "127.0.0.1", 0), 0);
        EXPECT_EQ(Stack.CloseDescriptor(Descriptor), 0);
    }
    EXPECT_EQ(SocketLibraryHandle, nullptr);
}

TEST_F(WinsockLoading, TwoStacksShareOneLoadUntilTheLastIsGone) {
    auto First = std::make_unique<TIdStackWinsock>();
    auto Second = std::make_unique<TIdStackWinsock>();
    // Destroying the first stack must not unload the library under the second, which still has to
    // create a socket through the shared entry points.
    First.reset();
    ASSERT_NE(SocketLibraryHandle, nullptr);
    const int Descriptor = Second->CreateSocket(Id_PF_INET, Id_SOCK_STREAM, 0);
    EXPECT_NE(Descriptor, -1);
    Second->CloseDescriptor(Descriptor);
    Second.reset();
    EXPECT_EQ(SocketLibraryHandle, nullptr);
}

TEST_F(WinsockLoading, VersionRecordComesFromTheStartupData) {
    TIdStackWinsock Stack;
    const TIdStackVersion* Version = Stack.StackVersion();
    ASSERT_NE(Version, nullptr);
    // The low byte is the major version and the high byte the minor one, so 0x0101 is version 1.1.
    // The mask in the next check picks out the major number of the highest version supported.
    EXPECT_EQ(Version->ActiveVersion(), 0x0101);
    EXPECT_GE(Version->HighVersion() & 0xFF, 1);
    EXPECT_EQ(Version->StackName(), "Winsock stack");
    EXPECT_FALSE(Version->StackDescription().empty());
    EXPECT_FALSE(Version->SystemState().empty());
    EXPECT_GT(Version->SocketLimit(), 0u);
}

TEST(WinsockVersion, FieldsAreWidenedWithoutSignAndTextsEndAtTheirZeroOrField) {
    TIdWinsockStartupData Data;
    std::memset(&Data, 0, sizeof Data);
    Data.Version = 0x0101;
    Data.HighVersion = 0x0202;
    std::strcpy(Data.Description, "Sockets\0hidden");
    // With every byte of the field filled, the reader has to stop at the field's size; searching
    // for a zero would run on into the members behind it.
    std::memset(Data.SystemStatus, 'S', sizeof Data.SystemStatus);  // no zero at all
    // Both values have the top bit of 16 set. Widened through a signed type they would become -1
    // and -32768 instead of 65535 and 32768.
    Data.MaxSockets = 0xFFFF;
    Data.MaxDatagramSize = 0x8000;
    const TIdStackVersionWinsock Version(Data);
    EXPECT_EQ(Version.ActiveVersion(), 0x0101);
    EXPECT_EQ(Version.HighVersion(), 0x0202);
    EXPECT_EQ(Version.StackDescription(), "Sockets");
    EXPECT_EQ(Version.SystemState(), std::string(sizeof Data.SystemStatus, 'S'));
    EXPECT_EQ(Version.SocketLimit(), 65535u);
    EXPECT_EQ(Version.MaxDatagramBytes(), 32768u);
    EXPECT_EQ(Version.StackName(), "Winsock stack");
}

// Run with the library disabled in Wine (see the test registration); skipped otherwise.
TEST(WinsockMissing, StackCannotBeCreatedWithoutTheLibrary) {
    if (std::getenv("QV_WSOCK32_DISABLED") == nullptr) GTEST_SKIP() << "needs wsock32.dll disabled";
    try {
        // The constructor is expected to throw, so the failure line after it runs only if a stack
        // came into being.
        TIdStackWinsock Stack;
        ADD_FAILURE() << "the stack was created";
    } catch (const EIdStackCanNotLoadWinsock& E) {
        EXPECT_EQ(E.Message(), "wsock32.dll could not be loaded.");
    }
    // A failed load must leave no trace: the handle stays null, and the factory passes the same
    // exception on without setting TheStack.
    EXPECT_EQ(SocketLibraryHandle, nullptr);
    EXPECT_THROW(CreatePlatformStack(), EIdStackCanNotLoadWinsock);
    EXPECT_EQ(TheStack, nullptr);
}

TEST(WinsockSets, ListsAreCopiedInOrderAndLongListsRefused) {
    TIdWinsockDescriptorSet Set;
    // Filling the set with a nonzero pattern first means that a count or entry that
    // FillDescriptorSet forgot to write cannot look right by chance.
    std::memset(&Set, 0xAB, sizeof Set);
    FillDescriptorSet({7, 3, 5}, Set);
    EXPECT_EQ(Set.Count, 3u);
    EXPECT_EQ(Set.Descriptors[0], 7u);
    EXPECT_EQ(Set.Descriptors[2], 5u);
    // The list starts with an entry of its own, which shows that reading back replaces the content
    // and does not append to it.
    TIdSocketList Back{99};
    ReadDescriptorSet(Set, Back);
    EXPECT_EQ(Back, (TIdSocketList{7, 3, 5}));

    // 64 entries fill the set exactly. They all name the same descriptor, so the count also shows
    // that duplicates are copied one by one and not merged.
    FillDescriptorSet(TIdSocketList(64, 4), Set);
    EXPECT_EQ(Set.Count, 64u);
    try {
        FillDescriptorSet(TIdSocketList(65, 4), Set);
        ADD_FAILURE() << "65 descriptors accepted";
    } catch (const EIdStackSetSizeExceeded& E) {
        EXPECT_EQ(E.Message(), "Set Size Exceeded.");
    }
}

using WinsockStack = StackTest;

TEST_F(WinsockStack, PlatformStackIsTheWinsockBindingAndSendsFilesThroughTheLibrary) {
    EXPECT_NE(dynamic_cast<TIdStackWinsock*>(TheStack), nullptr);
    // Comparing the function pointer shows which sender is installed without sending a file;
    // TransmitWholeFile itself is exercised by the WinsockFileSend tests.
    EXPECT_EQ(FastFileSender, &TransmitWholeFile);  // Wine reports the NT family
}

TEST_F(WinsockStack, SelectTimesOutEmptyingTheListsAndWaitsForeverUntilReady) {
    TConnectedPair Pair;
    TIdSocketList Read{Pair.Server.Descriptor()};
    TIdSocketList Error{Pair.Server.Descriptor()};
    const auto Start = TClock::now();
    // 1500 ms is one second plus 500 ms. A wait that lost either part would last about 500 or 1000
    // ms and fall below the 1400 ms bound.
    EXPECT_EQ(TheStack->SelectSockets(&Read, nullptr, &Error, 1500), 0);
    const long long Waited = MsSince(Start);
    EXPECT_GE(Waited, 1400);
    EXPECT_LT(Waited, 10000);
    EXPECT_TRUE(Read.empty());
    EXPECT_TRUE(Error.empty());

    // The byte is sent 200 ms later, so the endless wait normally begins with nothing to read.
    // Pair is captured by reference, and Writer.get() below joins the thread's work before Pair
    // goes away.
    auto Writer = std::async(std::launch::async, [&Pair] {
        std::this_thread::sleep_for(200ms);
        return Pair.Client.SendData("x", 1, 0);
    });
    Read = {Pair.Server.Descriptor()};
    EXPECT_EQ(TheStack->SelectSockets(&Read, nullptr, nullptr, WaitForever), 1);
    EXPECT_EQ(Read, TIdSocketList{Pair.Server.Descriptor()});
    EXPECT_EQ(Writer.get(), 1);

    // The limit applies to the number of entries, not to distinct sockets: 65 copies of one
    // descriptor are refused.
    TIdSocketList TooMany(65, Pair.Server.Descriptor());
    EXPECT_THROW(TheStack->SelectSockets(&TooMany, nullptr, nullptr, 0), EIdStackSetSizeExceeded);
}

TEST_F(WinsockStack, BindingToNoAddressTakesEveryAddressAndLoopbackOnlyItself) {
    for (const std::string IP : {"", "127.0.0.1"}) {
        const int Descriptor = TheStack->NewSocket(Id_SOCK_STREAM, 0);
        ASSERT_EQ(TheStack->BindSocket(Descriptor, Id_PF_INET, IP, 0), 0);
        int Family = 0, Port = 0;
        std::string Bound;
        // Port 0 in the bind lets the system choose, so the real port is known only by asking the
        // socket afterwards, and it has to be above zero.
        TheStack->LocalAddressOf(Descriptor, Family, Bound, Port);
        EXPECT_EQ(Family, Id_PF_INET);
        EXPECT_EQ(Bound, IP.empty() ? "0.0.0.0" : IP);
        EXPECT_GT(Port, 0);
        TheStack->CloseDescriptor(Descriptor);
    }
}

TEST_F(WinsockStack, FailuresCarryTheLibrarysNumbers) {
    try {
        int Family = 0, Port = 0;
        std::string IP;
        TheStack->LocalAddressOf(12345, Family, IP, Port);
        ADD_FAILURE() << "no exception";
    } catch (const EIdSocketError& E) {
        // 10038 is the Winsock code for a descriptor that is not a socket; the message has to
        // carry both the number and its text.
        EXPECT_EQ(E.ErrorNumber(), 10038);
        EXPECT_EQ(E.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
    }
    const int Descriptor = TheStack->NewSocket(Id_SOCK_STREAM, 0);
    // No listener holds a port that was just found free, so loopback refuses the connection.
    // ConnectSocket reports this by returning -1, not by throwing, and the error number is read
    // before the close, which could replace it.
    EXPECT_EQ(TheStack->ConnectSocket(Descriptor, Id_PF_INET, "127.0.0.1", FreeTcpPort()), -1);
    EXPECT_EQ(TheStack->LastSocketError(), Id_WSAECONNREFUSED);
    TheStack->CloseDescriptor(Descriptor);
}

TEST_F(WinsockStack, ServicesByNameOrNumber) {
    EXPECT_EQ(TheStack->ServiceToPort("http"), 80);
    EXPECT_EQ(TheStack->ServiceToPort("telnet"), 23);
    // A string of digits is taken as the port itself, so it works for numbers that have no service
    // name.
    EXPECT_EQ(TheStack->ServiceToPort("8080"), 8080);
    try {
        TheStack->ServiceToPort("no-such-service");
        ADD_FAILURE() << "no exception";
    } catch (const EIdInvalidServiceName& E) {
        EXPECT_EQ(E.Message(), "no-such-service is not a valid service.");
    }
    const auto Names = TheStack->PortToServiceNames(80);
    ASSERT_GT(Names->Count(), 0);
    EXPECT_EQ(Names->Strings(0), "http");
}

TEST_F(WinsockStack, LookupsOfTheLocalHost) {
    EXPECT_FALSE(TheStack->LocalHostName().empty());
    EXPECT_EQ(TheStack->HostNameToAddress("localhost"), "127.0.0.1");
    EXPECT_GT(TheStack->ListLocalAddresses()->Count(), 0);
    const std::string First = TheStack->FirstLocalAddress();
    EXPECT_TRUE(TIdStack::IsDottedQuad(First) || TIdStack::IsIPv6Address(First)) << First;
}

class WinsockFileSend : public StackTest {
protected:
    // Collects at least ACount bytes unless the connection ends first. TCP may deliver the data in
    // pieces of any size, hence the loop; a close (0) or an error (negative) stops it and the
    // shorter text is returned, which the caller's comparison then catches.
    std::string Receive(TIdSocketHandle& AFrom, size_t ACount) {
        std::string Out;
        char Buffer[4096];
        while (Out.size() < ACount) {
            const int N = AFrom.ReceiveData(Buffer, sizeof Buffer, 0);
            if (N <= 0) break;
            Out.append(Buffer, static_cast<size_t>(N));
        }
        return Out;
    }
    TTempDir Dir;
};

TEST_F(WinsockFileSend, WholeFileArrivesAndItsSizeIsReturned) {
    std::string Content;
    // The I / 251 term keeps the bytes from repeating every 256. At I = 256 the sum is 1792 + 1,
    // whose low byte is 1, while at I = 0 it is 0, so a block that was lost or moved shows up in
    // the comparison.
    for (int I = 0; I < 300000; ++I) Content += static_cast<char>(I * 7 + I / 251);
    const std::string Path = Dir.WriteFile("payload.bin", Content);
    TConnectedPair Pair;
    // The reader has to run while the file is sent: 300000 bytes may not fit into the socket
    // buffers, and a blocking send would then wait for a reader that had not started.
    auto Received = std::async(std::launch::async, [&] { return Receive(Pair.Server, Content.size()); });
    EXPECT_EQ(TransmitWholeFile(Pair.Client.Descriptor(), Path), Content.size());
    // Compares inside EXPECT_TRUE so that a mismatch does not print both 300000-byte strings.
    EXPECT_TRUE(Received.get() == Content);

    // An empty file gives 0, the same value as a failure, so a caller cannot tell the two apart by
    // the result alone.
    const std::string Empty = Dir.WriteFile("empty.bin", "");
    EXPECT_EQ(TransmitWholeFile(Pair.Client.Descriptor(), Empty), 0u);
}

TEST_F(WinsockFileSend, FailuresSendNothingAndReportZero) {
    TConnectedPair Pair;
    EXPECT_EQ(TransmitWholeFile(Pair.Client.Descriptor(), Dir.Path() + "\\missing.bin"), 0u);
    const std::string Path = Dir.WriteFile("data.bin", "data");
    const int Unconnected = TheStack->NewSocket(Id_SOCK_STREAM, 0);
    // Here the file exists and the socket is at fault, so the failure comes from the sending side.
    // That is the case in which an open file handle could be left behind, and Windows normally
    // refuses to delete a file held that way.
    EXPECT_EQ(TransmitWholeFile(Unconnected, Path), 0u);
    TheStack->CloseDescriptor(Unconnected);
    // The file is closed again in every case: it can be replaced at once.
    EXPECT_TRUE(::DeleteFileA(Path.c_str()));
}

}  // namespace
