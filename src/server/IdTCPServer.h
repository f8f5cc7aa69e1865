// IdTCPServer.h - the multi-threaded TCP server: one listener, one thread per connection.
//
// Words used throughout the server's code:
//   pass    one run of a peer thread's loop, from BeforeRunLoop to AfterRunLoop: the
//           serving of one connection, OnConnect to OnDisconnect.
//   park    what a pooled peer thread does between passes: it waits, serving nothing and
//           holding no place within the bounds, until it is handed its next connection
//           (TIdThreadMgrPool).
//   held    a connection a listener accepted whose client has sent nothing yet, kept
//           without a thread in the held set (TIdHeldSet) until it speaks, leaves or is
//           silent past SilentTimeout (HoldSilentConnections). The waiter serves the one
//           it accepts itself.
//   ticket  a connection's places within the server's bounds (TIdAdmissionTicket):
//           taken when it is admitted, given back when it is destroyed.
//   queued  accepted and admitted, waiting in the hand-out queue for a finishing peer
//           thread or a new one (PeerThreadsTakeQueued).
//   turn    a listener's wake channel, woken when the bindings become (or stop being)
//           its own to wait on: on an idle server one peer thread, the waiter, waits on
//           them for the next client in the listeners' stead (PeerThreadsAcceptWhenIdle).
//           Who waits on the bindings is kept by the accept step (TIdAcceptStep).
//
// The listeners and peer threads serve with the server's core (TIdServerCore), pieces of
// one job each, in files of their own: the admission (bounds and tickets), the held set,
// the accept step (the wait on the bindings, and who waits), the roster (which peer
// threads are listed and alive) and the hand-out (the queue and the starting of threads).
//
// Lock order (a lock is only taken while holding those above it, never the reverse):
//   1. the accept step's hold on the bindings (shared by the listeners and the waiter
//      while they wait and accept; exclusive only to close the bindings or the step);
//   2. the PeerThreads list's lock (re-enterable: connection handlers run under it while
//      deactivation tears the connections down, and may use the list);
//   3. a connection's own locks (its teardown);
//   4. leaves, never held while another lock is taken or user code runs: the admission's
//      lock, the held set's, the hand-out's queue lock, the roster's count of the live.
// The thread manager's list lock is never held together with the PeerThreads lock.
// OnRefused runs under the accept step's hold on the bindings (shared) only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/IdComponent.h"
#include "connection/IdTCPConnection.h"
#include "platform/Lists.h"
#include "server/IdServerCore.h"
#include "server/IdServerTuning.h"
#include "server/IdThread.h"
#include "server/IdThreadMgr.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "util/IdException.h"

class TIdTCPServer;
class TIdPeerThread;
class TIdServerIntercept;

/// Root of the TCP server's own failures; never raised itself.
class EIdTCPServerError : public EIdException {
public:
    using EIdException::EIdException;
};

/// "No execute handler found." - a connection step with neither OnExecute nor a replaced
/// ServeConnectionStep.
class EIdNoExecuteSpecified : public EIdTCPServerError {
public:
    using EIdTCPServerError::EIdTCPServerError;
};

/// Raised on the peer thread of the connection it concerns.
using TIdServerThreadEvent = std::function<void(TIdPeerThread* AThread)>;
/// Raised on the listener thread with one line saying which connections are being refused.
using TIdServerRefusalEvent = std::function<void(const std::string& AText)>;

/// A connection accepted by a TIdTCPServer.
///
/// Its owner is the server, but it is not entered in the server's component list: it is
/// built on the listener thread and destroyed on its peer thread, while its siblings come
/// and go on other threads, and the component list tells every sibling of each insertion
/// and removal. Its peer thread owns it instead, and the server does not go before its
/// peer threads (and so its connections) have gone.
class TIdTCPServerConnection : public TIdTCPConnection {
public:
    explicit TIdTCPServerConnection(TComponent* AOwner);
    ~TIdTCPServerConnection() override;

    /// The owner taken as a TIdTCPServer (null without owner); an owner of another kind
    /// raises EPlatformError "Invalid class typecast.".
    TIdTCPServer* Server() const;

    /// The client's request has arrived whole: the connection no longer counts against
    /// its address's MaxPendingPerAddress. Idempotent; also done when it is destroyed.
    void EndPending() noexcept { FTicket.EndPending(); }

    /// Its places within the server's bounds, given back when it is destroyed.
    TIdAdmissionTicket& Ticket() noexcept { return FTicket; }
    void SetTicket(TIdAdmissionTicket AValue) noexcept { FTicket = std::move(AValue); }

