// IdServerAdmission.cpp - the server's bounds and the tickets within them.
#include "server/IdServerAdmission.h"

#include <utility>

#include "stack/IdStack.h"

// The source is left without an admission or flags, so its destructor gives nothing back and each
// place is returned once.
TIdAdmissionTicket::TIdAdmissionTicket(TIdAdmissionTicket&& AOther) noexcept
    : FAdmission(std::exchange(AOther.FAdmission, nullptr)),
      FAddressKey(std::move(AOther.FAddressKey)),
      FPending(std::exchange(AOther.FPending, false)),
      FThread(std::exchange(AOther.FThread, false)) {}

TIdAdmissionTicket& TIdAdmissionTicket::operator=(TIdAdmissionTicket&& AOther) noexcept {
    if (this == &AOther) return *this;
    // The places this ticket already holds go back first; overwriting them would leave them
    // counted for good.
    Release();
    FAdmission = std::exchange(AOther.FAdmission, nullptr);
    FAddressKey = std::move(AOther.FAddressKey);
    FPending = std::exchange(AOther.FPending, false);
    FThread = std::exchange(AOther.FThread, false);
    return *this;
}

void TIdAdmissionTicket::EndPending() noexcept {
    if (FAdmission != nullptr && FPending) FAdmission->GiveBack(*this, false);
}

void TIdAdmissionTicket::Release() noexcept {
    if (FAdmission != nullptr) FAdmission->GiveBack(*this, true);
}

TIdAdmissionTicket TIdServerAdmission::Admit(const std::string& APeerAddress, TRefusal& VRefusal) {
    TIdAdmissionTicket Ticket;
    // Without a per-address bound no key is computed and the ticket is never marked pending, so
    // giving it back skips the map.
    const bool CountPending = FLimits.MaxPendingPerAddress > 0;
    std::string Key = CountPending ? AddressKey(APeerAddress) : std::string();
    std::scoped_lock Guard(FLock);
    if (FLimits.MaxConnections > 0 && FConnections >= FLimits.MaxConnections) {
        VRefusal = rfConnectionLimit;
        return Ticket;
    }
    if (CountPending) {
        // A refusal leaves no zero entry behind: the bound is at least 1 here, so a key just
        // inserted with 0 passes. With a bound of 2, the third unfinished connection finds 2 and
        // is refused.
        int& Count = FPendingByKey[Key];
        if (Count >= FLimits.MaxPendingPerAddress) {
            VRefusal = rfPendingFromAddress;
            return Ticket;
        }
        ++Count;
        Ticket.FAddressKey = std::move(Key);
        Ticket.FPending = true;
    }
    ++FConnections;
    Ticket.FAdmission = this;
    VRefusal = rfNone;
    return Ticket;
}

bool TIdServerAdmission::TakeThread(TIdAdmissionTicket& ATicket) {
    // An empty ticket gets no slot; one that already has a slot succeeds without being counted
    // twice.
    if (!ATicket || ATicket.FThread) return static_cast<bool>(ATicket);
    std::scoped_lock Guard(FLock);
    if (FLimits.MaxPeerThreads > 0 && FThreads >= FLimits.MaxPeerThreads) return false;
    ++FThreads;
    ATicket.FThread = true;
    return true;
}

// FThreads stays as it is, since the slot only changes hands, so the bound cannot refuse a thread
// that goes on. AFrom keeps its connection slot until its own release.
void TIdServerAdmission::PassThread(TIdAdmissionTicket& AFrom, TIdAdmissionTicket& ATo) noexcept {
    if (!AFrom.FThread || !ATo || ATo.FThread) return;
    AFrom.FThread = false;
    ATo.FThread = true;
}

// With AConnection false only the pending place goes back, and the ticket stays valid; with true
// the thread and connection slots follow and the ticket ends empty.
void TIdServerAdmission::GiveBack(TIdAdmissionTicket& ATicket, bool AConnection) noexcept {
    std::scoped_lock Guard(FLock);
    if (ATicket.FPending) {
        const auto Found = FPendingByKey.find(ATicket.FAddressKey);
        if (Found != FPendingByKey.end() && --Found->second <= 0) FPendingByKey.erase(Found);
        ATicket.FPending = false;
    }
    if (!AConnection) return;
    if (ATicket.FThread) --FThreads;
    --FConnections;
    ATicket.FThread = false;
    ATicket.FAdmission = nullptr;
}

int TIdServerAdmission::Connections() const {
    std::scoped_lock Guard(FLock);
    return FConnections;
}

int TIdServerAdmission::Threads() const {
    std::scoped_lock Guard(FLock);
    return FThreads;
}

int TIdServerAdmission::PendingFrom(const std::string& APeerAddress) const {
    std::scoped_lock Guard(FLock);
    const auto Found = FPendingByKey.find(AddressKey(APeerAddress));
    return Found == FPendingByKey.end() ? 0 : Found->second;
}

bool TIdServerAdmission::StartsBurst(TRefusal AKind, std::chrono::steady_clock::time_point ANow) {
    std::scoped_lock Guard(FLock);
    auto& Last = FLastRefusal[AKind];
    const bool New = Last == std::chrono::steady_clock::time_point{} || ANow - Last >= FBurstGap;
    // Stored for every refusal, so the gap runs from the latest one and not from the start of the
    // burst. With a gap of 5000 ms, refusals at 1000, 5000 and 9000 ms are one burst; one at 14000
    // starts the next.
    Last = ANow;
    return New;
}

std::string TIdServerAdmission::AddressKey(const std::string& APeerAddress) {
    // One IPv6 host holds a whole /64: counted by address, it could open any number.
    return TIdStack::ClientAddressKey(APeerAddress);
}
