// Hostile clients: oversized request lines, headers and bodies, and clients that stay silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "HttpTestSupport.h"
#include "WaitUntil.h"
#include "http/IdHTTPServer.h"

namespace {

const std::string OkAnswer =
    "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok";

const std::string TooLargeAnswer =
    "HTTP/1.1 413 Content Too Large\r\nServer: Quorvel/1.0\r\nContent-Type: text/plain\r\nContent-Length: "
    "22\r\n\r\nRequest body too large";

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks sit in the sanitizer's quarantine, so resident memory says nothing there.
constexpr bool MemoryIsMeaningful = false;
#else
constexpr bool MemoryIsMeaningful = true;
#endif

/// Most bytes a flooding client may get into the connection before the server drops it:
/// the server's limit plus what the loopback socket buffers on both ends can hold.
constexpr size_t FloodBound = 32u << 20;

/// Sends APrefix, then AFiller again and again until the server drops the connection or
/// the bound is passed. Returns the bytes sent; AClosed tells whether the server dropped.
size_t Flood(int APort, const std::string& APrefix, const std::string& AFiller, bool& AClosed) {
    TRawClient Client(APort);
    AClosed = false;
    size_t Sent = 0;
    if (!Client.Send(APrefix)) {
        AClosed = true;
        return Sent;
    }
    Sent += APrefix.size();
    while (Sent < 2 * FloodBound) {
        if (!Client.Send(AFiller)) {
            AClosed = true;
            break;
        }
        Sent += AFiller.size();
    }
    if (!AClosed) AClosed = Client.WaitClosed(5000);
    return Sent;
}

class THttpLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Http.Server().OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo& Req,
                                            TIdHTTPResponseInfo& Resp) {
            ++Calls;
            LastBodySize = Req.ParamText().size();
            Resp.SetBodyText("ok");
        };
    }
    /// Until the server has exactly ACount peer threads.
    bool WaitPeers(int ACount) {
        return WaitUntil([&] { return Http.Server().LivePeerThreadCount() == ACount; });
    }
    /// Until no peer thread of the server is left.
    bool WaitIdle() { return WaitPeers(0); }

    std::atomic<int> Calls{0};
    std::atomic<size_t> LastBodySize{0};
    // Last, so that it goes first: its handler uses the members above.
    TTestHttpServer Http;
};

}  // namespace

TEST_F(THttpLimitsTest, LimitsArePublishedWithTheirDefaults) {
    TIdHTTPServer& S = Http.Server();
    EXPECT_EQ(S.MaxRequestLineLength(), 8192);
    EXPECT_EQ(S.MaxHeaderLineLength(), 8192);
    EXPECT_EQ(S.MaxHeaderBlockSize(), 65536);
    EXPECT_EQ(S.MaxHeaderLines(), 100);
    EXPECT_EQ(S.MaxBodySize(), 1048576);
    EXPECT_EQ(S.RequestTimeout(), 10000);
    EXPECT_EQ(S.MaxPendingPerAddress(), 128);
    EXPECT_GE(S.MaxConnections(), 16);
}

