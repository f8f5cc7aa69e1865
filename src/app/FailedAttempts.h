// FailedAttempts.h - slows down guessing the password, one caller address at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

/// Body of the answer to a call request from a locked-out address.
inline constexpr const char* TooManyAttemptsText = "Call not placed: too many failed attempts";

/// Counts wrong or missing credentials per caller address. From the FreeAttempts-th
/// failure on, each failure locks the address out for a while, 1 s the first time and
/// twice as long each further time up to MaxLockSeconds; a locked-out address gets no
/// credential check at all. An address without a failure for ForgetAfter (counted from the
/// end of its lock-out) is forgotten, and so is one that brings the right credentials.
/// An address counts as the client TIdStack::ClientAddressKey makes of it: an IPv6 caller
/// by its /64, so that one host cannot guess on with each of its 2^64 addresses in turn.
///
/// Room for a new address is made by sweeping out the forgotten ones, then the one quiet
/// for longest among those never locked out: a locked-out address is never dropped to
/// make room (each failure from elsewhere would otherwise set it free). When the table
/// holds only locked-out addresses, a new one is locked out at its first failure and
/// added beyond the capacity: the table then grows by one entry per address that fails,
/// never by a free attempt.
///
/// Threading: every operation may be called from any thread at once (one lock).
class TFailedAttempts {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr int FreeAttempts = 5;
    static constexpr int32_t MaxLockSeconds = 60;
    static constexpr std::chrono::seconds ForgetAfter{60};

    explicit TFailedAttempts(size_t ACapacity = 4096) : FCapacity(ACapacity) {}

    /// Seconds until AAddress may try again (rounded up), or 0 when it is not locked out.
    int32_t RetryAfter(const std::string& AAddress, TClock::time_point ANow);
    /// Records a failure; returns the length in seconds of the lock-out it starts, or 0.
    int32_t Failed(const std::string& AAddress, TClock::time_point ANow);
    /// The address brought the right credentials: its failures are forgotten.
    void Succeeded(const std::string& AAddress);

    /// Addresses held at the moment.
    size_t Count();

private:
    struct TEntry {
        int Failures = 0;
        int32_t LockSeconds = 0;  // length of the last lock-out
        TClock::time_point LastFailure;
        TClock::time_point LockedUntil;
    };

    bool Forgotten(const TEntry& AEntry, TClock::time_point ANow) const;
    /// Makes room for one more address; false when every entry is locked out.
    bool MakeRoom(TClock::time_point ANow);

    const size_t FCapacity;
    std::mutex FLock;  // guards FEntries
    std::unordered_map<std::string, TEntry> FEntries;
};
