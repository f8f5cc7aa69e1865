// Telnet client against real Telnet servers on 127.0.0.1: one that offers a
// dozen options and asks for the terminal type, one that never asks.
#include "telnet/IdTelnet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "TelnetTestSupport.h"

using namespace std::chrono_literals;

namespace {

// Prints the terminal type the server gave it. The pause matters: the
// server drops output that a program writes just before it exits.
const char* const ShowTermScript =
    "#!/bin/sh\n"
    "echo \"TERM=[${TERM-<unset>}]\"\n"
    "sleep 1\n";

class TelnetPeers : public ::testing::Test {
protected:
    void SetUp() override {
        Script = Dir.WriteFile("showterm.sh", ShowTermScript);
        ASSERT_EQ(::chmod(Script.c_str(), 0755), 0);
        Recorder = std::make_unique<TSentRecorder>(nullptr);
        Client = std::make_unique<TIdTelnet>(nullptr);
        Client->SetHost("127.0.0.1");
        Client->SetIntercept(Recorder.get());
        Client->SetInterceptEnabled(true);
        Client->OnDataAvailable = [this](const std::string& ABuffer) { Data += ABuffer; };
        Client->OnTelnetCommand = [this](TComponent*, TTelnetCommand AStatus) {
            std::scoped_lock Guard(EventLock);
            Events.push_back(AStatus);
        };
    }

    void TearDown() override {
        Client.reset();
        Recorder.reset();
        Peer.Stop();
    }

    /// Opens a session and waits until the server has ended it.
    void RunSession() {
        Data.clear();
        Recorder->Clear();
        ASSERT_NO_THROW(Client->OpenConnection());
        ASSERT_NE(Client->ReaderThread(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return Client->ReaderThread() == nullptr; }, 20s))
            << "session did not end; data so far: " << Data;
        EXPECT_EQ(Client->LastReaderFailure(), "Connection Closed Gracefully.");
        EXPECT_FALSE(Client->IsConnected());
    }

    bool SawEvent(TTelnetCommand AStatus) {
        std::scoped_lock Guard(EventLock);
        for (auto E : Events)
            if (E == AStatus) return true;
        return false;
    }

    TTempDir Dir;
    std::string Script;
    TPeerProcess Peer;
    std::unique_ptr<TSentRecorder> Recorder;
    std::unique_ptr<TIdTelnet> Client;
    std::string Data;      // main thread only
    std::mutex EventLock;  // guards Events
    std::vector<TTelnetCommand> Events;
};

bool Contains(const std::string& AHaystack, const std::string& ANeedle) {
    return AHaystack.find(ANeedle) != std::string::npos;
}

TEST_F(TelnetPeers, TerminalTypeReachesServerThatAsksForIt) {
    ASSERT_NE(FindProgram("socat"), "") << "socat is not installed";
    ASSERT_EQ(::access("/usr/sbin/telnetd", X_OK), 0) << "inetutils-telnetd is not installed";
    const int Port = FreeTcpPort();
    ASSERT_TRUE(Peer.Start({"socat", "TCP-LISTEN:" + std::to_string(Port) + ",bind=127.0.0.1,reuseaddr,fork",
                            // Quoted: the script's path may hold socat's separators (on the
                            // Windows side it lies below a drive whose name ends in a colon).
                            "EXEC:'/usr/sbin/telnetd -h -E " + Script + "',nofork"},
                           "", Dir.Path() + "/socat.log"))
        << Peer.Error();
    ASSERT_TRUE(Peer.WaitListening(Port));
    // Still running: the listener is ours, not another program's that took the port.
    ASSERT_TRUE(Peer.Running());
    Client->SetPort(Port);

    RunSession();
    EXPECT_TRUE(Contains(Data, "TERM=[dumb]")) << Data;
    const std::string Sent = Recorder->Sent();
    // The server's opening offers, answered in order: refuse its two WILLs,
    // agree to send the terminal type, refuse the four other DOs.
    const std::string Opening = Bytes(
        {255, 254, 37, 255, 254, 38, 255, 251, 24, 255, 252, 32, 255, 252, 35, 255, 252, 39, 255, 252, 36});
    EXPECT_EQ(Sent.substr(0, Opening.size()), Opening);
    EXPECT_TRUE(Contains(Sent, Bytes({255, 250, 24, 0, 'd', 'u', 'm', 'b', 255, 240})));
    EXPECT_TRUE(Contains(Sent, Bytes({255, 254, 3})));   // no SUPPRESS-GO-AHEAD
    EXPECT_TRUE(Contains(Sent, Bytes({255, 252, 34})));  // no LINEMODE
    EXPECT_TRUE(Contains(Sent, Bytes({255, 252, 31})));  // no window size
    EXPECT_TRUE(Contains(Sent, Bytes({255, 253, 1})));   // the server may echo
    EXPECT_TRUE(SawEvent(ecPeerEchoes));

    // The next session starts from scratch and works the same.
    RunSession();
    EXPECT_TRUE(Contains(Data, "TERM=[dumb]")) << Data;
    EXPECT_EQ(Recorder->Sent().substr(0, Opening.size()), Opening);
}

