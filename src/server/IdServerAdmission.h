// IdServerAdmission.h - the TCP server's bounds on connections, threads and unfinished
// requests per client address, and the tickets that hold a place within them.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class TIdServerAdmission;

/// The bounds a server admits its connections within; 0 in any of them is no bound.
struct TIdServerLimits {
    /// Connections open at once, held and queued ones included.
    int MaxConnections = 0;
    /// Connections being served on a thread at once.
    int MaxPeerThreads = 0;
    /// Connections from one client address whose request has not arrived whole.
    int MaxPendingPerAddress = 0;
};

/// One connection's places within its server's bounds: a connection slot, its place
/// among its address's unfinished requests until EndPending, and, once it is served on a
/// thread, a thread slot. Move-only; its end gives back whatever it still holds. A thread
/// that serves no connection holds no ticket, so it takes no place.
class TIdAdmissionTicket {
public:
    TIdAdmissionTicket() noexcept = default;
    TIdAdmissionTicket(TIdAdmissionTicket&& AOther) noexcept;
    TIdAdmissionTicket& operator=(TIdAdmissionTicket&& AOther) noexcept;
    TIdAdmissionTicket(const TIdAdmissionTicket&) = delete;
    TIdAdmissionTicket& operator=(const TIdAdmissionTicket&) = delete;
    ~TIdAdmissionTicket() { Release(); }

    /// Whether it holds a connection slot.
    explicit operator bool() const noexcept { return FAdmission != nullptr; }
    bool HoldsThread() const noexcept { return FThread; }
    /// The request has arrived whole: the place among the address's unfinished ones goes
    /// back. Idempotent.
    void EndPending() noexcept;
    /// Gives back everything it holds; it holds nothing afterwards.
    void Release() noexcept;

private:
    friend class TIdServerAdmission;

    TIdServerAdmission* FAdmission = nullptr;  // not owned; outlives every ticket
    std::string FAddressKey;
    bool FPending = false;  // counted among FAddressKey's unfinished requests
    bool FThread = false;
};

/// Counts the places taken within a server's bounds, all under one lock, and tells when
/// refusals of a kind start a new burst.
class TIdServerAdmission {
public:
    enum TRefusal { rfNone, rfPendingFromAddress, rfConnectionLimit, rfThreadLimit, rfNoThread, rfKinds };

    /// Set while no ticket is out.
    void SetLimits(const TIdServerLimits& ALimits) { FLimits = ALimits; }
    const TIdServerLimits& Limits() const noexcept { return FLimits; }
    void SetRefusalBurstGap(std::chrono::milliseconds AValue) { FBurstGap = AValue; }

    /// A ticket for a new connection from APeerAddress; an empty one past a bound, with
    /// VRefusal saying which.
    TIdAdmissionTicket Admit(const std::string& APeerAddress, TRefusal& VRefusal);
    /// Gives ATicket a thread slot; false (nothing taken) past MaxPeerThreads.
    bool TakeThread(TIdAdmissionTicket& ATicket);
    /// Moves AFrom's thread slot to ATo: a thread that goes on from one connection to the
    /// next keeps its place.
    static void PassThread(TIdAdmissionTicket& AFrom, TIdAdmissionTicket& ATo) noexcept;

    int Connections() const;
    int Threads() const;
    int PendingFrom(const std::string& APeerAddress) const;

    /// Whether a refusal of AKind at ANow starts a burst (none of its kind for the gap).
    bool StartsBurst(TRefusal AKind, std::chrono::steady_clock::time_point ANow);

    /// The key a client address is counted under.
    static std::string AddressKey(const std::string& APeerAddress);

private:
    friend class TIdAdmissionTicket;

    void GiveBack(TIdAdmissionTicket& ATicket, bool AConnection) noexcept;

    TIdServerLimits FLimits;
    std::chrono::milliseconds FBurstGap{5000};
    mutable std::mutex FLock;  // guards everything below
    int FConnections = 0;
    int FThreads = 0;
    /// Unfinished requests by address key; keys with none are not kept.
    std::map<std::string, int> FPendingByKey;
    std::chrono::steady_clock::time_point FLastRefusal[rfKinds]{};
};
