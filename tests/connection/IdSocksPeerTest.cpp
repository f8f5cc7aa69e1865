// IdSocksPeerTest.cpp - the SOCKS client through real proxies started on 127.0.0.1, carrying
// traffic to a local echo server.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "ConnectionTestSupport.h"
#include "PeerProcess.h"

namespace {

/// A running proxy program, stopped by its PID when the test ends.
class TProxy {
public:
    /// Starts AArgv (with "PORT" replaced by a free port) and waits until it listens.
    explicit TProxy(std::vector<std::string> AArgv) {
        const std::string program = FindProgram(AArgv[0]);
        if (program.empty()) {
            ADD_FAILURE() << AArgv[0] << " is not installed (see tools/packages.txt)";
            return;
        }
        for (int attempt = 0; attempt < 3 && !FReady; ++attempt) {
            FPort = FreeTcpPort();
            std::vector<std::string> argv = AArgv;
            for (auto& arg : argv) {
                const auto at = arg.find("PORT");
                if (at != std::string::npos) {
                    arg.replace(at, 4, std::to_string(FPort));
                }
            }
            if (!FProcess.Start(argv, "", FDir.Path() + "/proxy.log")) {
                ADD_FAILURE() << FProcess.Error();
                return;
            }
            FReady = FProcess.WaitListening(FPort, 10000);
            if (!FReady) {
                FProcess.Stop();
            }
        }
        if (!FReady) {
            ADD_FAILURE() << AArgv[0] << " did not start listening";
        }
    }
    ~TProxy() { FProcess.Stop(); }

    bool Ready() const { return FReady; }
    int Port() const { return FPort; }
    const TTempDir& Dir() const { return FDir; }

private:
    TTempDir FDir;
    TPeerProcess FProcess;
    int FPort = 0;
    bool FReady = false;
};

/// danted wants its configuration in a file; PORT is filled in when the proxy starts.
std::vector<std::string> DantedArgs(const TTempDir& ADir, int APort) {
    const std::string conf = ADir.WriteFile("danted.conf",
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " + std::to_string(APort) + "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: none\n"
        "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
        "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: error connect\n}\n");
    return {"danted", "-f", conf, "-p", ADir.Path() + "/danted.pid"};
}

/// danted takes its port from the configuration, so it gets a launcher of its own.
class TDanted {
public:
    TDanted() {
        const std::string program = FindProgram("danted");
        if (program.empty()) {
            ADD_FAILURE() << "danted is not installed (see tools/packages.txt)";
            return;
        }
        for (int attempt = 0; attempt < 3 && !FReady; ++attempt) {
            FPort = FreeTcpPort();
            if (!FProcess.Start(DantedArgs(FDir, FPort), "", FDir.Path() + "/danted.log")) {
                ADD_FAILURE() << FProcess.Error();
                return;
            }
            FReady = FProcess.WaitListening(FPort, 10000);
            if (!FReady) {
                FProcess.Stop();
            }
        }
        if (!FReady) {
            ADD_FAILURE() << "danted did not start listening";
        }
    }
    ~TDanted() { FProcess.Stop(); }

    bool Ready() const { return FReady; }
    int Port() const { return FPort; }

private:
    TTempDir FDir;
    TPeerProcess FProcess;
    int FPort = 0;
    bool FReady = false;
};

std::unique_ptr<TIdTCPClient> ViaProxy(int AProxyPort, TSocksVersion AVersion,
                                       const std::string& AHost, int APort) {
    auto client = std::make_unique<TIdTCPClient>(nullptr);
    client->SocksInfo()->SetVersion(AVersion);
    client->SocksInfo()->SetHost("127.0.0.1");
    client->SocksInfo()->SetPort(AProxyPort);
    client->SetHost(AHost);
    client->SetPort(APort);
    return client;
}

/// A line and a large block go to the echo server through the proxy and come back.
void ExpectEchoThrough(TIdTCPClient& AClient) {
    AClient.WriteLine("hello through the proxy");
    EXPECT_EQ(AClient.ReadLine(), "hello through the proxy");
    std::string block(200000, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 7);
    }
    AClient.WriteText(block);
    std::string back(block.size(), '\0');
    AClient.ReadExactly(back.data(), static_cast<int32_t>(back.size()));
    EXPECT_TRUE(back == block);
    AClient.DropConnection();
}

template <class E>
void ExpectOpenFails(TIdTCPClient& AClient, const std::string& AMessage) {
    try {
        AClient.OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocksError& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.Message();
        EXPECT_EQ(e.Message(), AMessage);
    }
    AClient.DropConnection();
}