// The server comes from a package that must not be installed here (it would
// replace the system's tools), so its binary is unpacked into the build tree
// once and reused. The unpacking runs as a peer, among the machine's own
// programs: a Windows test program reaches the package tools that way too.
std::string UnpackedBusybox(const TTempDir& ADir) {
    const std::string Cache = QV_TELNET_PEER_CACHE;
    const std::string Binary = Cache + "/bbroot/bin/busybox";
    const std::string Command = "test -x '" + Binary + "' || { mkdir -p '" + Cache + "' && cd '" + Cache +
                                "' && apt-get download busybox-static >download.log 2>&1" +
                                " && dpkg-deb -x busybox-static_*.deb bbroot; }; test -x '" + Binary +
                                "' && echo unpacked";
    const std::string Log = ADir.Path() + "/unpack.log";
    TPeerProcess Unpack;
    if (!Unpack.Start({"sh", "-c", Command}, "", Log)) return std::string();
    const auto Deadline = std::chrono::steady_clock::now() + 300s;
    while (Unpack.Running() && std::chrono::steady_clock::now() < Deadline) std::this_thread::sleep_for(20ms);
    Unpack.Stop();
    std::ifstream In(Log);
    const std::string Said((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    return Said.find("unpacked") != std::string::npos ? Binary : std::string();
}

TEST_F(TelnetPeers, SessionWorksWithServerThatNeverAsksForTerminal) {
    const std::string Busybox = UnpackedBusybox(Dir);
    ASSERT_NE(Busybox, "") << "could not unpack busybox-static into " << QV_TELNET_PEER_CACHE;
    const int Port = FreeTcpPort();
    ASSERT_TRUE(Peer.Start({Busybox, "telnetd", "-F", "-b", "127.0.0.1", "-p", std::to_string(Port), "-f",
                            "/dev/null", "-l", Script},
                           "", Dir.Path() + "/bb.log"))
        << Peer.Error();
    ASSERT_TRUE(Peer.WaitListening(Port));
    // Still running: the listener is ours, not another program's that took the port.
    ASSERT_TRUE(Peer.Running());
    Client->SetPort(Port);

    RunSession();
    EXPECT_TRUE(Contains(Data, "TERM=[")) << Data;
    // DO ECHO, DO NAWS, WILL ECHO, WILL SGA answered in order.
    const std::string Opening = Bytes({255, 251, 1, 255, 252, 31, 255, 253, 1, 255, 254, 3});
    EXPECT_EQ(Recorder->Sent().substr(0, Opening.size()), Opening);
    EXPECT_FALSE(Contains(Recorder->Sent(), Bytes({255, 250, 24})));
    EXPECT_TRUE(SawEvent(ecClientEchoes));
    EXPECT_TRUE(SawEvent(ecPeerEchoes));

    RunSession();
    EXPECT_TRUE(Contains(Data, "TERM=[")) << Data;
}

}  // namespace
