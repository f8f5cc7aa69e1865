// Guessing the password: failures per address, lock-outs, forgetting, the bounded table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/FailedAttempts.h"

namespace {

using TClock = TFailedAttempts::TClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const TClock::time_point T0 = TClock::now();

}  // namespace

TEST(FailedAttempts, LockOutStartsAtTheFifthFailureAndDoublesUpToAMinute) {
    TFailedAttempts Attempts;
    for (int I = 1; I < TFailedAttempts::FreeAttempts; ++I) {
        EXPECT_EQ(0, Attempts.RetryAfter("10.0.0.1", T0));
        EXPECT_EQ(0, Attempts.Failed("10.0.0.1", T0)) << I;
    }
    EXPECT_EQ(1, Attempts.Failed("10.0.0.1", T0));
    EXPECT_EQ(1, Attempts.RetryAfter("10.0.0.1", T0));
    EXPECT_EQ(1, Attempts.RetryAfter("10.0.0.1", T0 + milliseconds(999)));
    EXPECT_EQ(0, Attempts.RetryAfter("10.0.0.1", T0 + seconds(1)));
    // Another address is not affected.
    EXPECT_EQ(0, Attempts.RetryAfter("10.0.0.2", T0));

    // Each failure once the lock-out is over starts a longer one.
    TClock::time_point Now = T0 + seconds(1);
    for (const int32_t Expected : {2, 4, 8, 16, 32, 60, 60}) {
        EXPECT_EQ(Expected, Attempts.Failed("10.0.0.1", Now));
        EXPECT_EQ(Expected, Attempts.RetryAfter("10.0.0.1", Now));
        EXPECT_EQ(1, Attempts.RetryAfter("10.0.0.1", Now + seconds(Expected) - milliseconds(1)));
        Now += seconds(Expected);
    }
}

TEST(FailedAttempts, QuietMinuteOrRightCredentialsForgetTheFailures) {
    TFailedAttempts Attempts;
    for (int I = 0; I < TFailedAttempts::FreeAttempts; ++I) Attempts.Failed("10.0.0.1", T0);
    EXPECT_EQ(2, Attempts.Failed("10.0.0.1", T0 + seconds(1)));
    // A minute after the lock-out ended the address starts afresh: four free failures.
    const TClock::time_point Later = T0 + seconds(63);
    for (int I = 1; I < TFailedAttempts::FreeAttempts; ++I) EXPECT_EQ(0, Attempts.Failed("10.0.0.1", Later));
    EXPECT_EQ(1, Attempts.Failed("10.0.0.1", Later));
    // Less than a minute does not forget.
    EXPECT_EQ(2, Attempts.Failed("10.0.0.1", Later + seconds(59)));

    Attempts.Succeeded("10.0.0.1");
    EXPECT_EQ(0, Attempts.RetryAfter("10.0.0.1", Later + seconds(59)));
    EXPECT_EQ(0, Attempts.Failed("10.0.0.1", Later + seconds(59)));
}

