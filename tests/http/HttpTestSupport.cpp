// HttpTestSupport.cpp - server fixture and raw clients for the HTTP tests.
#include "HttpTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Runs an HTTP server on the loopback address and talks to it over plain sockets, so tests can
// compare exact bytes. Start activates the server on a port chosen by the system; that port then
// goes to TRawClient or Exchange, which sends a request and reads until the connection ends.
// Socket failures are recorded as test expectations, not thrown. The remaining functions run shell
// commands and read this process's memory and thread count from /proc.
TTestHttpServer::TTestHttpServer() : FServer(std::make_unique<TIdHTTPServer>(nullptr)) {}

TTestHttpServer::~TTestHttpServer() { Stop(); }

int TTestHttpServer::Start() {
    TIdSocketHandle* Binding = FServer->Bindings()->AddBinding();
    Binding->SetIP("127.0.0.1");
    Binding->SetPort(0);
    FServer->SetActive(true);
    // The port can be read only after activation, because the binding was set to 0 and the system
    // picks the number when the socket is bound. Until then FPort is 0.
    FPort = FServer->Bindings()->BindingAt(0)->Port();
    EXPECT_GT(FPort, 0);
    return FPort;
}

void TTestHttpServer::Stop() {
    if (FServer && FServer->Active()) FServer->SetActive(false);
}

std::string TTestHttpServer::Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

// Uses EXPECT rather than ASSERT because a fatal assertion returns from the function, which gtest
// does not allow in a constructor. After a failure the object still exists, and its destructor
// closes any open socket.
TRawClient::TRawClient(int APort, const std::string& AFromAddress) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(FSocket, 0);
    if (!AFromAddress.empty()) {
        sockaddr_in From{};
        From.sin_family = AF_INET;
        ::inet_pton(AF_INET, AFromAddress.c_str(), &From.sin_addr);
        // The source port stays 0, so the system picks one and only the address is fixed.
        EXPECT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&From), sizeof From), 0) << errno;
    }
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(APort));
    ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    EXPECT_EQ(::connect(FSocket, reinterpret_cast<sockaddr*>(&To), sizeof To), 0) << errno;
}

TRawClient::~TRawClient() {
    if (FSocket >= 0) ::close(FSocket);
}

bool TRawClient::Send(const std::string& AData) {
    size_t Sent = 0;
    while (Sent < AData.size()) {
        // send may take only part of the data, so the loop goes on from Sent. MSG_NOSIGNAL turns a
        // closed peer into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t N = ::send(FSocket, AData.data() + Sent, AData.size() - Sent, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Sent += static_cast<size_t>(N);
    }
    return true;
}

// Only the sending half is closed, so ReadAll can still collect the answer.
void TRawClient::ShutdownWrite() { ::shutdown(FSocket, SHUT_WR); }

// The time-out applies to each wait, not to the whole call: every piece of data that arrives
// starts it again.
std::string TRawClient::ReadAll(int ATimeoutMs) {
    std::string Result;
    FTimedOut = false;
    char Buffer[16384];
    while (true) {
        pollfd P{FSocket, POLLIN, 0};
        const int R = ::poll(&P, 1, ATimeoutMs);
        if (R == 0) {
            FTimedOut = true;
            break;
        }
        if (R < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t N = ::recv(FSocket, Buffer, sizeof Buffer, 0);
        if (N < 0 && errno == EINTR) continue;
        // 0 is an orderly close and a negative result an error such as a reset. Both end the
        // reading with FTimedOut still false, and the bytes received so far are returned.
        if (N <= 0) break;
        Result.append(Buffer, static_cast<size_t>(N));
    }
    return Result;
}

bool TRawClient::WaitClosed(int ATimeoutMs) {
    ReadAll(ATimeoutMs);
    return !FTimedOut;
}

// The request must lead the server to close the connection. If it stays open, ReadAll waits out
// its time-out and the expectation fails.
std::string Exchange(int APort, const std::string& ARequest, const std::string& AFromAddress) {
    TRawClient Client(APort, AFromAddress);
    Client.Send(ARequest);
    std::string Answer = Client.ReadAll();
    EXPECT_FALSE(Client.TimedOut()) << "the server did not close the connection";
    return Answer;
}

std::string RunCommand(const std::string& ACommand, int* AExitCode) {
    std::string Output;
    FILE* Pipe = ::popen(ACommand.c_str(), "r");
    if (Pipe == nullptr) {
        if (AExitCode != nullptr) *AExitCode = -1;
        return Output;
    }
    char Buffer[4096];
    size_t N;
    while ((N = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) Output.append(Buffer, N);
    const int Status = ::pclose(Pipe);
    // pclose gives a wait status, not the exit code, so it is unpacked; -1 stands for a command
    // that did not exit normally.
    if (AExitCode != nullptr) *AExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return Output;
}

long ResidentKiB() {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line)) {
        if (Line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; the extraction then passes over the blanks and
            // stops before the unit.
            std::istringstream In(Line.substr(6));
            long Value = 0;
            In >> Value;
            return Value;
        }
    }
    return 0;
}

int ThreadCount() {
    int Count = 0;
    if (DIR* Tasks = ::opendir("/proc/self/task")) {
        while (dirent* Entry = ::readdir(Tasks)) {
            // Each thread has one entry named by its number, so only "." and ".." are left out.
            if (Entry->d_name[0] != '.') ++Count;
        }
        ::closedir(Tasks);
    }
    return Count;
}
