// IdHTTPSession.cpp - sessions, the session list and the session cleaner thread.
#include "http/IdHTTPSession.h"

#include <cmath>

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

namespace {

const char SessionAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned SessionAlphabetSize = 62;
// The largest multiple of 62 that fits a byte: bytes at or above it are thrown away so
// that every character of the alphabet is equally likely.
constexpr unsigned UnbiasedByteLimit = 248;

constexpr double MsPerDay = 86400000.0;

}  // namespace

std::string NewSessionIdentifier(int ALength) {
    std::string Result;
    if (ALength <= 0) return Result;
    Result.reserve(static_cast<size_t>(ALength));
    while (Result.size() < static_cast<size_t>(ALength)) {
        const std::string Bytes = CryptoRandomBytes(static_cast<size_t>(ALength) * 2);
        for (char C : Bytes) {
            const unsigned B = static_cast<unsigned char>(C);
            if (B >= UnbiasedByteLimit) continue;
            Result += SessionAlphabet[B % SessionAlphabetSize];
            if (Result.size() == static_cast<size_t>(ALength)) break;
        }
    }
    return Result;
}

int32_t ElapsedMs(double ALater, double AEarlier) {
    const double Days = ALater - AEarlier;
    const double Whole = std::trunc(Days);
    // The time split works on the magnitude of the fraction, rounded to whole milliseconds.
    const int64_t FractionMs = std::llround(std::fabs(Days - Whole) * MsPerDay);
    const uint32_t Hours = static_cast<uint32_t>(FractionMs / 3600000);
    const uint32_t Minutes = static_cast<uint32_t>(FractionMs / 60000 % 60);
    const uint32_t Seconds = static_cast<uint32_t>(FractionMs / 1000 % 60);
    const uint32_t Millis = static_cast<uint32_t>(FractionMs % 1000);
    // 32-bit wrap-around, as the count is defined; unsigned arithmetic keeps it defined.
    uint32_t Result = static_cast<uint32_t>(static_cast<int64_t>(Whole));
    Result = ((((Result * 24u + Hours) * 60u + Minutes) * 60u + Seconds) * 1000u) + Millis;
    return static_cast<int32_t>(Result);
}

// ---- TIdHTTPSession --------------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPSessionList* AOwner, const std::string& AIdentifier,
                               const std::string& AClientAddress)
    : FOwnerList(AOwner),
      FIdentifier(AIdentifier),
      FLastSeen(Now()),
      FClientAddress(AClientAddress),
      FSessionValues(std::make_unique<TStringList>()),
      FGuard(std::make_unique<TCriticalSection>()) {
    if (AOwner != nullptr && AOwner->SessionStartHandler) AOwner->SessionStartHandler(this);
}

TIdHTTPSession::TIdHTTPSession(TIdHTTPSessionList* AOwner)
    : FOwnerList(AOwner),
      FSessionValues(std::make_unique<TStringList>()),
      FGuard(std::make_unique<TCriticalSection>()) {
    if (AOwner != nullptr && AOwner->SessionStartHandler) AOwner->SessionStartHandler(this);
}

TIdHTTPSession::~TIdHTTPSession() {
    try {
        RaiseSessionEnd();
    } catch (...) {
        // A destructor cannot pass the handler's failure on; the session ends regardless.
    }
    if (TIdHTTPSessionList* Owner = FOwnerList.load()) {
        Owner->DetachSession(this);
    }
}

bool TIdHTTPSession::IsExpired() const {
    const TIdHTTPSessionList* Owner = FOwnerList.load();
    if (Owner == nullptr) return false;
    return ElapsedMs(Now(), FLastSeen.load()) > Owner->TimeoutMs();
}

void TIdHTTPSession::RaiseSessionEnd() {
    TIdHTTPSessionList* Owner = FOwnerList.load();
    if (Owner != nullptr && Owner->SessionEndHandler) Owner->SessionEndHandler(this);
}

// ---- TIdHTTPSessionList ----------------------------------------------------------------

TIdHTTPSessionList::TIdHTTPSessionList() { FSessionTable.reserve(128); }

