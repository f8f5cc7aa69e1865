// Load from a real benchmarking client: one request per connection, many at once.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "../support/PeerProcess.h"
#include "HttpTestSupport.h"
#include "http/IdHTTPServer.h"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MemoryIsMeaningful = false;
#else
constexpr bool MemoryIsMeaningful = true;
#endif

TEST(HttpServerLoad, WrkWithConnectionCloseLeavesNoErrorsNoThreadsNoGrowth) {
    ASSERT_FALSE(FindProgram("wrk").empty()) << "wrk is not installed (tools/packages.txt)";
    TTestHttpServer Http;
    Http.Server().OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Resp) {
        Resp.SetBodyText("How to use: GET /make_call=9876543210");
        // The server closes after every answer; saying so keeps a client from sending its
        // next request on the closed connection, which it would count as a read error.
        Resp.ResponseHeaders().SetHeaderValue("Connection", "close");
    };
    Http.Start();
    // Warm up once so that first-use allocations do not count as growth.
    ASSERT_EQ(Exchange(Http.Port(), "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    const int ThreadsBefore = ThreadCount();
    const long ResidentBefore = ResidentKiB();

    int Exit = -1;
    // The listen backlog is small, so under 64 simultaneous connects some wait for the
    // kernel's connect retries (1 s, 3 s, 7 s): the time-out leaves room for them.
    const std::string Report = RunCommand(
        "wrk -t4 -c64 -d10s --timeout 20s -H 'Connection: close' " + Http.Url("/") + " 2>&1", &Exit);
    RecordProperty("wrk", Report);
    ASSERT_EQ(Exit, 0) << Report;
    std::smatch M;
    ASSERT_TRUE(std::regex_search(Report, M, std::regex(R"((\d+) requests in)"))) << Report;
    // Only that the load was real: far more connections than the 64 wrk keeps open. The
    // rate itself is the benchmark's business (a loaded emulator manages a few dozen a second).
    EXPECT_GT(std::stol(M[1]), 200) << Report;
    EXPECT_EQ(Report.find("Socket errors"), std::string::npos) << Report;
    EXPECT_EQ(Report.find("Non-2xx"), std::string::npos) << Report;

    // Every peer thread has gone once the last connection closed.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ThreadCount() > ThreadsBefore || Http.Server().LivePeerThreadCount() > 0) &&
           std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Http.Server().LivePeerThreadCount(), 0);
    EXPECT_LE(ThreadCount(), ThreadsBefore);
    const long Growth = ResidentKiB() - ResidentBefore;
    RecordProperty("ResidentGrowthKiB", std::to_string(Growth));
    if (MemoryIsMeaningful) {
        EXPECT_LT(Growth, 32 * 1024) << "resident memory grew by " << Growth << " KiB";
    }

    // Still serving afterwards.
    EXPECT_EQ(Exchange(Http.Port(), "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}
