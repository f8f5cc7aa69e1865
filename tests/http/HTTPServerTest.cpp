// The HTTP server against real clients: request reading, dispatch and the exact answers.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/PeerProcess.h"
#include "HttpTestSupport.h"
#include "connection/IdTCPConnection.h"
#include "http/IdHTTPServer.h"
#include "platform/Streams.h"
#include "server/IdTCPServer.h"

namespace {

// Exactly 41 bytes long. The Python check below spells that number out in its expected text, so a
// change of wording here must change it there too.
const std::string CallBody = "Request for a set of numbers was received";
// Exactly 37 bytes long, a number repeated by hand in the Python check and in the server-name
// test.
const std::string UsageBody = "How to use: GET /make_call=9876543210";

// Builds the whole expected answer so that tests can compare byte for byte, including the order of
// the header lines. Only Content-Length is computed: CallBody gives 41 and UsageBody 37. It fits
// answers with the default server name and media type and no added headers.
std::string Answer200(const std::string& ABody) {
    return "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

/// What the handler saw of one request (copied out of the records on the peer thread).
struct TSeen {
    // Runs on over the life of the fixture, while the other fields hold just the latest request. A
    // test can therefore tell a fresh record from one left by the request before.
    int Calls = 0;
    std::string Method, Path, Version, Host, ParamText, User, Password, ClientAddress;
    bool HasCredentials = false;
    std::vector<std::string> Params;
    std::vector<std::string> HeaderLines;
};

// Handlers run on the server's peer threads while the test body runs on its own, so Seen is
// written through Record and read through LastSeen, both under SeenLock. GoogleTest builds a new
// fixture for each test, so the call count starts at zero.
class THttpServerTest : public ::testing::Test {
protected:
    /// The bridge's two answers, recording what the request looked like.
    void UseBridgeHandler() {
        // Installed before Start in the tests, so the first connection already finds it.
        Http.Server().OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo& Req,
                                            TIdHTTPResponseInfo& Resp) {
            // Recording happens before the answer is filled in. Once a client holds the answer,
            // the record is complete, which is why tests may call LastSeen right after Exchange
            // without waiting.
            Record(Req);
            Resp.SetStatusCode(200);
            // rfind with position 0 is a prefix test: "/make_call=+79998877666" gets CallBody,
            // while "/" and "/other" get UsageBody.
            Resp.SetBodyText(Req.RequestPath().rfind("/make_call=", 0) == 0 ? CallBody : UsageBody);
        };
    }

    // Copies values instead of keeping a reference to Req, so the test thread can look at them
    // after the handler has returned.
    void Record(const TIdHTTPRequestInfo& Req) {
        // Held for the whole copy, so LastSeen never returns a mix of two requests.
        std::scoped_lock Guard(SeenLock);
        ++Seen.Calls;
        Seen.Method = Req.RequestMethod();
        Seen.Path = Req.RequestPath();
        Seen.Version = Req.RequestVersion();
        Seen.Host = Req.RequestHost();
        Seen.ParamText = Req.ParamText();
        Seen.User = Req.BasicUser();
        Seen.Password = Req.BasicPassword();
        Seen.HasCredentials = Req.HasCredentials();
        Seen.ClientAddress = Req.ClientAddress();
        // Seen outlives the request, so without clearing, the parameters of earlier requests would
        // pile up in front of the new ones. The header lines below need the same.
        Seen.Params.clear();
        for (int I = 0; I < Req.ParamList().Count(); ++I) Seen.Params.push_back(Req.ParamList()[I]);
        Seen.HeaderLines.clear();
        for (int I = 0; I < Req.RequestHeaders().Count(); ++I)
            Seen.HeaderLines.push_back(Req.RequestHeaders()[I]);
    }

    // Returns a copy, so the caller can compare fields without holding the lock. Take one copy
    // when several fields must belong to the same request.
    TSeen LastSeen() {
        std::scoped_lock Guard(SeenLock);
        return Seen;
    }

    /// For answers the client cannot wait for: until the handler has run ACalls times.
    bool WaitForCalls(int ACalls) {
        // The steady clock keeps the ten-second bound independent of changes to the system time.
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < Deadline) {
            // At least, not exactly, ACalls: the count never falls, so a call that slips in
            // between two polls cannot make the wait miss its goal. LastSeen releases the lock
            // before the sleep, leaving the handler free to record.
            if (LastSeen().Calls >= ACalls) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::mutex SeenLock;  // guards Seen
    TSeen Seen;
    // Last, so that it goes first: handlers use the members above until it has stopped.
    TTestHttpServer Http;
};

}  // namespace

TEST_F(THttpServerTest, BridgeAnswersAreExactBytesOnARawConnection) {
    UseBridgeHandler();
    const int Port = Http.Start();
    // The plus sign in the path must arrive as it was sent. Decoding turns a plus into a blank
    // only in parameters, as the variants test shows with "x+y".
    EXPECT_EQ(Exchange(Port, "GET /make_call=+79998877666 HTTP/1.1\r\nHost: x\r\n\r\n"), Answer200(CallBody));
    TSeen S = LastSeen();
    EXPECT_EQ(S.Method, "GET");
    EXPECT_EQ(S.Path, "/make_call=+79998877666");
    EXPECT_EQ(S.Version, "HTTP/1.1");
    EXPECT_EQ(S.ParamText, "");
    EXPECT_TRUE(S.Params.empty());
    EXPECT_EQ(S.ClientAddress, "127.0.0.1");
    // The empty line that ends the headers is kept as the last entry of the list, so one header
    // sent gives two entries.
    EXPECT_EQ(S.HeaderLines, (std::vector<std::string>{"Host: x", ""}));

    // Asking for keep-alive changes nothing: one answer, then the close.
    EXPECT_EQ(Exchange(Port, "GET /other HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"), Answer200(UsageBody));
}

TEST_F(THttpServerTest, CurlAndPythonSeeTheBridgeAnswers) {
    ASSERT_FALSE(FindProgram("curl").empty()) << "curl is not installed (tools/packages.txt)";
    UseBridgeHandler();
    Http.Start();
    int Exit = -1;
    // With -i curl prints the status line and headers ahead of the body, so its output can be held
    // against the same bytes as a raw exchange. -s keeps progress output away, and the quotes keep
    // the shell from interpreting the URL.
    EXPECT_EQ(RunCommand("curl -s -i --max-time 10 '" + Http.Url("/make_call=+79998877666") + "'", &Exit),
              Answer200(CallBody));
    EXPECT_EQ(Exit, 0);
    EXPECT_EQ(LastSeen().Path, "/make_call=+79998877666");
    EXPECT_EQ(RunCommand("curl -s -i --max-time 10 '" + Http.Url("/") + "'", &Exit), Answer200(UsageBody));

    const std::string Script = std::string(QV_HTTP_TEST_DIR) + "/http_client_check.py";
    const std::string Python = RunCommand(
        "python3 " + Script + " " + std::to_string(Http.Port()) + " GET /make_call=+79998877666", &Exit);
    EXPECT_EQ(Exit, 0);
    // The leading 11 is how Python's http.client writes HTTP/1.1. The 41 appears twice, in
    // Content-Length and on a line of its own before the body, and both are the size of CallBody.
    EXPECT_EQ(Python,
              "11 200 OK\nServer: Quorvel/1.0\nContent-Type: text/html\nContent-Length: 41\n41\n" + CallBody);
    EXPECT_EQ(RunCommand("python3 " + Script + " " + std::to_string(Http.Port()) + " GET /", &Exit),
              "11 200 OK\nServer: Quorvel/1.0\nContent-Type: text/html\nContent-Length: 37\n37\n" + UsageBody);
}

TEST_F(THttpServerTest, RequestLineVariants) {
    struct TCase {
        const char* Title;
        std::string Request;
        std::string Method, Path, Version, Host;
        std::vector<std::string> Params;
    };
    // The path loses its query and fragment but keeps escapes, while parameters are split first
    // and decoded afterwards: "a=1&b=x+y%21&&c" gives "a=1", "b=x y!", an empty entry for the
    // doubled separator, and "c". In "GET /" the text after the last blank is "/", so that becomes
    // the version, and the path is "/" as well.
    const std::vector<TCase> Cases = {
        {"lower-case method", "get / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", "", {}},
        {"one blank only: the last blank separates the version", "GET /\r\n\r\n", "GET", "/", "/", "", {}},
        {"asterisk", "GET * HTTP/1.1\r\n\r\n", "GET", "*", "HTTP/1.1", "", {}},
        {"absolute URI without host header",
         "GET abc://srv:81/p/q HTTP/1.1\r\n\r\n",
         "GET",
         "/p/q",
         "HTTP/1.1",
         "srv",
         {}},
        {"host header wins over the URI's host",
         "GET abc://srv/p HTTP/1.1\r\nHost: h:1\r\n\r\n",
         "GET",
         "/p",
         "HTTP/1.1",
         "h:1",
         {}},
        {"query cut off and decoded into parameters",
         "GET /make_call=123?x=1 HTTP/1.1\r\n\r\n",
         "GET",
         "/make_call=123",
         "HTTP/1.1",
         "",
         {"x=1"}},
        {"backslashes become slashes, escapes stay, fragment dropped",
         "HEAD /a\\b/p%20q+r#top HTTP/1.1\r\n\r\n",
         "HEAD",
         "/a/b/p%20q+r",
         "HTTP/1.1",
         "",
         {}},
        {"parameters split at & and URL-decoded",
         "GET /?a=1&b=x+y%21&&c HTTP/1.1\r\n\r\n",
         "GET",
         "/",
         "HTTP/1.1",
         "",
         {"a=1", "b=x y!", "", "c"}},
    };
    // Sets no body, as this test is about what was read. The answers then carry no Content-Length,
    // and only the status line is checked.
    Http.Server().OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo&) {
        Record(Req);
    };
    const int Port = Http.Start();
    int Calls = 0;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Title);
        const std::string Answer = Exchange(Port, Case.Request);
        EXPECT_EQ(Answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Answer;
        TSeen S = LastSeen();
        // Each request must reach the handler exactly once. Without this check a dropped request
        // would leave the previous case's record to be compared.
        EXPECT_EQ(S.Calls, ++Calls);
        EXPECT_EQ(S.Method, Case.Method);
        EXPECT_EQ(S.Path, Case.Path);
        EXPECT_EQ(S.Version, Case.Version);
        EXPECT_EQ(S.Host, Case.Host);
        EXPECT_EQ(S.Params, Case.Params);
    }
}

