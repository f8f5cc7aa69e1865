// Sessions as the server runs them: cookies, lookups by address, the cleaner, deactivation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HttpTestSupport.h"
#include "http/IdHTTPServer.h"

namespace {

/// The session cookie's identifier in an answer, or "" when the answer sets none.
std::string SessionCookieOf(const std::string& AAnswer) {
    const std::string Prefix = "\r\nSet-Cookie: IDHTTPSESSIONID=";
    const size_t At = AAnswer.find(Prefix);
    if (At == std::string::npos) return std::string();
    const size_t Start = At + Prefix.size();
    return AAnswer.substr(Start, AAnswer.find(';', Start) - Start);
}

class THttpSessionServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Server().OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
            {
                std::scoped_lock Guard(Lock);
                RequestSessions.push_back(Req.CurrentSession());
                ResponseSessions.push_back(Resp.CurrentSession());
            }
            // Outside the lock: starting a session raises OnSessionStart, which takes it.
            if (Req.RequestPath() == "/login" && Req.CurrentSession() == nullptr) {
                Http.Server().StartSession(Resp, Req);
            }
            Resp.SetBodyText("ok");
        };
        Server().OnSessionStart = [this](TIdHTTPSession* Sender) {
            std::scoped_lock Guard(Lock);
            Started.push_back(Sender->Identifier());
        };
        Server().OnSessionEnd = [this](TIdHTTPSession* Sender) {
            std::scoped_lock Guard(Lock);
            Ended.push_back(Sender->Identifier());
            EndThreads.push_back(std::this_thread::get_id());
        };
    }

    TIdHTTPServer& Server() { return Http.Server(); }

    std::string Get(const std::string& APath, const std::string& ACookie = std::string(),
                    const std::string& AFrom = std::string()) {
        std::string Request = "GET " + APath + " HTTP/1.1\r\n";
        if (!ACookie.empty()) Request += "Cookie: other=1; IDHTTPSESSIONID=" + ACookie + "\r\n";
        return Exchange(Http.Port(), Request + "\r\n", AFrom);
    }

    size_t EndedCount() {
        std::scoped_lock Guard(Lock);
        return Ended.size();
    }

    std::mutex Lock;  // guards the vectors below
    std::vector<TIdHTTPSession*> RequestSessions;
    std::vector<TIdHTTPSession*> ResponseSessions;
    std::vector<std::string> Started;
    std::vector<std::string> Ended;
    std::vector<std::thread::id> EndThreads;
    // Last, so that it goes first: its handlers (session ends included) use the members
    // above until it has stopped.
    TTestHttpServer Http;
};

}  // namespace

TEST_F(THttpSessionServerTest, AutoStartedSessionsFollowTheirCookieAndTheClientAddress) {
    Server().SetSessionState(true);
    Server().SetSessionTimeOut(600000);
    Server().SetAutoStartSession(true);
    Http.Start();
    ASSERT_NE(Server().SessionCleaner(), nullptr);

    const std::string First = Get("/");
    const std::string Id = SessionCookieOf(First);
    ASSERT_EQ(Id.size(), 15u) << First;
    EXPECT_NE(First.find("\r\nSet-Cookie: IDHTTPSESSIONID=" + Id + "; Version=\"1\"; Path=/; Max-Age=600\r\n"),
              std::string::npos)
        << First;

    // The same cookie from the same address: the same session, no new cookie.
    const std::string Second = Get("/", Id);
    EXPECT_EQ(SessionCookieOf(Second), "") << Second;
    // The cookie from another address starts a session of its own.
    const std::string Third = Get("/", Id, "127.0.0.2");
    const std::string OtherId = SessionCookieOf(Third);
    EXPECT_EQ(OtherId.size(), 15u) << Third;
    EXPECT_NE(OtherId, Id);
    // An unknown identifier starts another one.
    EXPECT_EQ(SessionCookieOf(Get("/", "NoSuchSession00")).size(), 15u);

    {
        std::scoped_lock Guard(Lock);
        ASSERT_EQ(RequestSessions.size(), 4u);
        EXPECT_EQ(RequestSessions, ResponseSessions);
        EXPECT_NE(RequestSessions[0], nullptr);
        EXPECT_EQ(RequestSessions[1], RequestSessions[0]);
        EXPECT_NE(RequestSessions[2], RequestSessions[0]);
        EXPECT_EQ(Started.size(), 3u);
        EXPECT_TRUE(Ended.empty());
    }
    EXPECT_EQ(Server().Sessions().Count(), 3);

    // Deactivation ends every remaining session.
    Http.Stop();
    EXPECT_EQ(Server().SessionCleaner(), nullptr);
    std::scoped_lock Guard(Lock);
    EXPECT_EQ(std::set<std::string>(Ended.begin(), Ended.end()),
              std::set<std::string>(Started.begin(), Started.end()));
    EXPECT_EQ(Ended.size(), 3u);
}