// One IPv6 host has a whole /64 to send from: its addresses share one count, and the
// host next door (another /64) is not locked out with it.
TEST(FailedAttempts, AnIPv6CallerCountsByItsSlash64) {
    TFailedAttempts Attempts;
    for (int I = 0; I < TFailedAttempts::FreeAttempts - 1; ++I)
        EXPECT_EQ(0, Attempts.Failed("2001:db8:1:2::" + std::to_string(I + 1), T0)) << I;
    EXPECT_EQ(1, Attempts.Failed("2001:db8:1:2:ffff:ffff:ffff:ffff", T0));
    const struct {
        const char* Address;
        bool Locked;
    } Cases[] = {
        {"2001:db8:1:2::1", true},  {"2001:DB8:1:2:0:0:0:9", true}, {"2001:db8:1:2:abcd::", true},
        {"2001:db8:1:3::1", false}, {"2001:db8:1::1", false},       {"::ffff:10.0.0.1", false},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(Case.Locked, Attempts.RetryAfter(Case.Address, T0) > 0) << Case.Address;
    EXPECT_EQ(1u, Attempts.Count());
    // The right credentials from any address of it forget the /64.
    Attempts.Succeeded("2001:db8:1:2::77");
    EXPECT_EQ(0, Attempts.RetryAfter("2001:db8:1:2::1", T0));
    // An IPv4-mapped caller is its IPv4 address.
    for (int I = 0; I < TFailedAttempts::FreeAttempts - 1; ++I) Attempts.Failed("10.0.0.9", T0);
    EXPECT_EQ(1, Attempts.Failed("::ffff:10.0.0.9", T0));
}

TEST(FailedAttempts, TableStaysWithinItsCapacity) {
    TFailedAttempts Attempts(3);
    for (int I = 0; I < TFailedAttempts::FreeAttempts; ++I) Attempts.Failed("locked", T0 + seconds(10));
    ASSERT_EQ(1, Attempts.RetryAfter("locked", T0 + seconds(10)));
    Attempts.Failed("a", T0);
    Attempts.Failed("b", T0 + seconds(5));
    EXPECT_EQ(3u, Attempts.Count());
    // Full: the address quiet for longest goes, the locked-out one stays.
    Attempts.Failed("c", T0 + seconds(10));
    EXPECT_EQ(3u, Attempts.Count());
    EXPECT_EQ(1, Attempts.RetryAfter("locked", T0 + seconds(10)));
    // Forgotten addresses make room first, whoever is quiet for longest.
    for (int I = 0; I < 1000; ++I) Attempts.Failed("n" + std::to_string(I), T0 + seconds(100 + I));
    EXPECT_EQ(3u, Attempts.Count());
}

TEST(FailedAttempts, ATableFullOfLockedOutAddressesKeepsThemAll) {
    TFailedAttempts Attempts(3);
    const std::string Locked[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (const std::string& Address : Locked) {
        for (int I = 0; I < TFailedAttempts::FreeAttempts; ++I) Attempts.Failed(Address, T0);
    }
    // Thousands of other addresses failing once each set none of them free...
    for (int I = 0; I < 4200; ++I) {
        const std::string Address = "10.1." + std::to_string(I / 256) + "." + std::to_string(I % 256);
        // ...and each of those is locked out at its first failure: the table has no room
        // left to count free attempts.
        EXPECT_EQ(1, Attempts.Failed(Address, T0 + milliseconds(100))) << Address;
        ASSERT_EQ(1, Attempts.RetryAfter(Address, T0 + milliseconds(100))) << Address;
    }
    for (const std::string& Address : Locked)
        EXPECT_EQ(1, Attempts.RetryAfter(Address, T0 + milliseconds(100)));
    // The locks escalate as before once they end.
    for (const std::string& Address : Locked) EXPECT_EQ(2, Attempts.Failed(Address, T0 + seconds(2)));
    // Forgotten in their time, like any other entry: then there is room again.
    EXPECT_EQ(0, Attempts.Failed("10.2.0.1", T0 + seconds(200)));
    EXPECT_EQ(0, Attempts.Failed("10.2.0.2", T0 + seconds(200)));
    EXPECT_EQ(2u, Attempts.Count());
}

TEST(FailedAttempts, CallersOnManyThreadsAtOnce) {
    TFailedAttempts Attempts(64);
    std::vector<std::thread> Threads;
    for (int T = 0; T < 8; ++T) {
        Threads.emplace_back([&Attempts, T] {
            for (int I = 0; I < 500; ++I) {
                const std::string Address = "10.0." + std::to_string(T) + "." + std::to_string(I % 100);
                Attempts.Failed(Address, T0);
                Attempts.RetryAfter(Address, T0);
                if (I % 7 == 0) Attempts.Succeeded(Address);
            }
        });
    }
    for (std::thread& Thread : Threads) Thread.join();
    EXPECT_LE(Attempts.Count(), 64u);
}
