// IdHeldSet.h - the connections a server holds without a thread until their client speaks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "stack/IdStack.h"

class TIdTCPServerConnection;

/// The held connections, their watching and their deadlines. Any thread may hold a
/// connection; one thread at a time (the watcher) plans its wait with PlanWait and hands
/// the result of that wait to Sort. It knows nothing of sockets beyond their
/// descriptors, and reads the time from its clock, which a test may replace.
class TIdHeldSet {
public:
    using TTime = std::chrono::steady_clock::time_point;
    using TClock = std::function<TTime()>;

    TIdHeldSet();
    ~TIdHeldSet();

    /// ASilentTimeoutMs: how long a held connection may stay silent (0: no limit); AYoung
    /// and ARecheck: see TIdServerTuning. Set while nothing is held.
    void SetTiming(int ASilentTimeoutMs, std::chrono::milliseconds AYoung, std::chrono::milliseconds ARecheck);
    void SetClock(TClock AClock) { FClock = std::move(AClock); }
    TTime Now() const { return FClock(); }

    /// Holds AConnection, whose socket is ADescriptor, from now on. Any thread.
    void Hold(std::unique_ptr<TIdTCPServerConnection> AConnection, int ADescriptor);
    /// Appends to VWatch the descriptors the next wait is to watch (the young ones every
    /// time, all of them once every recheck) and returns the longest that wait may last
    /// so that the first deadline and the next recheck are kept: WaitForever when
    /// nothing held has either.
    int PlanWait(TIdSocketList& VWatch);
    /// After the wait PlanWait planned: takes out the connections whose descriptors are
    /// in AReady (sorted) and returns them, and closes those silent past their deadline.
    std::vector<std::unique_ptr<TIdTCPServerConnection>> Sort(const TIdSocketList& AReady);
    /// Closes every held connection.
    void CloseAll();
    int Count() const;

private:
    struct THeld {
        std::unique_ptr<TIdTCPServerConnection> Connection;
        int Descriptor;
        TTime Since;
        TTime Deadline;
    };

    TClock FClock;
    std::chrono::milliseconds FSilentTimeout{0};
    std::chrono::milliseconds FYoung{50};
    std::chrono::milliseconds FRecheck{10};
    mutable std::mutex FLock;  // guards everything below
    /// In the order they were held, so also by deadline.
    std::vector<THeld> FHeld;
    /// When the last wait on every held connection was planned.
    TTime FAllWatched{};
    /// The part of FHeld the planned wait watches: from FWatchedFrom to FWatchedTo.
    size_t FWatchedFrom = 0;
    size_t FWatchedTo = 0;
};
