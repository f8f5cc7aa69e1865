// IdAcceptStep.h - the TCP server's wait on its bindings and the accepting of what waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/IdHeldSet.h"
#include "server/IdServerAdmission.h"
#include "stack/IdStack.h"
#include "stack/IdWakeChannel.h"

class TIdTCPServer;
class TIdThread;
class TIdTCPServerConnection;
class TIdSocketHandle;

/// Connections accepted and prepared, in order.
using TIdConnections = std::vector<std::unique_ptr<TIdTCPServerConnection>>;
/// Connections turned down, each with the answer it is to get.
using TIdRefusedConnections = std::vector<std::pair<std::unique_ptr<TIdTCPServerConnection>, std::string>>;

/// One wait on a server's bindings, its stop channel and (for the one that watches them)
/// its held connections, and the accepting of the clients that wait: each gets its
/// intercept and its ticket, and with holding one that has not spoken yet is held. It
/// also owns who waits on the bindings: the listeners, or (on an idle server) one peer
/// thread in their stead, the waiter. The listeners and the waiter use it alike.
///
/// Open at activation, Stop and then Close at deactivation (Close once no thread uses it
/// any more); the rest any thread, between the two.
class TIdAcceptStep {
public:
    /// What a wait is to watch besides the bindings and the stop channel.
    struct TWait {
        /// The bindings; false while the waiter has them.
        bool Bindings = true;
        /// The held connections (the watcher).
        bool Held = false;
        /// A listener's turn (Open's ATurns), or -1: woken when the bindings become or
        /// stop being the waiter's.
        int Turn = -1;
        /// The longest the wait lasts when nothing held sets a shorter one.
        int WaitMs = WaitForever;
        /// Clients accepted from one binding before the stop request is looked at again;
        /// AcceptOne: the first accepted ends the accepting, and it is never held (the
        /// thread waiting for the next client serves it, spoken or not).
        int Batch = 1;
        bool AcceptOne = false;
    };
    /// What a wait ended with.
    enum TOutcome {
        /// The server stops, the step is closed or the caller is to end.
        aoStopped,
        /// The wait failed.
        aoFailed,
        /// The time ran out, or no client was left by the time it was accepted.
        aoNothing,
        /// At least one client was accepted (what came of it is in VAccepted, VRefused
        /// or the held set).
        aoAccepted
    };

    /// AServer owns the connections and has the bindings, the intercept and the answers;
    /// AAdmission and AHeld are the server's. None is owned; all outlive the step.
    TIdAcceptStep(TIdTCPServer& AServer, TIdServerAdmission& AAdmission, TIdHeldSet& AHeld);
    ~TIdAcceptStep();

    /// Makes the stop channel, the held set's wake and ATurns turns (one per listener
    /// when a waiter may take the bindings, otherwise none). Raises when a channel cannot
    /// be made, with nothing left open.
    void Open(int ATurns);
    /// Makes every wait leave and no new one start. Any thread; never raises.
    void Stop() noexcept;
    /// Drops the channels; Stopped first, and only once no thread waits.
    void Close() noexcept;
    /// Closes the bindings, keeping their addresses, once no thread waits on them.
    void CloseBindings();

    /// Waits as AWait says, then accepts what waits (prepared into VAccepted, turned
    /// down into VRefused) and, for the watcher, takes the held connections that spoke
    /// into VAccepted. ACaller (if any): the calling thread, whose termination request is
    /// looked at between the accepts. A failure of a listening socket raises, with what was accepted
    /// before it in VAccepted.
    TOutcome Run(const TWait& AWait, const TIdThread* ACaller, TIdConnections& VAccepted,
                 TIdRefusedConnections& VRefused);

    /// Whether the waiter has the bindings.
    bool WaiterWaits() const noexcept { return FWaiterWaits.load(); }
    /// Whether a waiter may take the bindings at all (Open made turns).
    bool HasTurns() const noexcept { return !FTurns.empty(); }
    /// Gives the bindings to the calling thread, the waiter; false when another has them.
    bool TakeBindings() noexcept;
    /// Tells the listeners that the waiter has the bindings.
    void TellListeners() noexcept;
    /// The waiter gives the bindings back; the first listener hears of it.
    void GiveBindingsBack() noexcept;

    /// Gives AConnection its thread slot; past MaxPeerThreads it is refused with the
    /// server's BusyAnswer instead, and false.
    bool TakeThreadSlot(TIdTCPServerConnection& AConnection);
    /// Raises the server's OnRefused at the first refusal of a kind after a quiet spell.
    void ReportRefusal(TIdServerAdmission::TRefusal AKind, const std::string& AText);
    /// One write of AAnswer, what the client has sent so far read away so that the close
    /// is orderly and the answer reaches it, then the close. Never blocks.
    static void RefuseConnection(TIdTCPServerConnection& AConnection, const std::string& AAnswer);

    /// Connections accepted since the server was made.
    uint64_t AcceptCount() const noexcept { return FAcceptCount.load(std::memory_order_relaxed); }

private:
    std::unique_ptr<TIdTCPServerConnection> AcceptFrom(TIdSocketHandle& AListening, bool& VNoneWaits);
    bool Prepare(TIdTCPServerConnection& AConnection, std::string& VRefusalAnswer);
    void AcceptAllFrom(TIdSocketHandle& AListening, int ABatch, const TIdThread* ACaller,
                       TIdConnections& VAccepted, TIdRefusedConnections& VRefused);
    /// Of VFresh from AFrom on: those whose client has sent nothing yet are held, those
    /// gone already closed; the rest stay, in order.
    void HoldSilent(TIdConnections& VFresh, size_t AFrom, bool AByWatcher);
    static bool HasSent(TIdTCPServerConnection& AConnection);

    TIdTCPServer& FServer;
    TIdServerAdmission& FAdmission;
    TIdHeldSet& FHeld;
    /// Shared by the threads while they wait on and accept from the bindings; the
    /// bindings close under it alone.
    std::shared_mutex FBindingsInUse;
    std::atomic<bool> FStop{true};
    /// Waited on with the bindings; woken only to stop. One per activation.
    std::unique_ptr<TIdWakeChannel> FStopWake;
    /// Woken when a connection is held by another thread than the watcher.
    std::unique_ptr<TIdWakeChannel> FHeldWake;
    /// One per listener, in the order they were started.
    std::vector<std::unique_ptr<TIdWakeChannel>> FTurns;
    /// Who waits on the bindings: the waiter (true) or the listeners.
    std::atomic<bool> FWaiterWaits{false};
    std::atomic<uint64_t> FAcceptCount{0};
    /// When the last connection was accepted (steady clock ticks).
    std::atomic<int64_t> FLastAccept{0};
};