std::string PerlServer() {
    return std::string(QV_CONNECTION_TEST_DIR) + "/socks_server.pl";
}

}  // namespace

TEST(SocksPeerDanted, Socks4WithDottedTarget) {
    TEchoServer echo;
    TDanted proxy;
    ASSERT_TRUE(proxy.Ready());
    auto client = ViaProxy(proxy.Port(), svSocks4, "127.0.0.1", echo.Port());
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto refused = ViaProxy(proxy.Port(), svSocks4, "127.0.0.1", ClosedTcpPort());
    ExpectOpenFails<EIdSocksRequestFailed>(*refused, "Request rejected or failed.");
}

TEST(SocksPeerDanted, Socks5WithoutAuthentication) {
    TEchoServer echo;
    TDanted proxy;
    ASSERT_TRUE(proxy.Ready());
    auto client = ViaProxy(proxy.Port(), svSocks5, "127.0.0.1", echo.Port());
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto refused = ViaProxy(proxy.Port(), svSocks5, "127.0.0.1", ClosedTcpPort());
    ExpectOpenFails<EIdSocksServerConnectionRefusedError>(*refused, "Connection refused.");
}

TEST(SocksPeerMicrosocks, Socks5WithUsernameAndPassword) {
    TEchoServer echo;
    TProxy proxy({"microsocks", "-i", "127.0.0.1", "-p", "PORT", "-u", "alice", "-P", "wonderland"});
    ASSERT_TRUE(proxy.Ready());
    auto client = ViaProxy(proxy.Port(), svSocks5, "localhost", echo.Port());
    client->SocksInfo()->SetAuthentication(saUsernamePassword);
    client->SocksInfo()->SetUserID("alice");
    client->SocksInfo()->SetPassword("wonderland");
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto wrong = ViaProxy(proxy.Port(), svSocks5, "localhost", echo.Port());
    wrong->SocksInfo()->SetAuthentication(saUsernamePassword);
    wrong->SocksInfo()->SetUserID("alice");
    wrong->SocksInfo()->SetPassword("looking-glass");
    ExpectOpenFails<EIdSocksAuthError>(*wrong, "Authentication error to socks server.");

    auto refused = ViaProxy(proxy.Port(), svSocks5, "127.0.0.1", ClosedTcpPort());
    refused->SocksInfo()->SetAuthentication(saUsernamePassword);
    refused->SocksInfo()->SetUserID("alice");
    refused->SocksInfo()->SetPassword("wonderland");
    ExpectOpenFails<EIdSocksServerConnectionRefusedError>(*refused, "Connection refused.");
}

TEST(SocksPeerMicrosocks, ProxyWithoutPasswordRefusesTheMethod) {
    TEchoServer echo;
    TProxy proxy({"microsocks", "-i", "127.0.0.1", "-p", "PORT"});
    ASSERT_TRUE(proxy.Ready());
    auto client = ViaProxy(proxy.Port(), svSocks5, "127.0.0.1", echo.Port());
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto withPassword = ViaProxy(proxy.Port(), svSocks5, "127.0.0.1", echo.Port());
    withPassword->SocksInfo()->SetAuthentication(saUsernamePassword);
    withPassword->SocksInfo()->SetUserID("alice");
    withPassword->SocksInfo()->SetPassword("wonderland");
    ExpectOpenFails<EIdSocksAuthMethodError>(*withPassword, "Invalid socks authentication method.");
}

TEST(SocksPeerPerl, Socks4AWithAHostNameTheProxyResolves) {
    TEchoServer echo;
    TProxy proxy({"perl", PerlServer(), "PORT"});
    ASSERT_TRUE(proxy.Ready());
    auto client = ViaProxy(proxy.Port(), svSocks4A, "localhost", echo.Port());
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto refused = ViaProxy(proxy.Port(), svSocks4A, "localhost", ClosedTcpPort());
    ExpectOpenFails<EIdSocksRequestFailed>(*refused, "Request rejected or failed.");
}

TEST(SocksPeerPerl, Socks4UserIdIsChecked) {
    TEchoServer echo;
    TProxy proxy({"perl", PerlServer(), "PORT", "alice", "wonderland"});
    ASSERT_TRUE(proxy.Ready());
    auto client = ViaProxy(proxy.Port(), svSocks4, "127.0.0.1", echo.Port());
    client->SocksInfo()->SetUserID("alice");
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto stranger = ViaProxy(proxy.Port(), svSocks4, "127.0.0.1", echo.Port());
    stranger->SocksInfo()->SetUserID("mallory");
    ExpectOpenFails<EIdSocksRequestIdentFailed>(
        *stranger, "Request rejected because the client program and identd report different user-ids.");
}