TEST_F(THttpServerTest, UnparsableRequestLinesAndForeignSchemesGetNoBytes) {
    UseBridgeHandler();
    const int Port = Http.Start();
    // One line has no blank to split at, one is empty, and one is well formed but names an
    // authorization scheme other than Basic. In all three cases the connection closes with nothing
    // written.
    for (const std::string Request :
         {"GET\r\n\r\n", "\r\n", "GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n"}) {
        SCOPED_TRACE(Request);
        EXPECT_EQ(Exchange(Port, Request), "");
    }
    // The empty answers alone would not show that the handler was skipped; the count does.
    EXPECT_EQ(LastSeen().Calls, 0);
    // The server goes on serving.
    EXPECT_EQ(Exchange(Port, "GET / HTTP/1.1\r\n\r\n"), Answer200(UsageBody));
}

TEST_F(THttpServerTest, OtherMethodsGoToOnCommandOtherOrAreDropped) {
    UseBridgeHandler();
    const int Port = Http.Start();
    // No OnCommandOther is set yet, so a PUT ends in a close without a byte, even though
    // OnCommandGet is there.
    EXPECT_EQ(Exchange(Port, "PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"), "");

    // The handlers are replaced while the server is stopped, so no peer thread can be calling one
    // as it is assigned. The later exchanges reuse Port, so the server has to come back on the
    // same port.
    Http.Stop();
    std::mutex Lock;
    std::vector<std::string> Other;
    Http.Server().OnCommandOther = [&](TIdPeerThread* Thread, const std::string& asCommand,
                                       const std::string& asData, const std::string& asVersion) {
        {
            std::scoped_lock Guard(Lock);
            Other = {asCommand, asData, asVersion};
        }
        // Writes straight to the connection. There is no response record in this handler, so the
        // status line and the closing blank line are its own job.
        Thread->ServedConnection()->WriteText("HTTP/1.1 204 No Content\r\n\r\n");
    };
    Http.Server().SetActive(true);
    // Only what the handler wrote comes back: no headers were read, nothing added.
    EXPECT_EQ(Exchange(Port, "put /x?y=1 HTTP/1.1\r\n\r\n"), "HTTP/1.1 204 No Content\r\n\r\n");
    {
        std::scoped_lock Guard(Lock);
        // The method arrives in upper case although "put" was sent, and the target is handed over
        // whole, with its query still attached.
        EXPECT_EQ(Other, (std::vector<std::string>{"PUT", "/x?y=1", "HTTP/1.1"}));
    }

    // Without OnCommandGet every method goes there.
    Http.Stop();
    Http.Server().OnCommandGet = nullptr;
    Http.Server().SetActive(true);
    // The answer is of no interest, but waiting for it ensures that the handler has stored its
    // values. The path and version differ from those of the PUT, so leftovers could not pass the
    // check below.
    Exchange(Port, "GET /g HTTP/1.0\r\n\r\n");
    std::scoped_lock Guard(Lock);
    EXPECT_EQ(Other, (std::vector<std::string>{"GET", "/g", "HTTP/1.0"}));
}

