// The peer helper of the Windows tests: Linux peers started through Wine,
// watched and stopped by their Unix PID.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <fstream>
#include <string>

#include "PeerProcess.h"

namespace {

// Collects bytes until recv returns 0 for a closed connection or a negative value for an error. A
// failed connect gives an empty string.
std::string ReadAllFrom(int Port) {
    const SOCKET S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<u_short>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string Out;
    if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
        char Buffer[256];
        int N;
        while ((N = ::recv(S, Buffer, sizeof Buffer, 0)) > 0) Out.append(Buffer, static_cast<size_t>(N));
    }
    ::closesocket(S);
    return Out;
}

TEST(PeerProcess, ReadinessCheckLeavesAOneShotPeerItsOnlyClient) {
    const int Port = FreeTcpPort();
    ASSERT_GT(Port, 0);
    TPeerProcess Peer;
    // The peer serves a single accept and ends, so WaitListening must find out about the port
    // without connecting; otherwise ReadAllFrom would come too late for the greeting.
    ASSERT_TRUE(Peer.Start({"python3", "-c",
                            "import socket,sys\n"
                            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1)\n"
                            "c,_=s.accept(); c.sendall(b'hello'); c.close()\n",
                            std::to_string(Port)}))
        << Peer.Error();
    ASSERT_TRUE(Peer.WaitListening(Port)) << Peer.Error();
    EXPECT_EQ(ReadAllFrom(Port), "hello");
}

TEST(PeerProcess, StopEndsThePeerByItsPidAndWindowsPathsReachItAsUnixPaths) {
    TTempDir Dir;
    const std::string Log = Dir.Path() + "\\peer.log";
    TPeerProcess Peer;
    // With sh -c, the argument after the script becomes $0, so echo prints the directory as the
    // peer received it. The exec replaces the shell with sleep under the same PID, so stopping
    // that PID stops the sleep and leaves no child of the shell behind.
    ASSERT_TRUE(Peer.Start({"sh", "-c", "echo \"$0\"; exec sleep 60", Dir.Path()}, Dir.Path(), Log))
        << Peer.Error();
    EXPECT_GT(Peer.Pid(), 1);
    EXPECT_TRUE(Peer.Running());
    Peer.Stop();
    EXPECT_FALSE(Peer.Running());
    TPeerProcess Check;
    ASSERT_TRUE(
        Check.Start({"sh", "-c", "test -d \"/proc/$0\" && exit 1; exit 0", std::to_string(Peer.Pid())}));
    // The log is read after Stop, when the peer has already written its line and no longer runs.
    std::ifstream In(Log);
    std::string Line;
    std::getline(In, Line);
    EXPECT_EQ(Line.rfind("/", 0), 0u) << Line;  // the directory as the Unix side names it
}

TEST(PeerProcess, FailuresAreReported) {
    TPeerProcess Missing;
    EXPECT_FALSE(Missing.Start({"no-such-program-here"}));
    EXPECT_NE(Missing.Error().find("cannot start"), std::string::npos);

    TPeerProcess Quitter;
    // The program starts and ends at once, so the wait must notice the exit and name it as the
    // reason.
    ASSERT_TRUE(Quitter.Start({"true"}));
    EXPECT_FALSE(Quitter.WaitListening(FreeTcpPort(), 5000));
    EXPECT_EQ(Quitter.Error(), "peer exited before listening");
    // An empty string is the not-found result, so callers can test for a program before they start
    // it.
    EXPECT_EQ(FindProgram("no-such-program-here"), "");
    EXPECT_NE(FindProgram("sh"), "");
}

}  // namespace
