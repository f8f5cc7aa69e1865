// IdSocksPeerTest.cpp - the SOCKS client through real proxies started on 127.0.0.1, carrying
// traffic to a local echo server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "ConnectionTestSupport.h"
#include "PeerProcess.h"

namespace {

/// Builds a proxy's command line for APort; files it needs go into ADir.
using TProxyArgs = std::function<std::vector<std::string>(const TTempDir& ADir, int APort)>;

/// A running proxy program, stopped by its PID when the test ends.
class TProxy {
public:
    /// Starts AArgv (with "PORT" replaced by a free port) and waits until it listens.
    explicit TProxy(std::vector<std::string> AArgv)
        : TProxy([AArgv](const TTempDir&, int APort) {
              // Each call works on a fresh copy, so a retry still finds "PORT" in it and can put
              // in another number.
              std::vector<std::string> argv = AArgv;
              for (auto& arg : argv) {
                  const auto at = arg.find("PORT");
                  if (at != std::string::npos) {
                      arg.replace(at, 4, std::to_string(APort));
                  }
              }
              return argv;
          }) {}

    /// Starts the command line AArgs builds for a free port and waits until it listens.
    explicit TProxy(const TProxyArgs& AArgs) {
        // The builder is called with port 0 only to learn the program's name. For DantedArgs this
        // also writes a configuration file, which the call with the chosen port writes again under
        // the same name.
        const std::string name = AArgs(FDir, 0)[0];  // the program, whatever the port
        const std::string program = FindProgram(name);
        if (program.empty()) {
            // A constructor cannot use the fatal assertions, which return from the function with a
            // value. It records a failure and leaves FReady false, and the test then stops at its
            // own ASSERT on Ready().
            ADD_FAILURE() << name << " is not installed (see tools/packages.txt)";
            return;
        }
        // A port that was free when picked can be taken before the proxy binds it, so each of up
        // to three attempts picks a new one. A program that cannot be started at all is not
        // retried.
        for (int attempt = 0; attempt < 3 && !FReady; ++attempt) {
            FPort = FreeTcpPort();
            if (!FProcess.Start(AArgs(FDir, FPort), "", FDir.Path() + "/" + name + ".log")) {
                ADD_FAILURE() << FProcess.Error();
                return;
            }
            FReady = FProcess.WaitListening(FPort, 10000);
            if (!FReady) {
                // The process from this attempt is ended before FProcess is started again with
                // another port.
                FProcess.Stop();
            }
        }
        if (!FReady) {
            ADD_FAILURE() << name << " did not start listening";
        }
    }
    ~TProxy() { FProcess.Stop(); }