TEST_F(THttpServerTest, BodiesFromContentLengthOrUntilClose) {
    Http.Server().OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
        Record(Req);
        Resp.SetBodyText("ok");
    };
    const int Port = Http.Start();

    Exchange(Port, "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1");
    EXPECT_EQ(LastSeen().ParamText, "a=1");
    // The body is a source of parameters just like a query: "a=1" appears both raw and in the
    // list.
    EXPECT_EQ(LastSeen().Params, (std::vector<std::string>{"a=1"}));

    // The query joins the body with CR LF; the split is at "&" only.
    EXPECT_EQ(Exchange(Port, "POST /f?b=2 HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1"), Answer200("ok"));
    EXPECT_EQ(LastSeen().ParamText, "a=1\r\nb=2");
    // One entry, not two: the line break between body and query is no separator, so "b=2" stays
    // attached to the last body parameter.
    EXPECT_EQ(LastSeen().Params, (std::vector<std::string>{"a=1\r\nb=2"}));

    // A GET body without Content-Length stays unread.
    Exchange(Port, "GET /g HTTP/1.1\r\n\r\nunread");
    EXPECT_EQ(LastSeen().ParamText, "");

    // A POST without Content-Length is read until the client closes; then the answer
    // cannot be written any more.
    const int CallsBefore = LastSeen().Calls;
    {
        TRawClient Client(Port);
        Client.Send("POST /u HTTP/1.1\r\n\r\nxyz");
        // Closing just the sending side marks the end of the body for the server, while the client
        // can still read and see the close.
        Client.ShutdownWrite();
        EXPECT_EQ(Client.ReadAll(), "");
        // An empty read could also mean that the client gave up waiting. This shows that the
        // server did close the connection.
        EXPECT_FALSE(Client.TimedOut());
    }
    // The client may see the close before the handler has run, so the record has to be waited for.
    // Read at once, it could still be that of the GET above, with an empty ParamText.
    ASSERT_TRUE(WaitForCalls(CallsBefore + 1));
    EXPECT_EQ(LastSeen().ParamText, "xyz");

    ASSERT_FALSE(FindProgram("curl").empty()) << "curl is not installed (tools/packages.txt)";
    int Exit = -1;
    RunCommand("curl -s --max-time 10 --data 'a=1&c=%41' '" + Http.Url("/form?b=2") + "'", &Exit);
    EXPECT_EQ(Exit, 0);
    TSeen S = LastSeen();
    EXPECT_EQ(S.Method, "POST");
    EXPECT_EQ(S.Path, "/form");
    EXPECT_EQ(S.ParamText, "a=1&c=%41\r\nb=2");
    // ParamText keeps "%41" as sent, and decoding touches the list only. The cut at "&" gives
    // "a=1" and "c=%41" with the line break and "b=2" behind it; then "%41" becomes "A".
    EXPECT_EQ(S.Params, (std::vector<std::string>{"a=1", "c=A\r\nb=2"}));
}