    /// The server's count of accepted connections once this one was accepted, and
    /// whether no other client had been accepted for a while before it.
    uint64_t AcceptNumber() const noexcept { return FAcceptNumber; }
    bool CameAfterQuiet() const noexcept { return FAfterQuiet; }
    void SetAcceptOrder(uint64_t ANumber, bool AAfterQuiet) noexcept {
        FAcceptNumber = ANumber;
        FAfterQuiet = AAfterQuiet;
    }

private:
    TComponent* FServerOwner;  // not owned
    TIdAdmissionTicket FTicket;
    uint64_t FAcceptNumber = 0;
    bool FAfterQuiet = false;
};

/// Accepts connections on every binding of its server and starts a peer thread for each.
/// It only accepts, builds the connection and starts its thread: it never reads from or
/// writes to a client, so no client can hold it up. With the server's
/// HoldSilentConnections the first listener also watches the held connections, and
/// starts a connection's thread once something arrives.
class TIdListenerThread : public TIdThread {
public:
    /// Created suspended; AServer is not owned and outlives the thread. AWatchesHeld: the
    /// one listener that watches the held connections.
    TIdListenerThread(TIdTCPServer* AServer, bool AWatchesHeld);
    ~TIdListenerThread() override;

    /// The server's AcceptWaitMs.
    int AcceptWaitMs() const noexcept;
    TIdTCPServer* OwningServer() const noexcept { return FOwningServer; }
    /// Its turn within the server's accept step, woken when a peer thread starts or
    /// stops waiting for clients in the listeners' stead (the server's
    /// PeerThreadsAcceptWhenIdle); -1 for none. Set before the thread starts.
    void SetTurn(int AValue) noexcept { FTurn = AValue; }

    void RunStep() override;
    /// Stops the server's other listeners and closes the bindings (keeping their
    /// addresses) once none of them waits on them any more.
    void AfterRunLoop() override;

private:
    TIdConnections FAccepted;  // prepared; this thread only
    /// Turned down, with their answers. Their writes, reads and closes wait until the
    /// accepting is over, so that under a flood the next wait comes sooner.
    TIdRefusedConnections FRefused;
    int FTurn = -1;
    TIdTCPServer* FOwningServer;
    const bool FWatchesHeld;
};

/// Serves one connection: OnConnect, the server's step while the connection is open,
/// OnDisconnect; then it destroys the connection and, released to the thread manager
/// that handed it out (also when the server has since dropped or replaced its ThreadMgr,
/// see TIdThreadMgr::ReleaseCallingThread), itself.
class TIdPeerThread : public TIdThread {
public:
    explicit TIdPeerThread(bool ACreateSuspended = true);
    ~TIdPeerThread() override;

    /// The connection served; destroyed at the thread's end.
    TIdTCPServerConnection* ServedConnection() const noexcept { return FServedConnection.get(); }
    /// Handed over by the listener before the thread starts; one set before destroys the
    /// one it replaces.
    void SetServedConnection(std::unique_ptr<TIdTCPServerConnection> AValue) noexcept {
        FServedConnection = std::move(AValue);
    }
    /// The same, returning the one it replaces; for the server's roster, under its lock.
    std::unique_ptr<TIdTCPServerConnection> ExchangeServedConnection(
        std::unique_ptr<TIdTCPServerConnection> AValue) noexcept {
        return std::exchange(FServedConnection, std::move(AValue));
    }
    /// The server it serves for; set with the first connection, before the thread starts.
    void SetServer(TIdTCPServer* AValue) noexcept { FServer = AValue; }

    void BeforeRunLoop() override;
    void RunStep() override;
    void AfterRunLoop() override;

protected:
    /// A thread that stayed for the next client waits for it here, where it would park,
    /// and serves it; without one it is released, and then parks or (idle for its
    /// pool's whole idle time) ends.
    bool TakeWorkInsteadOfParking() override;

private:
    /// With the server's PeerThreadsTakeQueued: takes a queued connection as this
    /// thread's next, in place of the one just ended, and starts the next pass; false
    /// when none is queued, and nothing has changed.
    bool TakeQueuedConnection();
    /// With the server's PeerThreadsAcceptWhenIdle, on a server idle between clients:
    /// takes the wait for the next client from the listeners and stays at work for it
    /// (TakeWorkInsteadOfParking waits), its connection destroyed; false when it is to
    /// be released as usual.
    bool StayForNextClient();
    /// What the end of a pass does when the thread serves no next connection: released
    /// to its manager, off the server's list, the connection destroyed; AFailure (of
    /// OnDisconnect) raised after that.
    void EndService(std::exception_ptr AFailure);
    /// The wait for the next client of a thread that stayed for it: for at most AIdleMs,
    /// the next client, prepared and to be served, or none (VIdleOver: because the whole
    /// time passed).
    std::unique_ptr<TIdTCPServerConnection> WaitForClient(int AIdleMs, bool& VIdleOver);
    /// Serves ANext from the next pass on, in place of the connection just ended (none
    /// when the thread stayed for the next client); listed again if it was not.
    void TakeOver(std::unique_ptr<TIdTCPServerConnection> ANext);