TEST_F(THttpLimitsTest, EachLimitAcceptsItsSizeAndRefusesOneMore) {
    TIdHTTPServer& S = Http.Server();
    S.SetMaxRequestLineLength(30);
    S.SetMaxHeaderLineLength(20);
    S.SetMaxHeaderLines(3);
    S.SetMaxHeaderBlockSize(50);
    S.SetMaxBodySize(10);
    const int Port = Http.Start();
    const std::string Line30 = "GET /" + std::string(16, 'a') + " HTTP/1.1";  // 30 bytes
    ASSERT_EQ(Line30.size(), 30u);
    const std::string TooLong =
        "HTTP/1.1 414 URI Too Long\r\nServer: Quorvel/1.0\r\nContent-Type: text/plain\r\nContent-Length: "
        "21\r\n\r\nRequest line too long";
    const std::string TooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nServer: Quorvel/1.0\r\nContent-Type: "
        "text/plain\r\nContent-Length: 31\r\n\r\nRequest header fields too large";
    struct TCase {
        const char* Title;
        std::string Request;
        std::string Answer;
    };
    const std::vector<TCase> Cases = {
        {"request line at its limit", Line30 + "\r\n\r\n", OkAnswer},
        {"request line one byte over", "GET /" + std::string(17, 'a') + " HTTP/1.1\r\n\r\n", TooLong},
        {"header line at its limit", "GET / HTTP/1.1\r\nX: " + std::string(17, 'b') + "\r\n\r\n", OkAnswer},
        {"header line one byte over", "GET / HTTP/1.1\r\nX: " + std::string(18, 'b') + "\r\n\r\n", TooLarge},
        {"three header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", OkAnswer},
        {"four header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", TooLarge},
        {"header block at its limit (line ends counted)",
         "GET / HTTP/1.1\r\nA: " + std::string(12, 'x') + "\r\nB: " + std::string(12, 'x') +
             "\r\nC: " + std::string(9, 'x') + "\r\n\r\n",
         OkAnswer},
        {"header block one byte over",
         "GET / HTTP/1.1\r\nA: " + std::string(12, 'x') + "\r\nB: " + std::string(12, 'x') +
             "\r\nC: " + std::string(10, 'x') + "\r\n\r\n",
         TooLarge},
        {"body at its limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", OkAnswer},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Title);
        EXPECT_EQ(Exchange(Port, Case.Request), Case.Answer);
    }
    // An announced body one byte over is answered at once, whether it comes or not.
    for (const std::string Body : {"0123456789a", ""}) {
        SCOPED_TRACE(Body);
        EXPECT_EQ(Exchange(Port, "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n" + Body), TooLargeAnswer);
    }

    // A body read until the client closes is bounded the same way. The client sees the
    // close while the body is read, so the server's side is over only once its thread is.
    {
        TRawClient Client(Port);
        Client.Send("POST / HTTP/1.1\r\n\r\n0123456789");
        Client.ShutdownWrite();
        EXPECT_TRUE(Client.WaitClosed());
    }
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(LastBodySize.load(), 10u);
    const int Before = Calls.load();
    {
        TRawClient Client(Port);
        Client.Send("POST / HTTP/1.1\r\n\r\n0123456789a");
        Client.ShutdownWrite();
        EXPECT_TRUE(Client.WaitClosed());
    }
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Calls.load(), Before);
}