TEST_F(THttpServerTest, BasicCredentials) {
    UseBridgeHandler();
    const int Port = Http.Start();
    ASSERT_FALSE(FindProgram("curl").empty()) << "curl is not installed (tools/packages.txt)";
    RunCommand("curl -s --max-time 10 -u user:pa:ss '" + Http.Url("/") + "'");
    TSeen S = LastSeen();
    EXPECT_TRUE(S.HasCredentials);
    EXPECT_EQ(S.User, "user");
    // Only the first colon separates user from password, so "user:pa:ss" leaves the second colon
    // inside the password.
    EXPECT_EQ(S.Password, "pa:ss");
    // The scheme word ignores case.
    Exchange(Port, "GET / HTTP/1.1\r\nauthorization: basic dXNlcjpwYTpzcw==\r\n\r\n");
    EXPECT_EQ(LastSeen().User, "user");
    EXPECT_EQ(LastSeen().Password, "pa:ss");

    Exchange(Port, "GET / HTTP/1.1\r\n\r\n");
    // Credentials belong to one request. Nothing may carry over from the two requests before,
    // which both had some.
    EXPECT_FALSE(LastSeen().HasCredentials);
    EXPECT_EQ(LastSeen().User, "");
}

TEST(HttpBasicCredentials, DecodesShortAndLongTexts) {
    EXPECT_EQ(DecodeBasicCredentials("dXNlcjpwYTpzcw=="), "user:pa:ss");
    EXPECT_EQ(DecodeBasicCredentials(""), "");
    // Long enough for the decoder to hand out full buffers before the rest.
    std::string Plain = "u:";
    // Lower-case letters only, so the text can stand between single quotes in the shell command
    // below.
    for (int I = 0; I < 5000; ++I) Plain += static_cast<char>('a' + I % 26);
    // printf adds no newline, which would otherwise be encoded too, and -w0 stops base64 from
    // breaking its output into lines.
    const std::string Encoded = RunCommand("printf '%s' '" + Plain + "' | base64 -w0");
    // The 5002 plain bytes make 1668 groups of four characters, 6672 in all. The check stops the
    // test if the command failed or gave too little for the long case to mean anything.
    ASSERT_GT(Encoded.size(), 4096u);
    EXPECT_EQ(DecodeBasicCredentials(Encoded), Plain);
}