    std::unique_ptr<TIdTCPServerConnection> FServedConnection;
    /// The server, kept once the connection that names it is gone. Not owned.
    TIdTCPServer* FServer = nullptr;
    /// How long the thread that stayed for the next client waits; -1 when it did not stay.
    int FClientWaitMs = -1;
};

/// The multi-threaded TCP server component.
///
/// While Active it listens on every binding; one listener thread accepts, and every
/// accepted socket is served on its own TIdPeerThread: OnConnect, then ServeConnectionStep
/// again and again while the connection is open (by default: OnExecute), then OnDisconnect.
/// Socket errors of a connection end only that connection; nothing a connection does
/// reaches the application.
///
/// Deactivation stops the listener, closes the bindings (keeping their addresses for the
/// next activation), tears down every live connection and waits up to TerminateWaitTime
/// (in pauses of 250 ms) for their threads. Threads that take longer finish on their own
/// later; the server's own manager goes at once (a manager may go before its threads,
/// see TIdThreadMgr), and destroying the server waits (without a limit) until every
/// peer thread has ended, so a late thread never touches a destroyed server or list.
///
/// A derived server whose ServeConnectionStep uses members of its own must, in its own
/// destructor, call SetActive(false) and then DrainPeerThreads(): its members are
/// destroyed before this class's destructor could wait.
///
/// Threading: properties, events and Active are set by one thread (the owner's), with
/// properties and events set before activation. Events run on peer threads, several at
/// once. A ThreadMgr given to the server may be destroyed while its threads still serve
/// (the server forgets it, and closes the connections that arrive until it is given
/// another), but not while a client may be connecting: the listener may be handing that
/// client to it.
class TIdTCPServer : public TIdComponent {
public:
    explicit TIdTCPServer(TComponent* AOwner);
    ~TIdTCPServer() override;

    // ---- virtual operations, in slot order ----

    /// Raises OnConnect on the peer thread.
    virtual void AnnounceConnect(TIdPeerThread* AThread);
    /// Raises OnDisconnect on the peer thread.
    virtual void AnnounceDisconnect(TIdPeerThread* AThread);
    /// One step of a connection: OnExecute if set (true), otherwise false.
    virtual bool ServeConnectionStep(TIdPeerThread* AThread);
    /// Activates or deactivates; only stores the value while loading or designing.
    /// Activation failures leave Active false with every socket closed and the bindings'
    /// addresses as configured; the exception reaches the caller.
    virtual void SetActive(bool AValue);

    bool Active() const noexcept { return FActive.load(); }

    /// Tears down every live connection and waits up to TerminateWaitTime for the peer
    /// threads (pauses of 250 ms; none below 250).
    void StopPeerThreads();
    /// Waits without a time limit until every peer thread of this server has ended. On the
    /// main thread it runs the main-thread hand-overs of those threads meanwhile.
    void DrainPeerThreads();
    /// Peer threads started and not yet ended (late ones included).
    int LivePeerThreadCount() const;

    /// Owned. Change it only while inactive.
    TIdSocketHandles* Bindings() const noexcept { return FBindings.get(); }
    /// Copies AValue's bindings.
    void SetBindings(const TIdSocketHandles& AValue);
    int DefaultPort() const noexcept { return FBindings->DefaultPort(); }
    void SetDefaultPort(int AValue) noexcept { FBindings->SetDefaultPort(AValue); }

    /// Not owned; forgotten when destroyed.
    TIdServerIntercept* Intercept() const noexcept { return FIntercept.load(); }
    void SetIntercept(TIdServerIntercept* AValue);

    /// Not owned unless OwnsThreadMgr; forgotten when destroyed.
    TIdThreadMgr* ThreadMgr() const noexcept { return FThreadMgr.load(); }
    void SetThreadMgr(TIdThreadMgr* AValue);
    bool OwnsThreadMgr() const noexcept { return FOwnsThreadMgr; }