    bool Ready() const { return FReady; }
    // Holds the last port tried even when no attempt succeeded, so check Ready() first.
    int Port() const { return FPort; }
    const TTempDir& Dir() const { return FDir; }

private:
    // Declared before FProcess, so it is destroyed after it: the configuration, log and PID files
    // live in this directory while the proxy runs.
    TTempDir FDir;
    TPeerProcess FProcess;
    int FPort = 0;
    bool FReady = false;
};

/// danted wants its configuration in a file, its port written inside.
std::vector<std::string> DantedArgs(const TTempDir& ADir, int APort) {
    const std::string conf = ADir.WriteFile(
        "danted.conf",
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
            std::to_string(APort) +
            "\n"
            "external: 127.0.0.1\n"
            "clientmethod: none\n"
            "socksmethod: none\n"
            "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
            "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: error connect\n}\n");
    return {"danted", "-f", conf, "-p", ADir.Path() + "/danted.pid"};
}

/// Username and password authentication with the given credentials.
void UsePassword(TIdTCPClient& AClient, const std::string& AUser, const std::string& APassword) {
    // These settings must be in place before OpenConnection, because the whole negotiation with
    // the proxy runs inside that call.
    AClient.SocksInfo()->SetAuthentication(saUsernamePassword);
    AClient.SocksInfo()->SetUserID(AUser);
    AClient.SocksInfo()->SetPassword(APassword);
}

/// A line and a large block go to the echo server through the proxy and come back.
void ExpectEchoThrough(TIdTCPClient& AClient) {
    AClient.WriteLine("hello through the proxy");
    EXPECT_EQ(AClient.ReadLine(), "hello through the proxy");
    std::string block(200000, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        // The low byte of i * 7 takes all 256 values before it repeats, for example 3 at i = 37
        // (259 - 256). Zero bytes and line breaks are therefore carried too, and lost or shifted
        // bytes show.
        block[i] = static_cast<char>(i * 7);
    }
    AClient.WriteText(block);
    std::string back(block.size(), '\0');
    AClient.ReadExactly(back.data(), static_cast<int32_t>(back.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 200000-byte blocks.
    EXPECT_TRUE(back == block);
    AClient.DropConnection();
}

// The handler catches the common base by reference and compares typeid, so E must be the exact
// class thrown: a base or a derived class of E fails. An exception outside the EIdSocksError
// family leaves this function and fails the test.
template <class E>
void ExpectOpenFails(TIdTCPClient& AClient, const std::string& AMessage) {
    try {
        AClient.OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocksError& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.Message();
        EXPECT_EQ(e.Message(), AMessage);
    }
    // A refused request leaves the connection to the proxy open, so it is closed here.
    AClient.DropConnection();
}

/// Through the proxy at AProxyPort: AHost reaches the echo server, and a closed port on
/// AHost fails with E carrying AMessage.
template <class E>
void ExpectEchoThenRefused(int AProxyPort, TSocksVersion AVersion, const std::string& AHost,
                           const TEchoServer& AEcho, const std::string& AMessage) {
    auto client = ProxiedClient(AProxyPort, AVersion, AHost, AEcho.Port());
    client->OpenConnection();
    ExpectEchoThrough(*client);

    // A second client is used because the target port differs. The proxy is the one that meets the
    // closed port, and the client learns of it only through the proxy's reply.
    auto refused = ProxiedClient(AProxyPort, AVersion, AHost, ClosedTcpPort());
    ExpectOpenFails<E>(*refused, AMessage);
}

// The directory comes from a macro the build has to define, so the script is found whatever the
// working directory is.
std::string PerlServer() { return std::string(QV_CONNECTION_TEST_DIR) + "/socks_server.pl"; }

}  // namespace

TEST(SocksPeerDanted, Socks4WithDottedTarget) {
    // Created before the proxy and so destroyed after it: the proxy is stopped while its target
    // still exists.
    TEchoServer echo;
    TProxy proxy(DantedArgs);
    ASSERT_TRUE(proxy.Ready());
    // SOCKS 4 has no separate code for a refused target, so the general rejection is expected,
    // whereas the SOCKS 5 test below gets a specific error.
    ExpectEchoThenRefused<EIdSocksRequestFailed>(proxy.Port(), svSocks4, "127.0.0.1", echo,
                                                 "Request rejected or failed.");
}

TEST(SocksPeerDanted, Socks5WithoutAuthentication) {
    TEchoServer echo;
    TProxy proxy(DantedArgs);
    ASSERT_TRUE(proxy.Ready());
    ExpectEchoThenRefused<EIdSocksServerConnectionRefusedError>(proxy.Port(), svSocks5, "127.0.0.1", echo,
                                                                "Connection refused.");
}

TEST(SocksPeerMicrosocks, Socks5WithUsernameAndPassword) {
    TEchoServer echo;
    TProxy proxy({"microsocks", "-i", "127.0.0.1", "-p", "PORT", "-u", "alice", "-P", "wonderland"});
    ASSERT_TRUE(proxy.Ready());
    // SOCKS 5 passes the name on as text, so here the proxy resolves "localhost".
    auto client = ProxiedClient(proxy.Port(), svSocks5, "localhost", echo.Port());
    UsePassword(*client, "alice", "wonderland");
    client->OpenConnection();
    ExpectEchoThrough(*client);

    // The target is the working echo server, so only the password can be the cause of this
    // failure.
    auto wrong = ProxiedClient(proxy.Port(), svSocks5, "localhost", echo.Port());
    UsePassword(*wrong, "alice", "looking-glass");
    ExpectOpenFails<EIdSocksAuthError>(*wrong, "Authentication error to socks server.");

    auto refused = ProxiedClient(proxy.Port(), svSocks5, "127.0.0.1", ClosedTcpPort());
    UsePassword(*refused, "alice", "wonderland");
    ExpectOpenFails<EIdSocksServerConnectionRefusedError>(*refused, "Connection refused.");
}

TEST(SocksPeerMicrosocks, ProxyWithoutPasswordRefusesTheMethod) {
    TEchoServer echo;
    TProxy proxy({"microsocks", "-i", "127.0.0.1", "-p", "PORT"});
    ASSERT_TRUE(proxy.Ready());
    auto client = ProxiedClient(proxy.Port(), svSocks5, "127.0.0.1", echo.Port());
    client->OpenConnection();
    ExpectEchoThrough(*client);

    // With a password configured the client offers only that method, and a proxy started without
    // credentials does not accept it. The failure comes before any user name is sent.
    auto withPassword = ProxiedClient(proxy.Port(), svSocks5, "127.0.0.1", echo.Port());
    UsePassword(*withPassword, "alice", "wonderland");
    ExpectOpenFails<EIdSocksAuthMethodError>(*withPassword, "Invalid socks authentication method.");
}

TEST(SocksPeerPerl, Socks4AWithAHostNameTheProxyResolves) {
    TEchoServer echo;
    TProxy proxy({"perl", PerlServer(), "PORT"});
    ASSERT_TRUE(proxy.Ready());
    // The name travels inside the request, so the echo succeeds only if the proxy resolves it.
    ExpectEchoThenRefused<EIdSocksRequestFailed>(proxy.Port(), svSocks4A, "localhost", echo,
                                                 "Request rejected or failed.");
}

TEST(SocksPeerPerl, Socks4UserIdIsChecked) {
    TEchoServer echo;
    TProxy proxy({"perl", PerlServer(), "PORT", "alice", "wonderland"});
    ASSERT_TRUE(proxy.Ready());
    auto client = ProxiedClient(proxy.Port(), svSocks4, "127.0.0.1", echo.Port());
    // A SOCKS 4 request has a field for the user ID but none for a password, so only the ID is
    // set, although the server is started with both.
    client->SocksInfo()->SetUserID("alice");
    client->OpenConnection();
    ExpectEchoThrough(*client);

    auto stranger = ProxiedClient(proxy.Port(), svSocks4, "127.0.0.1", echo.Port());
    stranger->SocksInfo()->SetUserID("mallory");
    ExpectOpenFails<EIdSocksRequestIdentFailed>(
        *stranger, "Request rejected because the client program and identd report different user-ids.");
}
