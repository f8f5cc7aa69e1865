/*
 * Checks the helper that runs outside programs as test peers: starting them with arguments,
 * waiting until they listen, stopping them and reporting failures. It uses real child processes,
 * and the first test also talks to its child over a loopback socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PeerProcess.h"

// The helpers every peer test relies on: starting, readiness, stopping.
namespace {

// Reads until the peer closes the connection. A failed connect gives an empty string, which then
// shows up as a mismatch in the caller.
std::string ReadAllFrom(int Port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(PeerProcess, ReadinessCheckLeavesAOneShotPeerItsOnlyClient) {
    const int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    TPeerProcess peer;
    // The script accepts one client and exits. A readiness check that connected to the port would
    // use up that accept, and the read below would not get "hello".
    ASSERT_TRUE(peer.Start({"python3", "-c",
                            "import socket,sys\n"
                            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1)\n"
                            "c,_=s.accept(); c.sendall(b'hello'); c.close()\n",
                            std::to_string(port)}))
        << peer.Error();
    ASSERT_TRUE(peer.WaitListening(port)) << peer.Error();
    EXPECT_EQ(ReadAllFrom(port), "hello");
}

TEST(PeerProcess, StopEndsTheChildByItsPid) {
    TPeerProcess peer;
    ASSERT_TRUE(peer.Start({"sleep", "60"}));
    pid_t pid = peer.Pid();
    EXPECT_TRUE(peer.Running());
    peer.Stop();
    EXPECT_FALSE(peer.Running());
    // Signal 0 delivers nothing and only tests whether the PID exists; a child that ended but was
    // not reaped would still be found.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the PID is gone
}

TEST(PeerProcess, FailuresAreReported) {
    TPeerProcess missing;
    EXPECT_FALSE(missing.Start({"no-such-program-here"}));
    EXPECT_NE(missing.Error().find("cannot start"), std::string::npos);

    TPeerProcess quitter;
    // Start succeeds because the program exists; it then ends without listening, which must be
    // reported as an exit, not as a time-out.
    ASSERT_TRUE(quitter.Start({"true"}));
    EXPECT_FALSE(quitter.WaitListening(FreeTcpPort(), 5000));
    EXPECT_EQ(quitter.Error(), "peer exited before listening");
    EXPECT_EQ(FindProgram("no-such-program-here"), "");
    EXPECT_NE(FindProgram("sh"), "");
}

}  // namespace