    /// How many connections the system may hold ready for the listener (the listen
    /// backlog), 5 by default; used at the next activation. A short queue makes the
    /// system drop connection attempts while the listener is busy, and each dropped
    /// client waits a second or more before it tries again, so a server expecting bursts
    /// of clients sets a longer one.
    int ListenBacklog() const noexcept { return FListenBacklog; }
    void SetListenBacklog(int AValue) noexcept { FListenBacklog = AValue; }

    /// How many listener threads accept, all at the same time, 1 by default; used at the
    /// next activation. Each hands the clients it accepted to their peer threads itself,
    /// so a server with many short connections accepts more of them with more than one.
    /// The first of them watches the held connections.
    int ListenerCount() const noexcept { return FListenerCount; }
    void SetListenerCount(int AValue) noexcept { FListenerCount = AValue < 1 ? 1 : AValue; }
    /// Most connections from one client address whose request has not yet arrived whole
    /// (see TIdTCPServerConnection::EndPending; a server without its own step counts a
    /// connection only until its first step begins); 0, the default, for no limit. One
    /// address past it gets its further connections closed at once, before any thread is
    /// made for them, so it cannot tie up the threads that other clients need. Set
    /// before activation, as the two below.
    int MaxPendingPerAddress() const noexcept { return FLimits.MaxPendingPerAddress; }
    void SetMaxPendingPerAddress(int AValue) noexcept { FLimits.MaxPendingPerAddress = AValue; }
    /// Most connections open at once, held and queued ones included; 0, the default, for
    /// no limit (ConnectionCapacity is what this process can hold). A connection past it
    /// gets BusyAnswer in one write and is closed, without a thread.
    int MaxConnections() const noexcept { return FLimits.MaxConnections; }
    void SetMaxConnections(int AValue) noexcept { FLimits.MaxConnections = AValue; }
    /// Most connections served on threads at once; 0, the default, for no limit
    /// (ThreadCapacity is what this process can run). A connection that would need one
    /// more (with HoldSilentConnections: a held one that has spoken) gets BusyAnswer in
    /// one write and is closed. A thread that serves no connection (parked, or waiting
    /// for the next client) takes no place; held connections need none, so with holding
    /// MaxConnections may be the larger.
    int MaxPeerThreads() const noexcept { return FLimits.MaxPeerThreads; }
    void SetMaxPeerThreads(int AValue) noexcept { FLimits.MaxPeerThreads = AValue; }
    /// The bytes a connection past MaxConnections is sent before it is closed; empty
    /// sends nothing. Set before activation.
    const std::string& BusyAnswer() const noexcept { return FBusyAnswer; }
    void SetBusyAnswer(const std::string& AValue) { FBusyAnswer = AValue; }
    /// Whether a connection waits for its thread until its client has sent something;
    /// false by default: every connection gets its thread at once, as a server that
    /// speaks first needs. When true the listener holds the connections that have sent
    /// nothing yet, watching them together with the bindings, and closes those still
    /// silent after SilentTimeout; a crowd of quiet clients then costs descriptors, not
    /// threads. A client that leaves without a byte is closed without ever having a
    /// thread (no OnConnect). Held connections count against both connection limits.
    /// Set before activation.
    bool HoldSilentConnections() const noexcept { return FHoldSilentConnections; }
    void SetHoldSilentConnections(bool AValue) noexcept { FHoldSilentConnections = AValue; }
    /// Milliseconds a held connection may stay silent before it is closed (without an
    /// answer); 0, the default, for no limit. Set before activation.
    int SilentTimeout() const noexcept { return FSilentTimeout; }
    void SetSilentTimeout(int AValue) noexcept { FSilentTimeout = AValue; }
    /// Whether a peer thread that has finished with its connection serves one that a
    /// listener has accepted and not yet handed out, before it goes back to its thread
    /// manager; false by default. The listeners then queue what they accept and hand out
    /// only what is still queued when they reach it: under load many connections are
    /// served without a parked thread being woken for them, by a thread that was running
    /// anyway. It applies to threads that park between connections (a pooling
    /// ThreadMgr); with the default manager a thread serves one connection. Set before
    /// activation.
    bool PeerThreadsTakeQueued() const noexcept { return FPeerThreadsTakeQueued; }
    void SetPeerThreadsTakeQueued(bool AValue) noexcept { FPeerThreadsTakeQueued = AValue; }
    /// Whether a peer thread that has finished with its connection on an idle server
    /// (it was the only one at work, and no other client came while it served) waits for
    /// the next client itself and serves it, instead of parking; false by default. The
    /// client is then served by the thread that its connect woke, without a hand-over to
    /// a parked thread that would have to be woken in turn; meanwhile the listeners
    /// leave the bindings to that thread, and the first listener takes them back as soon
    /// as it has a client. Under load no thread waits so: the listeners hand the clients
    /// out. It applies to threads of a pooling ThreadMgr (TIdThreadMgrPool); the thread
    /// waits no longer than the pool's ThreadIdleTime, after which it ends. Set before
    /// activation.
    bool PeerThreadsAcceptWhenIdle() const noexcept { return FPeerThreadsAcceptWhenIdle; }
    void SetPeerThreadsAcceptWhenIdle(bool AValue) noexcept { FPeerThreadsAcceptWhenIdle = AValue; }
    /// Whether a peer thread waits for the next client at this moment. That thread is
    /// not in PeerThreads and holds no place within the bounds.
    bool PeerThreadWaitsForClients() const noexcept { return FCore.Accept.WaiterWaits(); }
    /// Connections held without a thread at this moment.
    int HeldConnectionCount() const { return FCore.Held.Count(); }
    /// Connections within the bounds at this moment (held and queued ones included), and
    /// those of them served on threads.
    int ConnectionCount() const { return FCore.Admission.Connections(); }
    int ServedConnectionCount() const { return FCore.Admission.Threads(); }

