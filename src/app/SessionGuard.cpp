#include "app/SessionGuard.h"

#include <algorithm>

#include "stack/IdSocketHandle.h"
#include "telnet/IdTelnet.h"

namespace {
// A call that is opening a session holds the open lock for as long as its connect takes;
// the watch looks again this much later rather than wait for it.
constexpr std::chrono::milliseconds OpenBusyRetry{20};
}  // namespace

TSessionGuard::TSessionGuard(TIdTelnet& AClient, std::chrono::milliseconds ASendLimit)
    : FClient(AClient), FSendLimit(ASendLimit), FLookEvery(std::max(ASendLimit, std::chrono::milliseconds(1))) {
    FThread = std::thread([this] { Run(); });
}

TSessionGuard::~TSessionGuard() { Stop(); }

void TSessionGuard::Stop() {
    {
        std::scoped_lock Guard(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

uint64_t TSessionGuard::Open(bool AReadLater) {
    std::unique_lock Opening(FOpenLock, std::try_to_lock);
    if (!Opening.owns_lock()) return 0;
    const uint64_t Opened = FClient.OpenSession(AReadLater);
    std::scoped_lock Guard(FLock);
    FSending = false;
    FSession = Opened;
    return Opened;
}

void TSessionGuard::Arm(uint64_t ASession, bool ASending) {
    bool Wake;
    {
        std::scoped_lock Guard(FLock);
        if (ASession != FSession) return;
        FSending = ASending;
        FDeadline = std::chrono::steady_clock::now() + FSendLimit;
        // A call arms the guard eight times; waking its thread each time cost more than
        // the lines themselves. A thread that will look by itself before the deadline
        // (or finds nothing to watch when it does) is left asleep, and since it never
        // waits longer than the limit, that is every time.
        Wake = ASending && FDeadline < FLooksAt;
    }
    if (Wake) FChanged.notify_all();
}

void TSessionGuard::Sending(uint64_t ASession) { Arm(ASession, true); }

void TSessionGuard::Sent(uint64_t ASession) { Arm(ASession, false); }

bool TSessionGuard::Close(uint64_t ASession) {
    std::scoped_lock Opening(FOpenLock);
    {
        std::scoped_lock Guard(FLock);
        if (ASession == 0 || ASession != FSession) return false;
        FSending = false;
    }
    return CloseOpenSocket();
}

std::string TSessionGuard::TakeCutShort(uint64_t ASession) {
    std::scoped_lock Guard(FLock);
    if (ASession == 0 || FCutShort != ASession) return std::string();
    FCutShort = 0;
    return "Softphone took no command line for " + std::to_string(FSendLimit.count()) + " ms: session closed";
}

void TSessionGuard::Run() {
    try {
        std::unique_lock Guard(FLock);
        while (!FStopping) {
            const auto Now = std::chrono::steady_clock::now();
            if (!FSending || Now < FDeadline) {
                // Waking this thread costs the waker more than a call's four lines, and
                // the first line after a quiet spell would have to. It looks again within
                // the limit by itself, watching or not: a limit armed meanwhile then
                // never ends before it looks.
                FLooksAt = Now + FLookEvery;
                if (FSending) FLooksAt = std::min(FLooksAt, FDeadline);
                FChanged.wait_until(Guard, FLooksAt);
                FLooksAt = std::chrono::steady_clock::time_point::min();
                continue;
            }
            std::unique_lock Opening(FOpenLock, std::try_to_lock);
            if (!Opening.owns_lock()) {
                FDeadline = std::chrono::steady_clock::now() + OpenBusyRetry;
                continue;
            }
            FSending = false;
            if (CloseOpenSocket()) FCutShort = FSession;
        }
    } catch (...) {
        // The watch ends; calls go on unguarded, as they would without it.
    }
}

bool TSessionGuard::CloseOpenSocket() {
    TIdSocketHandle* Handle = FClient.SocketHandle();
    if (Handle == nullptr || !Handle->SocketOpen()) return false;
    Handle->CloseSocketHandle();
    return true;
}
