// Sessions, the session list and the cleaner thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/IdHTTPSession.h"
#include "platform/SysUtils.h"

namespace {

constexpr double MsPerDay = 86400000.0;

/// Records end-handler calls: which sessions, on which threads.
struct TEndRecorder {
    std::mutex Lock;  // guards Ended and Threads
    std::vector<std::string> Ended;
    std::vector<std::thread::id> Threads;

    TOnSessionEndEvent Handler() {
        return [this](TIdHTTPSession* Sender) {
            std::scoped_lock Guard(Lock);
            Ended.push_back(Sender->Identifier());
            Threads.push_back(std::this_thread::get_id());
        };
    }
    size_t Count() {
        std::scoped_lock Guard(Lock);
        return Ended.size();
    }
};

/// Makes a session look idle for AIdleMs.
void Age(TIdHTTPSession& ASession, double AIdleMs) { ASession.SetLastSeen(Now() - AIdleMs / MsPerDay); }

}  // namespace

TEST(SessionIdentifier, DrawsFromTheLettersAndDigitsOnly) {
    const std::string Alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<std::string> Seen;
    std::set<char> Characters;
    for (int I = 0; I < 2000; ++I) {
        const std::string Id = NewSessionIdentifier(15);
        ASSERT_EQ(Id.size(), 15u);
        for (char C : Id) {
            ASSERT_NE(Alphabet.find(C), std::string::npos) << Id;
            Characters.insert(C);
        }
        Seen.insert(Id);
    }
    // 30000 draws from 62 characters: every character shows up, no identifier repeats.
    EXPECT_EQ(Characters.size(), 62u);
    EXPECT_EQ(Seen.size(), 2000u);
    EXPECT_EQ(NewSessionIdentifier(0), "");
}

TEST(SessionElapsed, CountsDaysAndTheTimeOfDayInMilliseconds) {
    const double Base = 45000.25;
    EXPECT_EQ(ElapsedMs(Base, Base), 0);
    EXPECT_EQ(ElapsedMs(Base + 1500.0 / MsPerDay, Base), 1500);
    EXPECT_EQ(ElapsedMs(Base + 1.0 + 61001.0 / MsPerDay, Base), 86400000 + 61001);
    // 25 days do not fit: the count wraps in 32 bits.
    EXPECT_LT(ElapsedMs(Base + 25.0, Base), 0);
}

TEST(SessionList, AddRaisesStartHandlerBeforeTheSessionIsListed) {
    TIdHTTPSessionList List;
    int ListedAtStart = -1;
    std::string StartedId;
    List.SessionStartHandler = [&](TIdHTTPSession* Sender) {
        ListedAtStart = List.Count();
        StartedId = Sender->Identifier();
    };
    auto Session = List.AddSession("10.0.0.1", "abc");
    EXPECT_EQ(ListedAtStart, 0);
    EXPECT_EQ(StartedId, "abc");
    EXPECT_EQ(List.Count(), 1);
    EXPECT_EQ(Session->OwnerList(), &List);
    EXPECT_EQ(Session->ClientAddress(), "10.0.0.1");
}

TEST(SessionList, FindMatchesIdentifierIgnoringCaseAndTheClientAddress) {
    TIdHTTPSessionList List;
    List.SetTimeoutMs(60000);
    auto Session = List.AddSession("10.0.0.1", "AbCdE");
    Age(*Session, 1000);
    const double Before = Session->LastSeen();

    EXPECT_EQ(List.FindSession("abcde", "10.0.0.1"), Session);
    EXPECT_GT(Session->LastSeen(), Before);
    EXPECT_EQ(List.FindSession("abcde", ""), Session);

    // Another address neither finds nor refreshes the session.
    Age(*Session, 1000);
    const double Stale = Session->LastSeen();
    EXPECT_EQ(List.FindSession("abcde", "10.0.0.2"), nullptr);
    EXPECT_EQ(Session->LastSeen(), Stale);
    EXPECT_EQ(List.FindSession("other", "10.0.0.1"), nullptr);
}

TEST(SessionList, FindRemovesExpiredSessionsBeforeTheMatch) {
    TEndRecorder Ends;  // outlives the list, whose destruction ends what is left
    TIdHTTPSessionList List;
    List.SessionEndHandler = Ends.Handler();
    List.SetTimeoutMs(1000);
    auto First = List.AddSession("a", "one");
    auto Second = List.AddSession("a", "two");
    auto Third = List.AddSession("a", "three");
    auto Fourth = List.AddSession("a", "four");
    Age(*First, 5000);
    Age(*Second, 5000);
    Age(*Fourth, 5000);

    EXPECT_EQ(List.FindSession("three", "a"), Third);
    EXPECT_EQ(Ends.Ended, (std::vector<std::string>{"one", "two"}));
    // The scan stopped at the match: the expired session after it is still listed.
    EXPECT_EQ(List.Count(), 2);
    EXPECT_EQ(First->OwnerList(), nullptr);
    EXPECT_EQ(Fourth->OwnerList(), &List);
}