TEST_F(THttpSessionServerTest, TheCleanerExpiresIdleSessionsOnItsOwnThread) {
    Server().SetSessionState(true);
    Server().SetSessionTimeOut(300);
    Http.Start();
    // Sessions are not started on their own; a handler starts one.
    EXPECT_EQ(SessionCookieOf(Get("/")), "");
    const std::string Answer = Get("/login");
    const std::string Id = SessionCookieOf(Answer);
    ASSERT_EQ(Id.size(), 15u);
    EXPECT_NE(Answer.find("; Max-Age=0\r\n"), std::string::npos) << Answer;

    const auto Start = std::chrono::steady_clock::now();
    while (EndedCount() == 0 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::scoped_lock Guard(Lock);
    ASSERT_EQ(Ended, std::vector<std::string>{Id});
    EXPECT_NE(EndThreads[0], std::this_thread::get_id());
    // About a second; the bound is generous because the cleaner runs at idle priority.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15));
}

TEST_F(THttpSessionServerTest, SessionsNeedATimeOutAndKeepTheirStateWhileActive) {
    Server().SetSessionState(true);
    Server().SetAutoStartSession(true);
    Http.Start();
    // No time-out: the activation switched sessions off.
    EXPECT_FALSE(Server().SessionState());
    EXPECT_EQ(Server().SessionCleaner(), nullptr);
    EXPECT_EQ(SessionCookieOf(Get("/")), "");
    {
        std::scoped_lock Guard(Lock);
        EXPECT_EQ(RequestSessions.back(), nullptr);
    }
    try {
        Server().SetSessionState(true);
        FAIL() << "changing the session state while active was accepted";
    } catch (const EIdHTTPCannotSwitchSessionStateWhenActive& E) {
        EXPECT_EQ(E.Message(), "Cannot change session state when the server is active.");
    }
    EXPECT_FALSE(Server().SessionState());
}

TEST_F(THttpSessionServerTest, DestroyingAnActiveServerWithSessionsStopsEverything) {
    auto Owned = std::make_unique<TIdHTTPServer>(nullptr);
    std::atomic<int> Ends{0};
    std::atomic<bool> InHandler{false};
    Owned->SetSessionState(true);
    Owned->SetSessionTimeOut(60000);
    Owned->SetAutoStartSession(true);
    Owned->OnSessionEnd = [&Ends](TIdHTTPSession*) { ++Ends; };
    Owned->OnCommandGet = [&InHandler](TIdPeerThread*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Resp) {
        InHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Resp.SetBodyText("late");
    };
    TIdSocketHandle* Binding = Owned->Bindings()->AddBinding();
    Binding->SetIP("127.0.0.1");
    Binding->SetPort(0);
    Owned->SetActive(true);
    const int Port = Owned->Bindings()->BindingAt(0)->Port();
    EXPECT_EQ(SessionCookieOf(Exchange(Port, "GET / HTTP/1.1\r\n\r\n")).size(), 15u);

    // One request still in its handler while the server goes.
    TRawClient Busy(Port);
    InHandler = false;
    Busy.Send("GET / HTTP/1.1\r\n\r\n");
    while (!InHandler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Owned.reset();
    EXPECT_EQ(Ends.load(), 2);
}

TEST_F(THttpSessionServerTest, AFailedActivationLeavesNoCleanerRunning) {
    // Someone else listens on the port already.
    const int Taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &Address.sin_addr);
    ASSERT_EQ(::bind(Taken, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    ASSERT_EQ(::listen(Taken, 1), 0);
    socklen_t Length = sizeof Address;
    ::getsockname(Taken, reinterpret_cast<sockaddr*>(&Address), &Length);

    Server().SetSessionState(true);
    Server().SetSessionTimeOut(60000);
    TIdSocketHandle* Binding = Server().Bindings()->AddBinding();
    Binding->SetIP("127.0.0.1");
    Binding->SetPort(ntohs(Address.sin_port));
    EXPECT_THROW(Server().SetActive(true), EIdException);
    EXPECT_FALSE(Server().Active());
    EXPECT_EQ(Server().SessionCleaner(), nullptr);
    ::close(Taken);
}

TEST_F(THttpSessionServerTest, AFailingEndHandlerEndsOnlyTheCleanerAndTheServerStillStops) {
    Server().SetSessionState(true);
    Server().SetSessionTimeOut(1500);
    Server().SetAutoStartSession(true);
    std::atomic<int> Calls{0};
    Server().OnSessionEnd = [&Calls](TIdHTTPSession*) {
        ++Calls;
        throw Exception("end failed");
    };
    Http.Start();
    ASSERT_EQ(SessionCookieOf(Get("/")).size(), 15u);
    ASSERT_EQ(SessionCookieOf(Get("/")).size(), 15u);
    // The sessions expire on the cleaner's thread. The first failure ends the cleaner's
    // steps, the second its closing purge: the cleaner is over, the failures went no
    // further. (The cleaner runs at idle priority, so a loaded machine may take long.)
    const auto Start = std::chrono::steady_clock::now();
    while ((Calls.load() < 2 || !Server().SessionCleaner()->Finished()) &&
           std::chrono::steady_clock::now() - Start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(Calls.load(), 2);
    ASSERT_TRUE(Server().SessionCleaner()->Finished());
    EXPECT_EQ(Server().SessionCleaner()->FailureMessage(), "end failed");
    EXPECT_EQ(Server().Sessions().Count(), 0);
    EXPECT_TRUE(Server().Active());
    // The server still stops, and the port is free again: it listens once more.
    Server().SetActive(false);
    EXPECT_FALSE(Server().Active());
    EXPECT_EQ(Server().SessionCleaner(), nullptr);
    Server().OnSessionEnd = nullptr;
    Server().SetActive(true);
    EXPECT_EQ(Get("/").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}
