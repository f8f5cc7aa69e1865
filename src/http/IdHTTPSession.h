// IdHTTPSession.h - per-client HTTP sessions, their locked list and the thread that expires them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CriticalSection.h"
#include "platform/StringList.h"
#include "server/IdThread.h"

class TIdHTTPSession;
class TIdHTTPSessionList;

/// Raised when a session is created, on the peer thread that starts it, before the session
/// is in the list and without the list's lock.
using TOnSessionStartEvent = std::function<void(TIdHTTPSession* Sender)>;
/// Raised exactly once when a session ends, while the list's lock is held (the lock can be
/// taken again by the handler on the same thread).
using TOnSessionEndEvent = std::function<void(TIdHTTPSession* Sender)>;

/// A random text of ALength characters drawn uniformly from the 62 ASCII letters and
/// digits, from the operating system's cryptographic random source.
std::string NewSessionIdentifier(int ALength);

/// Milliseconds from AEarlier to ALater (day-count date-times), in 32-bit signed arithmetic.
int32_t ElapsedMs(double ALater, double AEarlier);

/// One client's session: an identifier carried in the "IDHTTPSESSIONID" cookie and tied to
/// the client's IP address.
///
/// Lifetime: the list holds a shared reference while the session is live; each request
/// record that carries it holds another, so a session ended by the cleaner while a handler
/// still works with it stays valid until that request is finished.
class TIdHTTPSession {
public:
    /// Raises the owner's start handler (if any) with the new session.
    TIdHTTPSession(TIdHTTPSessionList* AOwner, const std::string& AIdentifier,
                   const std::string& AClientAddress);
    /// A session without identifier and address; LastSeen stays at the zero date.
    explicit TIdHTTPSession(TIdHTTPSessionList* AOwner);
    /// Raises the end handler if the session is still in a list, then leaves that list.
    virtual ~TIdHTTPSession();

    TIdHTTPSession(const TIdHTTPSession&) = delete;
    TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;

    /// Idle for longer than the owner's TimeoutMs (strictly).
    virtual bool IsExpired() const;
    /// Calls the owner's end handler with this session, if there is an owner with one.
    virtual void RaiseSessionEnd();

    /// The list it belongs to; nullptr once the list has removed it.
    TIdHTTPSessionList* OwnerList() const { return FOwnerList.load(); }
    void SetOwnerList(TIdHTTPSessionList* AValue) { FOwnerList.store(AValue); }
    const std::string& Identifier() const { return FIdentifier; }
    /// Creation time, then the time of each successful lookup.
    double LastSeen() const { return FLastSeen.load(); }
    void SetLastSeen(double AValue) { FLastSeen.store(AValue); }
    const std::string& ClientAddress() const { return FClientAddress; }
    /// The application's per-session data; the server never touches it. Shared by every
    /// request of the session: take Guard() around any access.
    TStringList& SessionValues() { return *FSessionValues; }
    /// Free for the application to serialise access to SessionValues; the server never
    /// takes it.
    TCriticalSection& Guard() { return *FGuard; }

private:
    std::atomic<TIdHTTPSessionList*> FOwnerList;
    std::string FIdentifier;
    std::atomic<double> FLastSeen{0.0};
    std::string FClientAddress;
    std::unique_ptr<TStringList> FSessionValues;
    std::unique_ptr<TCriticalSection> FGuard;
};

/// The server's sessions, in order of creation, under one re-enterable lock.
///
/// Threading: lookups come from every peer thread, purges from the cleaner thread, the
/// final EndAllSessions from the thread that deactivates the server. FindSession,
/// PurgeSessions, EndAllSessions and DetachSession hold the lock for their whole run;
/// AddSession takes it only to append. End handlers run under the lock and may call the
/// list again on the same thread.
class TIdHTTPSessionList {
public:
    TIdHTTPSessionList();
    /// Ends every remaining session.
    virtual ~TIdHTTPSessionList();

    TIdHTTPSessionList(const TIdHTTPSessionList&) = delete;
    TIdHTTPSessionList& operator=(const TIdHTTPSessionList&) = delete;

    /// Ends and removes every session, raising each end handler once.
    virtual void EndAllSessions();

    /// Constructs a session (its start handler runs first), then appends it under the lock.
    std::shared_ptr<TIdHTTPSession> AddSession(const std::string& AClientAddress,
                                               const std::string& AIdentifier);
    /// The live session with that identifier (ignoring case) and, unless AClientAddress is
    /// empty, that client address; refreshes its LastSeen. Expired sessions met on the way
    /// are ended and removed. nullptr when none matches.
    std::shared_ptr<TIdHTTPSession> FindSession(const std::string& AIdentifier,
                                                const std::string& AClientAddress);
    /// Ends and removes the expired sessions, or every session when APurgeAll.
    void PurgeSessions(bool APurgeAll);
    /// Ends the session at AIndex and removes it; the caller holds the lock.
    void RemoveSessionAt(int AIndex);
    /// Forgets the session's entry, if present, without ending it.
    void DetachSession(TIdHTTPSession* ASession);

    int Count() const;
    std::shared_ptr<TIdHTTPSession> SessionAt(int AIndex) const;

    /// Idle time-out in milliseconds; 0 until the server is activated with a positive
    /// SessionTimeOut.
    int32_t TimeoutMs() const { return FTimeoutMs.load(); }
    void SetTimeoutMs(int32_t AValue) { FTimeoutMs.store(AValue); }

    /// Copies of the server's handlers, taken at activation (before any peer thread runs).
    TOnSessionEndEvent SessionEndHandler;
    TOnSessionStartEvent SessionStartHandler;

private:
    /// Takes the entry at AIndex out of the table; the caller holds the lock.
    std::shared_ptr<TIdHTTPSession> ExtractAt(int AIndex);

    mutable std::recursive_mutex FTableLock;  // guards FSessionTable
    std::vector<std::shared_ptr<TIdHTTPSession>> FSessionTable;
    std::atomic<int32_t> FTimeoutMs{0};
};

/// Expires sessions about once a second while the server is active with sessions on, and
/// ends every remaining session when it stops. Owned by the server, which stops and
/// destroys it on deactivation.
class TIdHTTPSessionCleanerThread : public TIdThread {
public:
    /// AWatchedList is not owned. The thread starts at once, at the lowest priority.
    explicit TIdHTTPSessionCleanerThread(TIdHTTPSessionList* AWatchedList);
    ~TIdHTTPSessionCleanerThread() override;

    TIdHTTPSessionList* WatchedList() const { return FWatchedList; }

protected:
    void RunStep() override;
    void AfterRunLoop() override;

private:
    TIdHTTPSessionList* FWatchedList;
};
