// IdServerTuning.h - the measured constants of the TCP server, in one place.
#pragma once

#include <chrono>

/// Every constant the serving machinery runs by, with the measurement that chose it. A
/// server copies its tuning at activation; tests and bench set their own beforehand.
struct TIdServerTuning {
    /// The pause between the looks at the peer threads while deactivation waits for them;
    /// TerminateWaitTime is counted in these.
    int StopPauseMs = 250;
    /// How often the main thread, while it waits for a server's threads to end, runs the
    /// hand-overs they wait on.
    int DrainPumpMs = 20;
    /// The most clients one wait accepts from one binding before the stop request and
    /// the other bindings are looked at again: large enough that a burst costs one wait,
    /// small enough that a flood cannot delay a stop.
    int AcceptBatch = 64;
    /// A descriptor or memory shortage lasts a while: the pause after an accept it made
    /// fail keeps the still-waiting client from spinning the listener.
    int AcceptShortagePauseMs = 100;
    /// Refusals of one kind less than this apart belong to one burst, reported once.
    std::chrono::milliseconds RefusalBurstGap{5000};
    /// While clients keep arriving, connections held for longer than HeldYoung (the
    /// quiet crowd) are watched only once every HeldRecheck; the young ones, whose
    /// request is on its way, every time. Measured with 2,000 held idle connections
    /// beside wrk: watching all of them on every wait cost most of the rate.
    std::chrono::milliseconds HeldYoung{50};
    std::chrono::milliseconds HeldRecheck{10};
    /// A client accepted after this long without another finds the server idle, and its
    /// thread may stay for the next client (PeerThreadsAcceptWhenIdle): far longer than
    /// the gaps between the clients of any load, far shorter than those between calls
    /// placed by people.
    std::chrono::milliseconds QuietBeforeClient{1};
};