TEST(SessionList, EverySessionEndsExactlyOnce) {
    TEndRecorder Ends;
    {
        TIdHTTPSessionList List;
        List.SessionEndHandler = Ends.Handler();
        List.SetTimeoutMs(1000);
        auto Expired = List.AddSession("a", "expired");
        List.AddSession("a", "live1");
        List.AddSession("a", "live2");
        Age(*Expired, 5000);

        List.PurgeSessions(false);
        EXPECT_EQ(Ends.Ended, (std::vector<std::string>{"expired"}));
        // A request that still holds the session keeps the object valid after it ended.
        EXPECT_EQ(Expired->Identifier(), "expired");
        Expired.reset();
        EXPECT_EQ(Ends.Count(), 1u);

        List.EndAllSessions();
        EXPECT_EQ(List.Count(), 0);
        EXPECT_EQ(Ends.Count(), 3u);
        List.AddSession("a", "left");
    }
    // The list's destruction ends what is left.
    EXPECT_EQ(Ends.Count(), 4u);
    EXPECT_EQ(Ends.Ended.back(), "left");
}

TEST(SessionList, EndHandlerMayCallBackIntoTheList) {
    TIdHTTPSessionList List;
    List.SetTimeoutMs(1000);
    std::vector<std::string> Ended;
    List.SessionEndHandler = [&](TIdHTTPSession* Sender) {
        Ended.push_back(Sender->Identifier());
        // Re-entering on the same thread: the lock is re-enterable and the ending
        // session is no longer in the table.
        List.FindSession(Sender->Identifier(), "");
        List.PurgeSessions(true);
    };
    auto A = List.AddSession("x", "a");
    auto B = List.AddSession("x", "b");
    auto C = List.AddSession("x", "c");
    Age(*A, 5000);
    Age(*B, 5000);
    Age(*C, 5000);
    A.reset();
    B.reset();
    C.reset();
    List.PurgeSessions(false);
    EXPECT_EQ(List.Count(), 0);
    std::multiset<std::string> Once(Ended.begin(), Ended.end());
    EXPECT_EQ(Once, (std::multiset<std::string>{"a", "b", "c"}));
}

TEST(SessionList, AnEndHandlerFailurePropagatesAndReleasesTheLock) {
    TIdHTTPSessionList List;
    List.SessionEndHandler = [](TIdHTTPSession*) { throw Exception("end failed"); };
    List.AddSession("a", "x");
    EXPECT_THROW(List.EndAllSessions(), Exception);
    EXPECT_EQ(List.Count(), 0);
    // Another thread can take the lock again.
    std::thread Other([&] { EXPECT_EQ(List.FindSession("x", ""), nullptr); });
    Other.join();
}

TEST(SessionCleaner, ExpiresIdleSessionsOnItsOwnThreadAndEndsTheRestWhenStopped) {
    TEndRecorder Ends;  // outlives the list, whose destruction ends what is left
    TIdHTTPSessionList List;
    List.SessionEndHandler = Ends.Handler();
    List.SetTimeoutMs(300);
    // "kept" comes first, so the test's own lookups stop before they reach "short".
    auto Kept = List.AddSession("a", "kept");
    List.AddSession("a", "short");

    auto Cleaner = std::make_unique<TIdHTTPSessionCleanerThread>(&List);
    EXPECT_EQ(Cleaner->WatchedList(), &List);
    const auto Start = std::chrono::steady_clock::now();
    // Keep "kept" fresh while "short" idles past its time-out.
    while (Ends.Count() == 0 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(10)) {
        List.FindSession("kept", "a");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(Ends.Count(), 1u);
    EXPECT_EQ(Ends.Ended[0], "short");
    EXPECT_NE(Ends.Threads[0], std::this_thread::get_id());
    // Removed within the time-out plus about one cleaner pause (generous bound).
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));

    Cleaner->TerminateAndWait();
    EXPECT_EQ(Ends.Count(), 2u);
    EXPECT_EQ(Ends.Ended[1], "kept");
    EXPECT_EQ(List.Count(), 0);
}