TEST_F(THttpLimitsTest, OversizedRequestsAreReportedOncePerBurst) {
    std::mutex Lock;
    std::vector<std::string> Reports;
    Http.Server().OnRefused = [&](const std::string& AText) {
        std::scoped_lock Guard(Lock);
        Reports.push_back(AText);
    };
    const int Port = Http.Start();
    const std::string LongLine = "GET /make_call=" + std::string(9000, '7') + " HTTP/1.1\r\n\r\n";
    const std::string LongHeader = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n";
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(0u, Exchange(Port, LongLine).find("HTTP/1.1 414 URI Too Long\r\n"));
        EXPECT_EQ(0u, Exchange(Port, LongHeader).find("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    }
    EXPECT_EQ(OkAnswer, Exchange(Port, "GET / HTTP/1.1\r\n\r\n"));
    std::scoped_lock Guard(Lock);
    EXPECT_EQ(
        (std::vector<std::string>{
            "Request line longer than 8192 bytes from 127.0.0.1 answered 414",
            "Request headers past their limits (8192 bytes a line, 65536 bytes, 100 lines) from 127.0.0.1 "
            "answered 431"}),
        Reports);
}

TEST_F(THttpLimitsTest, HostileClientsAreDroppedWhileOthersAreServed) {
    const int Port = Http.Start();
    const long ResidentBefore = ResidentKiB();
    const std::string Chunk(64 * 1024, 'a');
    std::string HeaderChunk;
    while (HeaderChunk.size() < 64 * 1024) HeaderChunk += "X-Filler: " + std::string(60, 'h') + "\r\n";

    struct THostile {
        const char* Title;
        std::string Prefix;
        const std::string* Filler;
        size_t Sent = 0;
        bool Closed = false;
    };
    std::vector<THostile> Hostile = {
        {"endless request line", "GET /", &Chunk},
        {"endless header block", "GET / HTTP/1.1\r\n", &HeaderChunk},
        {"endless header line", "GET / HTTP/1.1\r\nX-Long: ", &Chunk},
        {"endless body of a POST without length", "POST / HTTP/1.1\r\n\r\n", &Chunk},
    };

    // A client that says nothing at all, and one that announces a body of 2 GiB.
    TRawClient Silent(Port);
    TRawClient Huge(Port);
    ASSERT_TRUE(Huge.Send("POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nabc"));

    std::vector<std::thread> Threads;
    for (THostile& H : Hostile) {
        Threads.emplace_back([&H, Port] { H.Sent = Flood(Port, H.Prefix, *H.Filler, H.Closed); });
    }

    // Served meanwhile, one after the other, as if nothing was going on.
    for (int I = 0; I < 40; ++I) {
        ASSERT_EQ(Exchange(Port, "GET /ok HTTP/1.1\r\n\r\n"), OkAnswer) << I;
    }
    for (std::thread& T : Threads) T.join();

    for (const THostile& H : Hostile) {
        SCOPED_TRACE(H.Title);
        EXPECT_TRUE(H.Closed);
        EXPECT_LT(H.Sent, FloodBound);
    }
    // Refused at once, without an answer and without waiting for the 2 GiB.
    EXPECT_TRUE(Huge.WaitClosed(5000));
    EXPECT_EQ(Calls.load(), 40);

    const long Growth = ResidentKiB() - ResidentBefore;
    RecordProperty("ResidentGrowthKiB", std::to_string(Growth));
    if (MemoryIsMeaningful) {
        EXPECT_LT(Growth, 64 * 1024) << "resident memory grew by " << Growth << " KiB";
    }

    // The silent client was never answered; deactivation closes it.
    Http.Stop();
    EXPECT_TRUE(Silent.WaitClosed(5000));
}

// ---- deadlines ----

TEST_F(THttpLimitsTest, ARequestThatDoesNotArriveInTimeIsDroppedWithoutAnAnswer) {
    constexpr int TimeoutMs = 500;
    Http.Server().SetRequestTimeout(TimeoutMs);
    // A handler of other methods that reads the head, as a preflight's does.
    Http.Server().OnCommandOther = [this](TIdPeerThread* Thread, const std::string&, const std::string&,
                                          const std::string&) {
        TIdHTTPRequestInfo Request;
        Http.Server().ReadRequestHeaders(Thread, Request);
        ++Calls;
    };
    const int Port = Http.Start();
    struct TCase {
        const char* Title;
        std::vector<std::string> Pieces;  // sent PauseMs apart
        int PauseMs;
        bool Answered;
    };
    const std::vector<TCase> Cases = {
        {"half a request line, then nothing", {"GET /ok HT"}, 0, false},
        {"a header byte every 100 ms, never ending",
         {"GET /ok HTTP/1.1\r\n", "X", "-", "A", ":", " ", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
         100,
         false},
        {"a body that never comes", {"POST /ok HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}, 0, false},
        {"the head of another method that never ends", {"OPTIONS /ok HTTP/1.1\r\nOrigin: x"}, 0, false},
        {"a request line of another method, then nothing", {"OPTIONS /ok HTTP/1.1\r\n"}, 0, false},
        // The body has a bound of its own: a head that took most of the time does not
        // shorten it.
        {"head and then body, each within the bound",
         {"POST /ok HTTP/1.1\r\n", "Content-Length: 2\r\n\r\n", "ab"},
         TimeoutMs * 3 / 5,
         true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Title);
        const int Before = Calls.load();
        TRawClient Client(Port);
        const auto Start = TClock::now();
        bool Dropped = false;
        for (size_t I = 0; I < Case.Pieces.size() && !Dropped; ++I) {
            if (I > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Case.PauseMs));
            Dropped = !Client.Send(Case.Pieces[I]);
        }
        const std::string Answer = Client.ReadAll(10 * TimeoutMs + 5000);
        EXPECT_FALSE(Client.TimedOut());
        if (Case.Answered) {
            EXPECT_EQ(Answer, OkAnswer);
            EXPECT_EQ(Calls.load(), Before + 1);
            continue;
        }
        const long long Took = MsSince(Start);
        EXPECT_EQ(Answer, std::string());
        EXPECT_EQ(Calls.load(), Before);
        EXPECT_GE(Took, TimeoutMs - 50);
        EXPECT_LT(Took, TimeoutMs + 4000);
        // The thread is free again, not merely the client told.
        EXPECT_TRUE(WaitIdle());
    }
}

TEST_F(THttpLimitsTest, AClientThatDoesNotReadTheAnswerFreesTheThread) {
    Http.Server().SetRequestTimeout(500);
    Http.Server().OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Resp) {
        // Far more than the socket buffers of both ends hold.
        Resp.SetBodyText(std::string(64u << 20, 'x'));
    };
    const int Port = Http.Start();
    TRawClient Client(Port);
    ASSERT_TRUE(Client.Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitPeers(1));
    // Never read: the answer's send stays blocked until its bound.
    const auto Start = TClock::now();
    EXPECT_TRUE(WaitIdle());
    EXPECT_GE(MsSince(Start), 400);
}

TEST_F(THttpLimitsTest, WithoutATimeoutASlowClientIsWaitedFor) {
    Http.Server().SetRequestTimeout(0);
    const int Port = Http.Start();
    TRawClient Client(Port);
    ASSERT_TRUE(Client.Send("GET /ok HT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(Client.Send("TP/1.1\r\n\r\n"));
    EXPECT_EQ(Client.ReadAll(), OkAnswer);
}

// ---- connection limits ----

TEST_F(THttpLimitsTest, UnfinishedRequestsAreBoundedPerAddress) {
    std::vector<std::string> Refusals;
    std::mutex RefusalsLock;
    Http.Server().SetMaxPendingPerAddress(3);
    Http.Server().OnRefused = [&](const std::string& AText) {
        std::scoped_lock Guard(RefusalsLock);
        Refusals.push_back(AText);
    };
    Http.Server().OnCommandOther = [this](TIdPeerThread* Thread, const std::string&, const std::string&,
                                          const std::string&) {
        TIdHTTPRequestInfo Request;
        Http.Server().ReadRequestHeaders(Thread, Request);
    };
    const int Port = Http.Start();
    // Each is unfinished until the whole request is in: the head, the body it announced,
    // the head of a method the server leaves to its handler.
    std::vector<std::unique_ptr<TRawClient>> Silent;
    for (const char* Start : {"GET /ok HTTP/1.1\r\n", "POST /ok HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
                              "OPTIONS /ok HTTP/1.1\r\n"}) {
        Silent.push_back(std::make_unique<TRawClient>(Port, "127.0.0.3"));
        ASSERT_TRUE(Silent.back()->Send(Start));
    }
    ASSERT_TRUE(WaitPeers(3));

    // A fourth from there is closed at once, without an answer and without a thread;
    // a whole burst of them is reported once.
    for (int I = 0; I < 5; ++I) {
        TRawClient Extra(Port, "127.0.0.3");
        Extra.Send("GET /ok HTTP/1.1\r\n\r\n");
        EXPECT_EQ(Extra.ReadAll(5000), std::string()) << I;
        EXPECT_FALSE(Extra.TimedOut()) << I;
    }
    EXPECT_EQ(Http.Server().LivePeerThreadCount(), 3);
    // Other addresses are served meanwhile.
    EXPECT_EQ(Exchange(Port, "GET /ok HTTP/1.1\r\n\r\n", "127.0.0.4"), OkAnswer);

    // Once one of them has its request in, the address has room again.
    ASSERT_TRUE(Silent[0]->Send("\r\n"));
    EXPECT_EQ(Silent[0]->ReadAll(), OkAnswer);
    EXPECT_EQ(Exchange(Port, "GET /ok HTTP/1.1\r\n\r\n", "127.0.0.3"), OkAnswer);
    {
        std::scoped_lock Guard(RefusalsLock);
        EXPECT_EQ(Refusals,
                  std::vector<std::string>{
                      "3 unfinished requests from 127.0.0.3: further connections from there are closed"});
    }
    Silent.clear();
    EXPECT_TRUE(WaitIdle());
}

TEST_F(THttpLimitsTest, AServerThatTakesNoBodiesAnswersThoseAnnouncedUnread) {
    Http.Server().SetMaxBodySize(0);
    const int Port = Http.Start();
    struct TCase {
        const char* Title;
        std::string Request;
        std::string Answer;
    };
    const std::vector<TCase> Cases = {
        {"no body", "GET /ok HTTP/1.1\r\n\r\n", OkAnswer},
        {"an empty one", "POST /ok HTTP/1.1\r\nContent-Length: 0\r\n\r\n", OkAnswer},
        // Without a length there is no body: the answer does not wait for the close.
        {"a POST without length", "POST /ok HTTP/1.1\r\n\r\n", OkAnswer},
        {"one byte announced", "POST /ok HTTP/1.1\r\nContent-Length: 1\r\n\r\n", TooLargeAnswer},
        {"a gigabyte announced", "GET /ok HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", TooLargeAnswer},
        {"chunks", "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", TooLargeAnswer},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Title);
        const int Before = Calls.load();
        // The client keeps its side open, as one holding back its body does.
        TRawClient Client(Port);
        ASSERT_TRUE(Client.Send(Case.Request));
        EXPECT_EQ(Client.ReadAll(5000), Case.Answer);
        EXPECT_FALSE(Client.TimedOut());
        EXPECT_EQ(Calls.load(), Before + (Case.Answer == OkAnswer ? 1 : 0));
        EXPECT_EQ(LastBodySize.load(), 0u);
    }
}

TEST_F(THttpLimitsTest, PastTheConnectionLimitAClientGetsOne503AndNoThread) {
    std::atomic<int> Refusals{0};
    Http.Server().SetMaxConnections(2);
    Http.Server().OnRefused = [&](const std::string& AText) {
        EXPECT_EQ(AText, "Connection limit of 2 reached: further connections are refused");
        ++Refusals;
    };
    const int Port = Http.Start();
    TRawClient A(Port, "127.0.0.5");
    TRawClient B(Port, "127.0.0.6");
    ASSERT_TRUE(WaitPeers(2));
    const std::string Body = "<HTML><BODY><B>503 Service Unavailable</B></BODY></HTML>\r\n";
    const std::string Busy =
        "HTTP/1.1 503 Service Unavailable\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n"
        "Content-Length: " +
        std::to_string(Body.size()) + "\r\n\r\n" + Body;
    for (int I = 0; I < 4; ++I) EXPECT_EQ(Exchange(Port, "GET /ok HTTP/1.1\r\n\r\n"), Busy) << I;
    EXPECT_EQ(Calls.load(), 0);
    EXPECT_EQ(Refusals.load(), 1);
    // A place that comes free is taken by the next client.
    ASSERT_TRUE(A.Send("GET /ok HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(A.ReadAll(), OkAnswer);
    ASSERT_TRUE(WaitPeers(1));
    EXPECT_EQ(Exchange(Port, "GET /ok HTTP/1.1\r\n\r\n"), OkAnswer);
}
