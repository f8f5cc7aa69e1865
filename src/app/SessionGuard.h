// SessionGuard.h - bounds on how long a softphone session may stay stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TIdTelnet;

/// How long one command line may take to leave. Lines are short, so a write waits only
/// when the softphone has stopped reading and the socket buffers are full (or when the
/// client's reader is stuck answering such a softphone, holding the write lock).
inline constexpr std::chrono::milliseconds CommandSendLimit{5000};

/// Watches the one Telnet session of the bridge. When a command line has not left within
/// the send limit, it closes the session's socket: that wakes whatever waits on it (a
/// blocked write, the reader), the call ends with a failure line and the client can be
/// opened for the next call. A call that gives up on its session closes it here too.
///
/// Threading: Open, Sending, Sent, Close and TakeCutShort are called by the calls'
/// threads, several at once; the send limit is watched by a thread of its own, which
/// runs from construction until Stop and looks at least once per limit, with or without
/// something to watch, so that arming the limit never has to wake it. Opening a session
/// and closing one exclude each other, so the guard never closes a session newer than
/// the one it was asked about.
class TSessionGuard {
public:
    /// AClient is not owned and must outlive the guard.
    explicit TSessionGuard(TIdTelnet& AClient, std::chrono::milliseconds ASendLimit = CommandSendLimit);
    /// Stops the watch.
    ~TSessionGuard();
    TSessionGuard(const TSessionGuard&) = delete;
    TSessionGuard& operator=(const TSessionGuard&) = delete;

    /// Runs the client's OpenSession (AReadLater passed on) and makes what it opened
    /// the watched session; returns the session's identity from the client, by which
    /// the call's lines are bound to it (also when the client reports no connection
    /// afterwards). Returns 0 without opening while another call is opening a session
    /// at this very moment, which for the caller is the same as "Already connected.".
    /// Raises what OpenConnection raises.
    uint64_t Open(bool AReadLater = false);
    /// A command line of session ASession is about to be written: the send limit runs.
    void Sending(uint64_t ASession);
    /// The line was written; nothing is watched during the pause that follows.
    void Sent(uint64_t ASession);
    /// Closes session ASession if it is still open and no newer one has been opened;
    /// whether it did.
    bool Close(uint64_t ASession);
    /// The line saying why, when the guard closed ASession while one of its lines was
    /// being written; empty otherwise. Given out once.
    std::string TakeCutShort(uint64_t ASession);
    /// Ends the watch thread; nothing is closed by the guard afterwards. The other calls
    /// stay harmless. Idempotent.
    void Stop();

private:
    void Arm(uint64_t ASession, bool ASending);
    void Run();
    /// Closes the client's socket if it is open; whether it was. Called with FOpenLock
    /// held, under which that socket is the newest session's, or none.
    bool CloseOpenSocket();

    TIdTelnet& FClient;
    const std::chrono::milliseconds FSendLimit;
    /// The longest wait of the watch thread: the limit (a limit of 0 still wakes it
    /// when armed, rather than keep it spinning).
    const std::chrono::milliseconds FLookEvery;

    /// Held while a session is being opened and while one is closed.
    std::mutex FOpenLock;
    std::mutex FLock;  // guards the members below
    std::condition_variable FChanged;
    bool FStopping = false;
    uint64_t FSession = 0;  // the newest session opened
    bool FSending = false;  // a line of FSession is being written
    std::chrono::steady_clock::time_point FDeadline;
    /// When the watch thread looks again by itself: the end of its timed wait (at the
    /// deadline or the limit after it began waiting, whichever comes first), min
    /// while it is not waiting (it looks before it waits). A watch due no sooner than
    /// that needs no wake-up.
    std::chrono::steady_clock::time_point FLooksAt = std::chrono::steady_clock::time_point::min();
    uint64_t FCutShort = 0;  // a session closed while sending, until its call takes the line

    std::thread FThread;
};