TEST_F(THttpServerTest, HandlerFailuresAndEmptyHandlers) {
    std::string Mode;
    Http.Server().OnCommandGet = [&Mode](TIdPeerThread*, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
        if (Req.RequestPath() == "/boom") {
            Resp.SetBodyText("partial");
            // The header has not gone out yet, so the answer can still become a 500. The
            // exception's message replaces the body text set above, and Content-Length is 4 for
            // "boom", not 7 for "partial".
            throw EIdException("boom");
        }
        if (Req.RequestPath() == "/late") {
            // Sends the header at once, without Content-Length as no body is set. The status can
            // no longer change, so the client sees 200 followed by the text of the exception.
            Resp.SendHeader();
            throw Exception("late");
        }
    };
    const int Port = Http.Start();
    EXPECT_EQ(Exchange(Port, "GET /boom HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 500 Internal Server Error\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n"
              "Content-Length: 4\r\n\r\nboom");
    // A handler that does nothing: no Content-Length, no body.
    EXPECT_EQ(Exchange(Port, "GET /nothing HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n\r\n");
    // With the header already out, only the message follows.
    EXPECT_EQ(Exchange(Port, "GET /late HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n\r\nlate");
}

TEST_F(THttpServerTest, ResponseLayout) {
    struct TCase {
        const char* Title;
        // Runs on the peer thread with the response record of the current request. What it leaves
        // in the record is sent after it returns.
        std::function<void(TIdHTTPResponseInfo&)> Handler;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"a realm forces 401 and comes last",
         [](TIdHTTPResponseInfo& R) {
             // Set only to be overruled: the realm below turns the status into 401, phrase
             // included.
             R.SetStatusCode(404);
             R.SetBasicRealm("x");
         },
         "HTTP/1.1 401 Unauthorized\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n"
         "WWW-Authenticate: Basic realm=\"x\"\r\n\r\n"},
        {"empty server name and media type leave their lines out",
         [](TIdHTTPResponseInfo& R) {
             R.SetServerName("");
             R.SetMediaType("");
             R.SetBodyText("b");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"},
        {"cookies come right after the status line",
         [](TIdHTTPResponseInfo& R) {
             TIdCookie* A = R.ResponseCookies().AddCookie();
             A->SetName("a");
             A->SetValue("1");
             TIdCookie* B = R.ResponseCookies().AddCookie();
             B->SetName("b");
             B->SetValue("2");
             // Zero is a value of its own and is written as Max-Age=0. Cookie "a", which sets
             // none, has no such attribute.
             B->SetMaxAge(0);
         },
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Version=\"1\"\r\nSet-Cookie: b=2; Version=\"1\"; Max-Age=0\r\n"
         "Server: Quorvel/1.0\r\nContent-Type: text/html\r\n\r\n"},
        {"handler headers keep their places; known ones replaced in place",
         [](TIdHTTPResponseInfo& R) {
             R.ResponseHeaders().SetHeaderValue("X-First", "1");
             // Takes the second place in the header list. The media type set next overwrites the
             // value "old" but not the position, so Content-Type ends up ahead of Server.
             R.ResponseHeaders().SetHeaderValue("Content-Type", "old");
             R.SetMediaType("text/plain");
             R.SetBodyText("xy");
         },
         "HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Type: text/plain\r\nServer: Quorvel/1.0\r\nContent-Length: 2\r\n\r\nxy"},
        {"a stream body with its length",
         [](TIdHTTPResponseInfo& R) {
             R.SetStatusCode(201);
             // The record takes ownership of the stream, and the length of 8 is found from it
             // without the handler setting one.
             R.SetBodyStream(std::make_unique<TStringStream>("streamed"));
         },
         "HTTP/1.1 201 Created\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nstreamed"},
        {"a handler-set length stays", [](TIdHTTPResponseInfo& R) { R.SetBodyLength(0); },
         "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
        {"second header refused; body text sent once, then the default line",
         [](TIdHTTPResponseInfo& R) {
             R.SetStatusCode(404);
             // Goes out before any body is set, so the expected answer has no Content-Length.
             R.SendHeader();
             try {
                 R.SendHeader();
                 R.SetBodyText("second header was accepted");
             } catch (const EIdHTTPHeaderAlreadyWritten& E) {
                 // A different message is thrown on. Its text would then show up in the answer,
                 // and the comparison would fail.
                 if (E.Message() != "Header has already been written.") throw;
             }
             R.SetBodyText("abc");
             R.SendBody();
             // Sending must empty the body text. If it did not, the call below would send "abc" a
             // second time in place of the default line for 404.
             if (!R.BodyText().empty()) throw Exception("body text kept");
             R.SendBody();
         },
         "HTTP/1.1 404 Not Found\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n\r\n"
         "abc<HTML><BODY><B>404 Not Found</B></BODY></HTML>\r\n"},
    };
    // The handler is installed once and looks up the case through this pointer. That needs
    // requests to go one at a time: Current is set before a request is sent and stays put until
    // its answer is in.
    const TCase* Current = nullptr;
    Http.Server().OnCommandGet = [&Current](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Resp) {
        Current->Handler(Resp);
    };
    const int Port = Http.Start();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Title);
        Current = &Case;
        EXPECT_EQ(Exchange(Port, "GET / HTTP/1.1\r\n\r\n"), Case.Expected);
    }
}

TEST_F(THttpServerTest, ServerSoftwareNamesTheServerWhenNotBlank) {
    UseBridgeHandler();
    // Blanks and tabs count as no name, so the default "Quorvel/1.0" stays in the answer.
    Http.Server().SetServerSoftware(" \t");
    const int Port = Http.Start();
    EXPECT_EQ(Exchange(Port, "GET / HTTP/1.1\r\n\r\n"), Answer200(UsageBody));
    Http.Stop();
    Http.Server().SetServerSoftware("Test/2");
    Http.Server().SetActive(true);
    EXPECT_EQ(Exchange(Port, "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nServer: Test/2\r\nContent-Type: text/html\r\nContent-Length: 37\r\n\r\n" +
                  UsageBody);
}

TEST_F(THttpServerTest, FileAnswers) {
    TTempDir Dir;
    const std::string Page = Dir.WriteFile("index.html", "<p>hello</p>");
    const std::string Blob = Dir.WriteFile("data.unknownext", "xyz");
    Http.Server().OnCommandGet = [&](TIdPeerThread* AThread, TIdHTTPRequestInfo& Req,
                                     TIdHTTPResponseInfo& Resp) {
        const std::string Path = Req.RequestPath() == "/page"   ? Page
                                 : Req.RequestPath() == "/blob" ? Blob
                                                                : Dir.Path() + "/missing.html";
        // Clears the default "text/html" so that the type comes from the file's extension. The
        // unknown extension gives application/octet-stream.
        Resp.SetMediaType("");
        Http.Server().SendFileResponse(AThread, Resp, Path);
    };
    const int Port = Http.Start();
    EXPECT_EQ(Exchange(Port, "GET /page HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n"
              "<p>hello</p>");
    EXPECT_EQ(Exchange(Port, "GET /blob HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: application/octet-stream\r\n"
              "Content-Length: 3\r\n\r\nxyz");
    // Nothing is written before the file is known to open: the failure becomes a 500.
    const std::string Missing = Exchange(Port, "GET /missing HTTP/1.1\r\n\r\n");
    // Only the start is compared, as the rest holds the text of the failure.
    EXPECT_EQ(Missing.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << Missing;
    EXPECT_EQ(Missing.find("HTTP/1.1 200"), std::string::npos) << Missing;
}

TEST(HttpResponseRecord, DefaultsAndStatusPhrases) {
    // The record works without a connection as long as nothing is sent, so defaults and phrases
    // can be checked without a server.
    TIdHTTPResponseInfo Resp(nullptr);
    EXPECT_EQ(Resp.StatusCode(), 200);
    EXPECT_EQ(Resp.StatusText(), "OK");
    EXPECT_EQ(Resp.MediaType(), "text/html");
    EXPECT_EQ(Resp.ServerName(), "Quorvel/1.0");
    // -1 stands for "not set" and produces no Content-Length line, unlike 0, which is sent as a
    // real length.
    EXPECT_EQ(Resp.BodyLength(), -1);
    EXPECT_FALSE(Resp.HeaderSent());
    const std::vector<std::pair<int, std::string>> Phrases = {
        {404, "Not Found"},
        {413, "Request Entity To Long"},
        {414, "Request-URI Too Long. 256 Chars max"},
        {203, "Non-authoritative Information"},
        {505, "HTTP version not supported"},
        {402, "Unknown Response Code"},
        {999, "Unknown Response Code"},
        {0, "Unknown Response Code"},
    };
    // One record serves all the codes, so the phrase has to follow each change. A code without a
    // phrase, such as 999, is still kept as the number it is.
    for (const auto& [Code, Phrase] : Phrases) {
        Resp.SetStatusCode(Code);
        EXPECT_EQ(Resp.StatusCode(), Code);
        EXPECT_EQ(Resp.StatusText(), Phrase) << Code;
    }
}

TEST(HttpRequestRecord, DecodeParamsSplitsAtAmpersandsOnly) {
    // Splitting comes before decoding, so "%3D" becomes an equals sign inside one entry. Each
    // separator adds an entry even when nothing follows: "a&" gives two and "&&" three, but an
    // empty text gives none. The last case passes its length of 8 explicitly to get the zero byte
    // into the string; decoding ends there, so "b=2" is not seen.
    const std::vector<std::pair<std::string, std::vector<std::string>>> Cases = {
        {"", {}},
        {"a=1&b=2", {"a=1", "b=2"}},
        {"a&", {"a", ""}},
        {"&&", {"", "", ""}},
        {"x%3Dy=1+2", {"x=y=1 2"}},
        {std::string("a=1\0&b=2", 8), {"a=1"}},
    };
    TIdHTTPRequestInfo Req;
    // Must be gone after the first decode. That case has an empty text and expects an empty list,
    // so the list is cleared even when there is nothing to add.
    Req.ParamList().Add("stale");
    for (const auto& [Text, Expected] : Cases) {
        Req.DecodeParams(Text);
        std::vector<std::string> Got;
        for (int I = 0; I < Req.ParamList().Count(); ++I) Got.push_back(Req.ParamList()[I]);
        EXPECT_EQ(Got, Expected) << Text;
    }
}
