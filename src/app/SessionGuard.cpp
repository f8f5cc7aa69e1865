#include "app/SessionGuard.h"

#include <algorithm>

#include "stack/IdSocketHandle.h"
#include "telnet/IdTelnet.h"

namespace {
// A call that is opening a session holds the open lock for as long as its connect takes;
// the watch looks again this much later rather than wait for it.
constexpr std::chrono::milliseconds OpenBusyRetry{20};
}  // namespace

TSessionGuard::TSessionGuard(TIdTelnet& AClient, TLogProc ALog, std::chrono::milliseconds ASendLimit,
                             std::chrono::milliseconds AEndLimit)
    : FClient(AClient),
      FLog(std::move(ALog)),
      FSendLimit(ASendLimit),
      FEndLimit(AEndLimit),
      FLookEvery(std::max(std::min(ASendLimit, AEndLimit), std::chrono::milliseconds(1))) {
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
    FWatch = TWatch::wtNone;
    FSession = Opened;
    return Opened;
}

void TSessionGuard::Arm(uint64_t ASession, TWatch AWatch, std::chrono::milliseconds ALimit) {
    bool Wake;
    {
        std::scoped_lock Guard(FLock);
        if (ASession != FSession) return;
        FWatch = AWatch;
        FDeadline = std::chrono::steady_clock::now() + ALimit;
        // A call arms the guard nine times; waking its thread each time cost more than
        // the lines themselves. A thread that will look by itself before the deadline
        // (or finds nothing to watch when it does) is left asleep, and since it never
        // waits longer than the shorter limit, that is every time.
        Wake = AWatch != TWatch::wtNone && FDeadline < FLooksAt;
    }
    if (Wake) FChanged.notify_all();
}

void TSessionGuard::Sending(uint64_t ASession) { Arm(ASession, TWatch::wtSending, FSendLimit); }

void TSessionGuard::Sent(uint64_t ASession) { Arm(ASession, TWatch::wtNone, std::chrono::milliseconds(0)); }

void TSessionGuard::Exited(uint64_t ASession) { Arm(ASession, TWatch::wtEnding, FEndLimit); }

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
            if (FWatch == TWatch::wtNone || Now < FDeadline) {
                // Waking this thread costs the waker more than a call's four lines, and
                // the first line after a quiet spell (or soon after the last exit) would
                // have to. It looks again within the shorter limit by itself, watching or
                // not: a limit armed meanwhile then never ends before it looks.
                FLooksAt = Now + FLookEvery;
                if (FWatch != TWatch::wtNone) FLooksAt = std::min(FLooksAt, FDeadline);
                FChanged.wait_until(Guard, FLooksAt);
                FLooksAt = std::chrono::steady_clock::time_point::min();
                continue;
            }
            std::unique_lock Opening(FOpenLock, std::try_to_lock);
            if (!Opening.owns_lock()) {
                FDeadline = std::chrono::steady_clock::now() + OpenBusyRetry;
                continue;
            }
            const std::string Line = Expire();
            Opening.unlock();
            if (!Line.empty() && FLog) {
                Guard.unlock();
                FLog(Line);
                Guard.lock();
            }
        }
    } catch (...) {
        // The watch ends; calls go on unguarded, as they would without it.
    }
}

std::string TSessionGuard::Expire() {
    const TWatch What = FWatch;
    FWatch = TWatch::wtNone;
    TIdSocketHandle* Handle = FClient.SocketHandle();
    // Under the open lock the client's socket is the watched session's, or none.
    if (Handle == nullptr || !Handle->SocketOpen()) return std::string();
    if (What == TWatch::wtSending) FCutShort = FSession;
    Handle->CloseSocketHandle();
    if (What == TWatch::wtEnding)
        return "Softphone did not end the session within " + std::to_string(FEndLimit.count()) +
               " ms of exit: session closed";
    return std::string();
}