    /// The constants the serving runs by; set before activation.
    const TIdServerTuning& Tuning() const noexcept { return FTuning; }
    void SetTuning(const TIdServerTuning& AValue) noexcept { FTuning = AValue; }

    int TerminateWaitTime() const noexcept { return FTerminateWaitTime; }
    void SetTerminateWaitTime(int AValue) noexcept { FTerminateWaitTime = AValue; }
    /// The longest a listener's wait on the bindings would last, 1000. It is kept as the
    /// stated property only: a stop wakes the wait through its own channel, so the wait
    /// has no time-out but the held connections' deadlines.
    int AcceptWaitMs() const noexcept { return 1000; }

    /// The running listener while active; null otherwise.
    TIdListenerThread* Listener() const noexcept { return FListener.get(); }

    /// The thread class made for each connection; it must make TIdPeerThread kinds.
    const TIdThreadClass& PeerThreadKind() const noexcept { return FPeerThreadKind; }
    void SetPeerThreadKind(TIdThreadClass AValue) { FPeerThreadKind = std::move(AValue); }

    /// The peer threads serving a connection, under their own lock.
    TThreadList<TIdPeerThread>& PeerThreads() noexcept { return FCore.Roster.List(); }

    /// What the server's listeners and peer threads serve with; theirs to use.
    TIdServerCore& Core() noexcept { return FCore; }

    TIdServerThreadEvent OnExecute;
    TIdServerThreadEvent OnConnect;
    TIdServerThreadEvent OnDisconnect;
    /// Connections are being refused (a limit above, or no thread could be made): raised
    /// once at the start of each burst of refusals of one kind, not for every connection.
    TIdServerRefusalEvent OnRefused;

protected:
    /// A server stored active starts listening once loading has finished.
    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    void Activate();
    void Deactivate();
    /// The listeners beyond the first (ListenerCount).
    void StartMoreListeners();
    void StopMoreListeners();

    std::atomic<bool> FActive{false};
    TIdServerLimits FLimits;
    TIdServerTuning FTuning;
    /// Before everything that holds connections: their tickets point into it.
    TIdServerCore FCore{*this};
    bool FOwnsThreadMgr = false;
    /// Read by the listener and by notifications on peer threads; written by the owner.
    std::atomic<TIdThreadMgr*> FThreadMgr{nullptr};
    std::unique_ptr<TIdSocketHandles> FBindings;
    std::unique_ptr<TIdListenerThread> FListener;
    std::vector<std::unique_ptr<TIdListenerThread>> FMoreListeners;
    int FListenerCount = 1;
    bool FPeerThreadsTakeQueued = false;
    bool FPeerThreadsAcceptWhenIdle = false;
    int FTerminateWaitTime = 5000;
    int FListenBacklog = 5;
    bool FHoldSilentConnections = false;
    int FSilentTimeout = 0;
    std::string FBusyAnswer;
    TIdThreadClass FPeerThreadKind;
    std::atomic<TIdServerIntercept*> FIntercept{nullptr};

    /// The manager this server made, while it is the current ThreadMgr.
    std::unique_ptr<TIdThreadMgr> FOwnedThreadMgr;
};
