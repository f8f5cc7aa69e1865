// IdPeerRoster.h - the TCP server's peer threads: those serving a connection, and those
// still alive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Lists.h"

class TIdPeerThread;
class TIdTCPServerConnection;

/// The list of the peer threads that serve a connection (the server's PeerThreads), the
/// count of those alive at all (late ones and the waiter included, which are not
/// listed), and the tearing down of the listed connections at deactivation. Any thread.
class TIdPeerRoster {
public:
    TIdPeerRoster();
    ~TIdPeerRoster();

    TThreadList<TIdPeerThread>& List() noexcept { return FList; }

    /// A thread is about to start for the server, and the last thing one does with it.
    void Starting();
    void Gone();
    int Live() const;
    /// Waits without a time limit until no thread is alive.
    void WaitUntilNoneLive();

    /// At activation: what is listed from now on is served, not torn down.
    void Open() noexcept;
    /// Tears down the socket of every listed connection, and of each one listed later
    /// (Serve) until the next Open. A handler it runs may use the list.
    void TearDownAll() noexcept;
    /// AThread serves ANext from now on and is listed (again, if it had left the list);
    /// returns the connection it served, for the caller to destroy outside the lock.
    std::unique_ptr<TIdTCPServerConnection> Serve(TIdPeerThread& AThread,
                                                  std::unique_ptr<TIdTCPServerConnection> ANext);
    /// AThread leaves the list and serves nothing; returns the connection it served.
    std::unique_ptr<TIdTCPServerConnection> Unlist(TIdPeerThread& AThread);

private:
    TThreadList<TIdPeerThread> FList;
    /// Set under the list's lock by TearDownAll, until the next Open.
    std::atomic<bool> FTornDown{false};
    mutable std::mutex FLifeLock;  // guards FLive
    std::condition_variable FGone;
    int FLive = 0;
};