TIdHTTPSessionList::~TIdHTTPSessionList() {
    try {
        EndAllSessions();
    } catch (...) {
        // An end handler failed while the list goes away; the remaining sessions are
        // still released below, each without its handler.
    }
    std::scoped_lock TableGuard(FTableLock);
    for (auto& Session : FSessionTable) Session->SetOwnerList(nullptr);
    FSessionTable.clear();
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::ExtractAt(int AIndex) {
    auto It = FSessionTable.begin() + AIndex;
    std::shared_ptr<TIdHTTPSession> Session = std::move(*It);
    FSessionTable.erase(It);
    return Session;
}

void TIdHTTPSessionList::RemoveSessionAt(int AIndex) {
    std::scoped_lock TableGuard(FTableLock);
    if (AIndex < 0 || AIndex >= static_cast<int>(FSessionTable.size())) return;
    // The entry leaves the table before the end handler runs: a handler that calls back
    // into this list must not meet the session again and end it a second time.
    std::shared_ptr<TIdHTTPSession> Session = ExtractAt(AIndex);
    struct ForgetOwner {
        TIdHTTPSession* Session;
        ~ForgetOwner() { Session->SetOwnerList(nullptr); }
    } Forget{Session.get()};
    Session->RaiseSessionEnd();
}

void TIdHTTPSessionList::EndAllSessions() {
    std::scoped_lock TableGuard(FTableLock);
    while (!FSessionTable.empty()) {
        RemoveSessionAt(static_cast<int>(FSessionTable.size()) - 1);
    }
    FSessionTable.clear();
    FSessionTable.shrink_to_fit();
    FSessionTable.reserve(128);
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::AddSession(const std::string& AClientAddress,
                                                               const std::string& AIdentifier) {
    auto Session = std::make_shared<TIdHTTPSession>(this, AIdentifier, AClientAddress);
    std::scoped_lock TableGuard(FTableLock);
    FSessionTable.push_back(Session);
    return Session;
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::FindSession(const std::string& AIdentifier,
                                                                const std::string& AClientAddress) {
    std::scoped_lock TableGuard(FTableLock);
    int Index = 0;
    while (Index < static_cast<int>(FSessionTable.size())) {
        std::shared_ptr<TIdHTTPSession> Session = FSessionTable[static_cast<size_t>(Index)];
        if (Session->IsExpired()) {
            // The next session moves into this index.
            RemoveSessionAt(Index);
            continue;
        }
        if (EqualsIgnoreCase(Session->Identifier(), AIdentifier) &&
            (AClientAddress.empty() || EqualsIgnoreCase(Session->ClientAddress(), AClientAddress))) {
            Session->SetLastSeen(Now());
            return Session;
        }
        ++Index;
    }
    return nullptr;
}

void TIdHTTPSessionList::PurgeSessions(bool APurgeAll) {
    std::scoped_lock TableGuard(FTableLock);
    for (int Index = static_cast<int>(FSessionTable.size()) - 1; Index >= 0; --Index) {
        // An end handler may have shortened the table by calling back into it.
        if (Index >= static_cast<int>(FSessionTable.size())) {
            Index = static_cast<int>(FSessionTable.size());
            continue;
        }
        if (APurgeAll || FSessionTable[static_cast<size_t>(Index)]->IsExpired()) RemoveSessionAt(Index);
    }
}

void TIdHTTPSessionList::DetachSession(TIdHTTPSession* ASession) {
    std::scoped_lock TableGuard(FTableLock);
    for (auto It = FSessionTable.begin(); It != FSessionTable.end(); ++It) {
        if (It->get() == ASession) {
            FSessionTable.erase(It);
            return;
        }
    }
}

int TIdHTTPSessionList::Count() const {
    std::scoped_lock TableGuard(FTableLock);
    return static_cast<int>(FSessionTable.size());
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::SessionAt(int AIndex) const {
    std::scoped_lock TableGuard(FTableLock);
    if (AIndex < 0 || AIndex >= static_cast<int>(FSessionTable.size())) return nullptr;
    return FSessionTable[static_cast<size_t>(AIndex)];
}

// ---- TIdHTTPSessionCleanerThread -------------------------------------------------------

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPSessionList* AWatchedList)
    : TIdThread(false), FWatchedList(AWatchedList) {
    SetPriority(tpIdle);
    Start();
}

TIdHTTPSessionCleanerThread::~TIdHTTPSessionCleanerThread() {
    // The steps use WatchedList: the body must be over before this object goes.
    try {
        if (Started() && !Finished()) TerminateAndWait();
    } catch (...) {
        // TerminateAndWait only raises when called by the thread on itself, which the
        // owning server never does.
    }
}

void TIdHTTPSessionCleanerThread::RunStep() {
    PauseMs(1000);
    FWatchedList->PurgeSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::AfterRunLoop() {
    FWatchedList->PurgeSessions(true);
    TIdThread::AfterRunLoop();
}
