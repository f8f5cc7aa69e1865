/*
 * Exercises a single socket handle over real loopback sockets: binding, accepting, waiting,
 * receiving and closing, including closes made by one thread while another is inside a wait or a
 * receive. Listen and TConnectedPair supply the usual starting point; a pair connects before it
 * accepts on one thread, which works because the listener's backlog completes the connect. Tests
 * of blocking calls start the call on another thread, pause until it has probably blocked, close
 * the handle, and put a time limit on the result so that a missed wake fails instead of hanging.
 * The fixture keeps TheStack alive throughout, so handles and direct stack calls share it.
 * Descriptor checks ask the system itself, past the handle, whether a number is still open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "StackFixture.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// F_GETFD only reads the descriptor's flags, so probing changes nothing. The answer is about the
// number, not the socket: once another socket has reused the number it reads as open again.
bool DescriptorIsOpen(int ADescriptor) { return fcntl(ADescriptor, F_GETFD) != -1; }

// The cast drops fractions, so 99.9 ms counts as 99.
long long MsBetween(TClock::time_point AFrom, TClock::time_point ATo) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

/// Expects the exact message of the closed-handle exception from AFn.
template <class F>
void ExpectClosedGracefully(F AFn) {
    // ADD_FAILURE records the failure without throwing. An exception of another type is not caught
    // here and fails the calling test.
    try {
        AFn();
        ADD_FAILURE() << "no EIdConnClosedGracefully";
    } catch (const EIdConnClosedGracefully& E) {
        EXPECT_EQ(E.Message(), "Connection Closed Gracefully.");
    }
}

}  // namespace

using SocketHandleTest = StackTest;

TEST_F(SocketHandleTest, BindingTakesTheCollectionsDefaultPortAndShowsTheBoundAddress) {
    TIdSocketHandles Bindings(nullptr);
    const int Port = FreeTcpPort();
    // Set before AddBinding, because the new binding is expected to carry the port as soon as it
    // is added.
    Bindings.SetDefaultPort(Port);
    TIdSocketHandle* Binding = Bindings.AddBinding();
    EXPECT_EQ(Binding->Port(), Port);
    EXPECT_EQ(Binding->IP(), "");
    EXPECT_EQ(Bindings.BindingAt(0), Binding);
    EXPECT_THROW(Bindings.BindingAt(1), EListError);

    Binding->OpenSocket();
    Binding->BindLocal();
    // No address was set, so the bind covers every address, and IP() now gives what the system
    // bound instead of the empty string.
    EXPECT_EQ(Binding->IP(), "0.0.0.0");
    EXPECT_EQ(Binding->Port(), Port);

    // This handle belongs to no collection, so it starts at port 0, which asks the system to
    // choose; the real port has to be read back after the bind.
    TIdSocketHandle Loopback;
    EXPECT_EQ(Loopback.Port(), 0);
    Loopback.OpenSocket();
    Loopback.SetIP("127.0.0.1");
    Loopback.BindLocal();
    EXPECT_EQ(Loopback.IP(), "127.0.0.1");
    EXPECT_GT(Loopback.Port(), 0);  // the port the system chose
}

TEST_F(SocketHandleTest, BindingToAPortInUseRaisesCouldNotBind) {
    TIdSocketHandle First;
    Listen(First);
    TIdSocketHandle Second;
    Second.OpenSocket();
    Second.SetIP("127.0.0.1");
    Second.SetPort(First.Port());
    try {
        Second.BindLocal();
        ADD_FAILURE() << "second bind succeeded";
    } catch (const EIdCouldNotBindSocket& E) {
        EXPECT_EQ(E.Message(), "Could not bind socket. Address and port are already in use.");
    } catch (const EIdSocketError& E) {
        // Reached when the failed bind comes out as the general socket error instead of the
        // bind-specific one.
        ADD_FAILURE() << "socket error instead: " << E.Message();
    }
}

TEST_F(SocketHandleTest, BindingToAHostNameIsNotLookedUp) {
    TIdSocketHandle Handle;
    Handle.OpenSocket();
    Handle.SetIP("my.host");
    try {
        Handle.BindLocal();
        ADD_FAILURE() << "bound to a name";
    } catch (const EConvertError& E) {
        // The text is converted part by part at the dots, so the error names the first part, 'my',
        // and not the whole host name.
        EXPECT_EQ(E.Message(), "'my' is not a valid integer value");
    }
}

TEST_F(SocketHandleTest, AcceptFillsLocalAndPeerAddresses) {
    TConnectedPair Pair;
    EXPECT_TRUE(Pair.Server.SocketOpen());
    EXPECT_EQ(Pair.Server.IP(), "127.0.0.1");
    EXPECT_EQ(Pair.Server.Port(), Pair.Listener.Port());
    EXPECT_EQ(Pair.Server.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(Pair.Server.PeerPortNumber(), Pair.Client.Port());
    EXPECT_EQ(Pair.Client.PeerPortNumber(), Pair.Listener.Port());
    // Without this, two ports left at 0 would satisfy the cross-checks above.
    EXPECT_NE(Pair.Client.Port(), 0);

    ASSERT_EQ(Pair.Client.SendData("hello", 5), 5);
    ASSERT_TRUE(Pair.Server.WaitReadable(5000));
    // Zero filled, so the 5 received bytes are followed by a terminator and the buffer can be read
    // as a C string.
    char Buffer[16] = {};
    EXPECT_EQ(Pair.Server.ReceiveData(Buffer, sizeof(Buffer)), 5);
    EXPECT_EQ(std::string(Buffer), "hello");
}

// A wait that finds its bytes there already takes no descriptor of its own (the wake
// channel that lets a close end a wait); one that has to wait still ends at a close.
TEST_F(SocketHandleTest, WaitThatFindsBytesThereTakesNoDescriptor) {
    TConnectedPair Pair;
    ASSERT_EQ(Pair.Client.SendData("x", 1), 1);
    // Arrived, seen past the handle, which has not waited yet.
    TIdSocketList Read{Pair.Server.Descriptor()};
    ASSERT_EQ(TheStack->SelectSockets(&Read, nullptr, nullptr, 5000), 1);
    // The lowest free number: what the wait would take.
    const int Free = TheStack->NewSocket(Id_SOCK_STREAM, 0);
    // Free is now the number the next descriptor will get. If the wait opened one and kept it,
    // that one would occupy Free and Next would come out different.
    TheStack->CloseDescriptor(Free);
    EXPECT_TRUE(Pair.Server.WaitReadable(WaitForever));
    const int Next = TheStack->NewSocket(Id_SOCK_STREAM, 0);
    EXPECT_EQ(Next, Free);
    TheStack->CloseDescriptor(Next);

    char Byte;
    // Takes the byte away, so that the next wait finds nothing and has to block.
    ASSERT_EQ(Pair.Server.ReceiveData(&Byte, 1), 1);
    // The future is declared after Pair and so destroyed before it, and the destructor of a
    // std::async future waits for its thread. The lambda therefore cannot outlive the handle it
    // refers to, even when an assertion leaves early.
    auto Waiting = std::async(std::launch::async, [&] { return Pair.Server.WaitReadable(WaitForever); });
    // The close has to come second: a wait started on a closed handle raises
    // EIdConnClosedGracefully, which get() would rethrow here, whereas an interrupted wait returns
    // false.
    std::this_thread::sleep_for(50ms);
    Pair.Server.CloseSocketHandle();
    ASSERT_EQ(Waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(Waiting.get());
}

TEST_F(SocketHandleTest, PeerCloseShowsAsReadableWithZeroBytes) {
    TConnectedPair Pair;
    // A quiet open connection is not readable, which shows that the true result below comes from
    // the close.
    EXPECT_FALSE(Pair.Server.WaitReadable(20));
    Pair.Client.CloseSocketHandle();
    ASSERT_TRUE(Pair.Server.WaitReadable(5000));
    char Byte;
    EXPECT_EQ(Pair.Server.ReceiveData(&Byte, 1), 0);
}

TEST_F(SocketHandleTest, CloseWithAndWithoutLocalClearing) {
    TIdSocketHandle Idle;
    Idle.SetIP("127.0.0.1");
    Idle.SetPort(1234);
    Idle.CloseSocketHandle();
    Idle.CloseSocketHandle();
    EXPECT_EQ(Idle.IP(), "127.0.0.1");  // nothing happens without a socket
    EXPECT_EQ(Idle.Port(), 1234);

    TConnectedPair Pair;
    // Kept before the close, since Descriptor() gives -1 afterwards.
    const int Descriptor = Pair.Server.Descriptor();
    const int LocalPort = Pair.Server.Port();
    Pair.Server.CloseSocketHandle(false);
    EXPECT_FALSE(Pair.Server.SocketOpen());
    EXPECT_EQ(Pair.Server.Descriptor(), -1);
    EXPECT_FALSE(DescriptorIsOpen(Descriptor));
    EXPECT_EQ(Pair.Server.IP(), "127.0.0.1");
    EXPECT_EQ(Pair.Server.Port(), LocalPort);
    // The false argument keeps only the local end; the peer's address and port are cleared all the
    // same.
    EXPECT_EQ(Pair.Server.PeerAddress(), "");
    EXPECT_EQ(Pair.Server.PeerPortNumber(), 0);

    Pair.Client.CloseSocketHandle(true);
    EXPECT_EQ(Pair.Client.IP(), "");
    EXPECT_EQ(Pair.Client.Port(), 0);
}

TEST_F(SocketHandleTest, OpeningAnOpenHandleClosesTheOldSocketAndClearsTheLocalAddress) {
    TIdSocketHandle Handle;
    Listen(Handle);
    const int Old = Handle.Descriptor();
    Handle.OpenSocket();
    EXPECT_TRUE(Handle.SocketOpen());
    EXPECT_EQ(Handle.IP(), "");
    EXPECT_EQ(Handle.Port(), 0);
    // The number may be reused at once by the new socket; the old one must not be listening.
    if (Handle.Descriptor() != Old) {
        EXPECT_FALSE(DescriptorIsOpen(Old));
    }
}

TEST_F(SocketHandleTest, ResetForgetsWithoutClosing) {
    // Held by pointer so that the destructor can be run before the descriptor is checked.
    auto Handle = std::make_unique<TIdSocketHandle>();
    Handle->OpenSocket();
    const int Descriptor = Handle->Descriptor();
    Handle->ResetAddresses(true);
    EXPECT_FALSE(Handle->SocketOpen());
    EXPECT_EQ(Handle->Descriptor(), -1);
    Handle.reset();
    EXPECT_TRUE(DescriptorIsOpen(Descriptor));
    // After ResetAddresses(true) the handle no longer owns the descriptor, so the test has to
    // close it.
    close(Descriptor);
}

TEST_F(SocketHandleTest, WaitOnClosedHandleRaisesAtOnce) {
    TIdSocketHandle Handle;
    // A handle never opened and one opened and then closed must both raise. With WaitForever, a
    // wait that did not check first could hang.
    ExpectClosedGracefully([&] { Handle.WaitReadable(WaitForever); });
    TConnectedPair Pair;
    Pair.Server.CloseSocketHandle();
    ExpectClosedGracefully([&] { Pair.Server.WaitReadable(WaitForever); });
    // Calls on a closed handle fail like calls on a closed socket.
    char Byte;
    EXPECT_EQ(Pair.Server.ReceiveData(&Byte, 1), -1);
    EXPECT_EQ(TheStack->LastSocketError(), 10038);
}

TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesAWaiter) {
    struct TCase {
        const char* Name;
        bool Listening;
    } const Cases[] = {{"connection", false}, {"listening binding", true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TConnectedPair Pair;
        // A reference, so that both cases wait on and close the pair's own handle.
        TIdSocketHandle& Waited = Case.Listening ? Pair.Listener : Pair.Server;
        const int Descriptor = Waited.Descriptor();
        std::atomic<bool> Entered{false};
        auto Waiter = std::async(std::launch::async, [&] {
            Entered = true;
            const bool Readable = Waited.WaitReadable(WaitForever);
            // The time is taken on the waiting thread, so a delay in waking the test's thread does
            // not count.
            return std::make_pair(Readable, TClock::now());
        });
        while (!Entered) std::this_thread::yield();
        std::this_thread::sleep_for(100ms);  // let it block in the wait
        // Still running means that the wait has not returned early by itself, which could
        // otherwise pass for a wake by the close.
        ASSERT_EQ(Waiter.wait_for(0ms), std::future_status::timeout);

        const auto Closed = TClock::now();
        Waited.CloseSocketHandle(false);
        ASSERT_EQ(Waiter.wait_for(5s), std::future_status::ready);
        const auto [Readable, Returned] = Waiter.get();
        EXPECT_FALSE(Readable);
        EXPECT_LT(MsBetween(Closed, Returned), 100);
        EXPECT_FALSE(DescriptorIsOpen(Descriptor));
        // The wait that was interrupted returned false; one started after the close raises
        // instead, even with a time limit.
        ExpectClosedGracefully([&] { Waited.WaitReadable(1000); });
    }
}

TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesABlockedReceive) {
    TConnectedPair Pair;
    const int Descriptor = Pair.Server.Descriptor();
    std::atomic<bool> Entered{false};
    auto Receiver = std::async(std::launch::async, [&] {
        char Byte;
        Entered = true;
        const int Result = Pair.Server.ReceiveData(&Byte, 1);
        // Read inside the lambda because the last error number belongs to the thread whose call
        // failed.
        return std::make_pair(Result, TheStack->LastSocketError());
    });
    while (!Entered) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    Pair.Server.CloseSocketHandle();
    ASSERT_EQ(Receiver.wait_for(5s), std::future_status::ready);
    // It ends as any receive after this side shut receiving down.
    EXPECT_EQ(Receiver.get(), std::make_pair(-1, Id_WSAESHUTDOWN));
    // Closed only after the receive left it: by the last call out, the receive itself.
    EXPECT_FALSE(DescriptorIsOpen(Descriptor));
}

TEST_F(SocketHandleTest, ConcurrentClosesCloseEachDescriptorOnce) {
    // A second close of a number would hit a socket another thread just opened
    // with it; the canaries below would then find theirs gone.
    std::atomic<bool> Stop{false};
    std::atomic<int> LostCanaries{0};
    std::vector<std::thread> Canaries;
    for (int t = 0; t < 2; ++t) {
        // Each pass opens a new socket, so numbers freed by the rounds below are soon in use
        // again.
        Canaries.emplace_back([&] {
            while (!Stop) {
                TIdSocketHandle Canary;
                Canary.OpenSocket();
                const int Descriptor = Canary.Descriptor();
                // Gives the closing threads a chance to run between the open and the check, which
                // is when a stray close would do harm.
                std::this_thread::yield();
                if (!DescriptorIsOpen(Descriptor)) ++LostCanaries;
            }
        });
    }
    for (int Round = 0; Round < 300; ++Round) {
        TConnectedPair Pair;
        std::atomic<int> Ready{0};
        auto Close = [&] {
            // Two closers and the waiter make 3. Both closers spin until all have arrived, so
            // their closes start close together.
            ++Ready;
            while (Ready < 3) std::this_thread::yield();
            Pair.Server.CloseSocketHandle();
        };
        std::thread A(Close), B(Close);
        std::thread Waiter([&] {
            ++Ready;
            // The loop ends only through the exception: a wait cut short by the close returns
            // false, and the next call finds the handle closed and raises.
            try {
                while (true) Pair.Server.WaitReadable(WaitForever);
            } catch (const EIdConnClosedGracefully&) {
            }
        });
        // All three threads refer to this round's Pair, so they must be joined before it goes out
        // of scope.
        A.join();
        B.join();
        Waiter.join();
        EXPECT_FALSE(Pair.Server.SocketOpen());
    }
    Stop = true;
    for (auto& T : Canaries) T.join();
    EXPECT_EQ(LostCanaries, 0);
}

TEST_F(SocketHandleTest, AcceptedOnEveryAddressOrConnectedTellsItsLocalEndHoweverItIsRead) {
    // A listener on every address does not know which one a client reached, and a connect
    // picks the client's port: each handle finds out, also when its local end is first
    // read after a close that keeps it, or through a copy.
    const struct {
        const char* Name;
        std::function<void(TIdSocketHandle& AHandle, std::string& VIP, int& VPort)> Read;
    } Cases[] = {
        {"read at once",
         [](TIdSocketHandle& AAccepted, std::string& VIP, int& VPort) {
             VIP = AAccepted.IP();
             VPort = AAccepted.Port();
         }},
        {"read after a close that keeps it",
         [](TIdSocketHandle& AAccepted, std::string& VIP, int& VPort) {
             // Once the socket is gone the system can no longer be asked, so the handle must have
             // fetched its local end by then.
             AAccepted.CloseSocketHandle(false);
             VIP = AAccepted.IP();
             VPort = AAccepted.Port();
         }},
        {"read from a copy",
         [](TIdSocketHandle& AAccepted, std::string& VIP, int& VPort) {
             // The copy has no socket to ask, so it knows only what Assign took from the source.
             TIdSocketHandle Copy;
             Copy.Assign(AAccepted);
             VIP = Copy.IP();
             VPort = Copy.Port();
         }},
        {"port set before the address is read",
         [](TIdSocketHandle& AAccepted, std::string& VIP, int& VPort) {
             VPort = AAccepted.Port();
             // With real port 5000 the handle is set to 5001, and 5001 - 1 gives 5000 again. If
             // reading the address also refreshed the port, the result would be 4999.
             AAccepted.SetPort(VPort + 1);
             VIP = AAccepted.IP();
             VPort = AAccepted.Port() - 1;
         }},
    };
    for (const bool ReadAccepted : {true, false}) {
        for (const auto& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + (ReadAccepted ? ", accepted end" : ", connected end"));
            TIdSocketHandle Listener;
            Listener.OpenSocket();
            Listener.SetPort(0);
            Listener.BindLocal();
            Listener.StartListening(4);
            ASSERT_EQ(Listener.IP(), "0.0.0.0");
            TIdSocketHandle Client;
            Client.OpenSocket();
            Client.SetPeerAddress("127.0.0.1", Listener.Port());
            ASSERT_EQ(Client.ConnectToPeer(), 0);
            TIdSocketHandle Accepted;
            Accepted.AcceptConnection(Listener);
            // Each end's port as the other end saw it, read before the case's own reading.
            const int ClientPort = Accepted.PeerPortNumber();
            EXPECT_EQ(Client.PeerPortNumber(), Listener.Port());
            std::string IP;
            int Port = 0;
            Case.Read(ReadAccepted ? Accepted : Client, IP, Port);
            EXPECT_EQ(IP, "127.0.0.1");
            // An accepted socket has its listener's port. Client.Port() is not used for the other
            // end, since calling it would itself be the first reading that the case is about.
            EXPECT_EQ(Port, ReadAccepted ? Listener.Port() : ClientPort);
        }
    }
}

TEST_F(SocketHandleTest, AcceptOnAClosedListeningHandleFailsCleanly) {
    TIdSocketHandle Listener;
    Listen(Listener);
    Listener.CloseSocketHandle();
    // A socket opened now may well get the old number; it must not be accepted on.
    TIdSocketHandle Other;
    Listen(Other);
    TIdSocketHandle Accepted;
    try {
        // An accept on the old number could reach Other, where no client ever comes, and wait
        // without end.
        Accepted.AcceptConnection(Listener);
        ADD_FAILURE() << "accepted on a closed handle";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.ErrorNumber(), 10038);
    }
    EXPECT_FALSE(Accepted.SocketOpen());
}

TEST_F(SocketHandleTest, AssignCopiesAddressesOnly) {
    TConnectedPair Pair;
    TIdSocketHandle Copy;
    Copy.Assign(Pair.Server);
    EXPECT_EQ(Copy.IP(), Pair.Server.IP());
    EXPECT_EQ(Copy.Port(), Pair.Server.Port());
    EXPECT_EQ(Copy.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(Copy.PeerPortNumber(), Pair.Server.PeerPortNumber());
    // Only one handle may own a descriptor; a copied number would be closed twice.
    EXPECT_FALSE(Copy.SocketOpen());
    EXPECT_EQ(Copy.Descriptor(), -1);

    TIdSocketHandles Source(nullptr), Target(nullptr);
    // One binding has only its port set and the other only its address, so a swapped order or a
    // field left out shows up.
    Source.AddBinding()->SetPort(81);
    Source.AddBinding()->SetIP("127.0.0.1");
    Target.Assign(Source);
    ASSERT_EQ(Target.Count(), 2);
    EXPECT_EQ(Target.BindingAt(0)->Port(), 81);
    EXPECT_EQ(Target.BindingAt(1)->IP(), "127.0.0.1");

    // A collection is no source for a single handle, and the mismatch must raise.
    EXPECT_THROW(Copy.Assign(Source), EConvertError);
}
