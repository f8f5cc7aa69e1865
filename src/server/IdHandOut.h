// IdHandOut.h - the TCP server's giving of accepted connections to peer threads.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "server/IdAcceptStep.h"

class TIdTCPServer;
class TIdTCPServerConnection;
class TIdPeerRoster;

/// Gives each accepted connection its peer thread: from the server's ThreadMgr, within
/// MaxPeerThreads, listed in the roster and started. With queueing
/// (PeerThreadsTakeQueued) an offer queues first, and a peer thread that has finished
/// with its connection may take the next queued one (TakeQueued) before a thread is
/// started for it. Any thread.
class TIdHandOut {
public:
    /// None is owned; all outlive the hand-out.
    TIdHandOut(TIdTCPServer& AServer, TIdAcceptStep& AStep, TIdPeerRoster& ARoster);
    ~TIdHandOut();

    /// Set at activation, before anything is offered.
    void SetQueueing(bool AValue) noexcept { FQueueing = AValue; }
    bool Queueing() const noexcept { return FQueueing; }

    /// Hands every connection of VAccepted (left empty) out, in order. One that finds no
    /// thread (no ThreadMgr, past MaxPeerThreads, no thread could be made) is refused or
    /// closed. With queueing it starts a thread only for what no finishing thread has
    /// taken by the time it gets there, so none is left queued when it returns.
    void Offer(TIdConnections& VAccepted);
    /// The first queued connection; none when none is queued.
    std::unique_ptr<TIdTCPServerConnection> TakeQueued();

private:
    void Start(std::unique_ptr<TIdTCPServerConnection> AConnection);

    TIdTCPServer& FServer;
    TIdAcceptStep& FStep;
    TIdPeerRoster& FRoster;
    bool FQueueing = false;
    std::mutex FQueueLock;  // guards FQueued
    std::deque<std::unique_ptr<TIdTCPServerConnection>> FQueued;
};
