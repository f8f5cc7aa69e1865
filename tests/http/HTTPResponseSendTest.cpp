// How the server hands its answer to the socket: an answer whose body is text goes out in
// one send with its header (sent apart, the body would wait for the client's delayed
// acknowledgement of the header); a stream body is not gathered in memory first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpTestSupport.h"
#include "connection/IdIntercept.h"
#include "platform/Streams.h"
#include "util/IdException.h"

namespace {

/// Every block the server's connections sent, in order.
class TSendLog {
public:
    void Add(std::string ABlock) {
        std::scoped_lock Guard(FLock);
        FBlocks.push_back(std::move(ABlock));
    }
    std::vector<std::string> Blocks() {
        std::scoped_lock Guard(FLock);
        return FBlocks;
    }

private:
    std::mutex FLock;  // guards FBlocks
    std::vector<std::string> FBlocks;
};

class TRecordingIntercept : public TIdConnectionIntercept {
public:
    TRecordingIntercept(TComponent* AOwner, TSendLog& ALog) : TIdConnectionIntercept(AOwner), FLog(ALog) {}
    void NoteSent(const void* AData, int32_t ACount) override {
        TIdConnectionIntercept::NoteSent(AData, ACount);
        FLog.Add(std::string(static_cast<const char*>(AData), static_cast<size_t>(ACount)));
    }

private:
    TSendLog& FLog;
};

/// Gives every connection a recording intercept, owned by this component.
class TRecordingServerIntercept : public TIdServerIntercept {
public:
    explicit TRecordingServerIntercept(TSendLog& ALog) : TIdServerIntercept(nullptr), FLog(ALog) {}
    void Init() override {}
    TIdConnectionIntercept* InterceptFor(TIdSocketHandle* /*ASocket*/) override {
        return new TRecordingIntercept(this, FLog);
    }

private:
    TSendLog& FLog;
};

const std::string Header37 =
    "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 37\r\n\r\n";
const std::string Usage = "How to use: GET /make_call=9876543210";

class HttpResponseSend : public ::testing::Test {
protected:
    void SetUp() override {
        FIntercept = std::make_unique<TRecordingServerIntercept>(FLog);
        FServer.Server().SetIntercept(FIntercept.get());
    }
    void TearDown() override {
        // The connections and their intercepts go before the component that owns them.
        FServer.Stop();
    }

    TSendLog FLog;
    std::unique_ptr<TRecordingServerIntercept> FIntercept;
    TTestHttpServer FServer;
};

TEST_F(HttpResponseSend, TextAnswersLeaveInOneSend) {
    struct TCase {
        const char* Name;
        std::function<void(TIdHTTPResponseInfo&)> Handler;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"text body", [](TIdHTTPResponseInfo& R) { R.SetBodyText(Usage); }, Header37 + Usage},
        {"handler raises", [](TIdHTTPResponseInfo&) { throw EIdException("boom"); },
         "HTTP/1.1 500 Internal Server Error\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n"
         "Content-Length: 4\r\n\r\nboom"},
        {"no body", [](TIdHTTPResponseInfo&) {},
         "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n\r\n"},
    };
    const TCase* Current = nullptr;
    FServer.Server().OnCommandGet = [&Current](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& R) {
        Current->Handler(R);
    };
    const int Port = FServer.Start();
    size_t Seen = 0;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Current = &Case;
        EXPECT_EQ(Case.Expected, Exchange(Port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::vector<std::string> Blocks = FLog.Blocks();
        ASSERT_EQ(Seen + 1, Blocks.size());
        EXPECT_EQ(Case.Expected, Blocks.back());
        Seen = Blocks.size();
    }
}

TEST_F(HttpResponseSend, HeaderSentByTheHandlerIsNotHeldBack) {
    // A handler that writes the header itself has it on the wire at once; only the body
    // follows after the handler returns.
    FServer.Server().OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& R) {
        R.SetBodyText(Usage);
        R.SendHeader();
    };
    const int Port = FServer.Start();
    EXPECT_EQ(Header37 + Usage, Exchange(Port, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ((std::vector<std::string>{Header37, Usage}), FLog.Blocks());
}

TEST_F(HttpResponseSend, StreamBodyFollowsTheHeaderInPieces) {
    // A stream may be large: the header goes first on its own and the stream is written
    // piece by piece, never gathered whole in the write queue.
    const std::string Body(100000, 'x');
    FServer.Server().OnCommandGet = [&Body](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& R) {
        auto Stream = std::make_unique<TStringStream>(Body);
        R.SetBodyStream(std::move(Stream));
    };
    const int Port = FServer.Start();
    const std::string Header =
        "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n";
    EXPECT_EQ(Header + Body, Exchange(Port, "GET / HTTP/1.1\r\n\r\n"));
    const std::vector<std::string> Blocks = FLog.Blocks();
    ASSERT_GE(Blocks.size(), 3u);
    EXPECT_EQ(Header, Blocks.front());
    std::string Sent;
    for (size_t I = 1; I < Blocks.size(); ++I) {
        EXPECT_LE(Blocks[I].size(), 32768u);
        Sent += Blocks[I];
    }
    EXPECT_EQ(Body, Sent);
}

}  // namespace
