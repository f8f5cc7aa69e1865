// IdTelnet.h - Telnet client: a TCP client with a reader thread that strips
// Telnet commands, answers option negotiation and hands plain data to the
// main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "connection/IdTCPClient.h"
#include "server/IdThread.h"
#include "telnet/IdTelnetProtocol.h"
#include "util/IdException.h"

/// Root of the Telnet client's own failures; never raised itself.
class EIdTelnetError : public EIdException {
public:
    using EIdException::EIdException;
};

/// "server not responding" - the connection could not be made at socket level.
class EIdTelnetClientConnectError : public EIdTelnetError {
public:
    using EIdTelnetError::EIdTelnetError;
};

/// "OnDataAvailable event is nil." - received data had nowhere to go.
class EIdTelnetServerOnDataAvailableIsNil : public EIdTelnetError {
public:
    using EIdTelnetError::EIdTelnetError;
};

/// "Connection Closed Gracefully." - a line meant for a session that had already ended,
/// or had been followed by a newer one, when its write began: nothing was written.
class EIdTelnetSessionEnded : public EIdConnClosedGracefully {
public:
    using EIdConnClosedGracefully::EIdConnClosedGracefully;
};

/// Receives one batch of plain data (one character per byte), on the main thread.
using TTnDataAvail = std::function<void(const std::string& Buffer)>;
/// Told about the server's echo negotiation, on the reader thread.
using TOnTelnetCommand = std::function<void(TComponent* Sender, TTelnetCommand Status)>;
/// OnConnect / OnDisconnect.
using TClientEvent = std::function<void()>;

class TIdTelnet;

/// A reader thread of a TIdTelnet: reads one session at a time. The client keeps one
/// such thread across its sessions (it parks after a session ends and is started again
/// for the next one; parked for the client's ReaderIdleTime, it ends), and makes a
/// passing one, which frees itself when its session ends, only for a session opened
/// while the kept one is still busy with the last (an open from inside that session's
/// delivery).
class TIdTelnetReadThread : public TIdThread {
public:
    /// AClient must outlive the thread: the client waits for its readers when
    /// it is destroyed. AKept: parks after each session instead of ending.
    TIdTelnetReadThread(TIdTelnet* AClient, bool AKept);

    /// Not owned.
    TIdTelnet* Client() const { return FClient; }
    /// Plain data of the batch being delivered. Written by this thread, read by
    /// DeliverData on the main thread while this thread waits for it.
    const std::string& ReceivedText() const { return FReceivedText; }

protected:
    /// One pass: take all input, filter it (answering negotiation), deliver it
    /// on the main thread, then check whether the server closed. A failure ends
    /// the session, not the thread.
    void RunStep() override;
    /// Tells the client that this thread no longer reads the session it was given;
    /// for a passing thread the last thing it does with its client.
    void AfterRunLoop() override;

private:
    friend class TIdTelnet;

    TIdTelnet* FClient;
    std::string FReceivedText;
    /// Has a session whose end it has not yet reported; guarded by the client's reader lock.
    bool FServing = false;
    /// Why the session being read ended; written by this thread only.
    std::string FSessionFailure;
};

/// A Telnet client (RFC 854). Agrees to ECHO in either direction, to sending
/// its terminal type and to the server's END-OF-RECORD; refuses the rest.
/// Application text goes out unchanged: a byte 255 is not doubled.
///
/// Threading: one thread opens, writes and drops (the application's); any
/// other thread may call OpenConnection at the same time and then gets
/// "Already connected.", and any thread may call StartReading. The reader
/// thread reads and writes negotiation answers; every write on the
/// connection is serialised by a write lock, so answers and application
/// lines never interleave. OnDataAvailable runs on the main thread, which
/// must keep pumping its hand-over queue while a connection is open. Set the
/// event slots before opening.
///
/// A close noticed by the reader thread is torn down there, so OnStatus and
/// OnDisconnected may run on the reader thread, under the client's close
/// lock: their handlers must not wait for the main thread.
///
/// Destruction stops the reading of a session and waits for its reader, then
/// ends the kept reader; this is safe on the main thread also while the
/// reader waits for the main thread.
class TIdTelnet : public TIdTCPClient {
public:
    explicit TIdTelnet(TComponent* AOwner);
    ~TIdTelnet() override;

    /// Opens the session and starts its reader thread. Raises
    /// EIdTelnetClientConnectError "server not responding" for socket-level
    /// failures (OnConnect and OnDisconnect have both run), EIdAlreadyConnected
    /// while a session is open or another thread is opening one, and
    /// EIdConnectTimedOut (its own words, naming host and port) when the connect
    /// outlasts ConnectTimeout. Waits first for the reader thread of an ended
    /// connection to finish, so that it can never read from the new one.
    void OpenConnection() override;
    /// OpenConnection, returning the identity of the session it opened (also
    /// when the server closed it at once). Every open gets a new identity.
    /// With AReadLater the session's reader is not started yet: StartReading
    /// starts it, and so does the next open, at the latest (before it looks at
    /// the connection), so that every session is read to its end. Until then
    /// nothing reads the session: the server's close goes unnoticed.
    uint64_t OpenSession(bool AReadLater = false);
    /// Starts the reader of the session whose reading OpenSession put off, if
    /// there is one and no open is under way (that open starts it). Any thread;
    /// an open meanwhile is refused as while another open is under way. Raises
    /// what starting a reader raises (the session is dropped then).
    void StartReading();
    /// Asks the reader thread to stop (without waiting), tears the socket down
    /// and raises OnDisconnect, connected or not.
    void DropConnection() override;

    /// Under the write lock.
    void WriteText(const std::string& AText) override;
    /// Under the write lock: the text and its CR LF leave as one write.
    void WriteLine(const std::string& AText) override;
    /// WriteLine into session ASession only. Raises EIdTelnetSessionEnded,
    /// writing nothing, when that session had ended (the server's close seen by
    /// the reader, or the socket closed here) or a newer one had been opened
    /// by the time the write lock was taken. A close that the reader notices
    /// only once the write has begun raises what WriteLine raises.
    void WriteSessionLine(uint64_t ASession, const std::string& AText);

    /// The close check and the teardown are one step under the client's close
    /// lock, so a close noticed by two threads is torn down once.
    void CheckPeerClosed(bool ARaiseIfClosed, bool AIgnoreQueuedInput) override;
    void TearDownSocket() override;

    /// Runs the protocol state machine over one received batch; reader thread only.
    std::string FilterTelnetData(std::string_view ABatch);
    /// Answers a terminal-type SEND request with Terminal.
    void AnswerSubnegotiation(unsigned char AOption, const std::string& AData);
    /// Raises OnDataAvailable with AReceivedText, or EIdTelnetServerOnDataAvailableIsNil
    /// without a handler. Runs on the main thread, handed over by the reader.
    void DeliverData(const std::string& AReceivedText);

    /// Terminal type sent when the server asks; "dumb" by default, and "dumb"
    /// is sent (and kept) when it is empty.
    std::string Terminal() const { return FProtocol.Terminal(); }
    void SetTerminal(const std::string& AValue) { FProtocol.SetTerminal(AValue); }

    /// How long, in ms, the kept reader waits parked for the next session before it
    /// ends (the next open then makes a new one); 30000 by default.
    uint32_t ReaderIdleTime() const { return FReaderIdleTime.load(); }
    void SetReaderIdleTime(uint32_t AValue) { FReaderIdleTime.store(AValue); }

    /// Where the state machine stands; psData at the start of every connection.
    TIdTelnetState ProtocolState() const { return FProtocol.ProtocolState(); }

    /// The reader thread of the current connection while it reads it, else null.
    /// A passing reader frees itself when its session ends: only compare the
    /// result, never keep or dereference it.
    TIdTelnetReadThread* ReaderThread() const;
    /// The message that ended the reading of the last session ("Connection
    /// Closed Gracefully." after a server close), empty while it is read.
    std::string LastReaderFailure() const;

    /// How a session ended, as WaitSessionEnd tells it.
    enum class TSessionEnd {
        seServerClosed,  // the server ended it in order: it had read everything sent
        seFailed,        // it ended otherwise (a reset, a drop on this side)
        seOpen,          // not torn down when the wait ran out
    };
    /// Waits up to ALimit for session ASession to be torn down. Its end is noticed by
    /// its reader (StartReading); a session whose reader never started stays open
    /// here, and so does one whose socket was closed without a teardown. The reader
    /// hands each batch to the main thread before it reads on; meanwhile the wait looks
    /// at the socket itself (every 50 ms), so a busy main thread holds it back little.
    TSessionEnd WaitSessionEnd(uint64_t ASession, std::chrono::milliseconds ALimit);

    TOnTelnetCommand OnTelnetCommand;
    TTnDataAvail OnDataAvailable;
    TClientEvent OnConnect;
    TClientEvent OnDisconnect;

private:
    friend class TIdTelnetReadThread;

    /// Whether the server's orderly close waits to be read, with nothing before it.
    /// Under FCloseLock; false while a reader other than the calling thread reads.
    bool ServerEndPending();
    /// A reader's take of the input, counted in FReadersReading.
    std::string TakeSessionInput();
    /// Tears session ASession down when the server's orderly close waits to be read.
    void TearDownIfServerEnded(uint64_t ASession);

    /// Sends the negotiation answers of one batch, as one write, under the write lock.
    void SendAnswer(const std::string& ABytes);
    /// Hands the batch to the main thread and waits; false when the hand-over
    /// was cancelled because the client is being destroyed.
    bool HandOverBatch(TIdTelnetReadThread& AThread);
    /// Gives the new session to the kept reader when it is free, else to a passing one.
    /// Only under the open claim (FOpening).
    void StartReader();
    /// StartReader for the session whose reading was put off, if any; under the open claim.
    void StartDueReader();
    /// Once per session given to AThread (also one it never got to read); with
    /// AParking, only if that session was stopped.
    void ReaderEnded(TIdTelnetReadThread* AThread, const std::string& AFailure, bool AParking = false);
    /// The kept reader waited its idle time for a session: it ends unless one came.
    void RetireIdleReader(TIdTelnetReadThread* AThread);
    bool IsCurrentReader(const TIdTelnetReadThread* AThread) const;
    /// Blocks until no reader thread is alive. With APump, on the main thread,
    /// keeps the hand-over queue moving meanwhile (a reader may be waiting for
    /// its delivery); destruction does not pump, it cancels instead.
    void WaitForReaders(bool APump);

    TIdTelnetProtocol FProtocol;

    /// Serialises every write on the connection (answers and application text).
    std::recursive_mutex FWriteLock;
    /// Identity of the session opened last; changed under FWriteLock before the
    /// new socket is claimed, so a session-bound write either reaches its own
    /// session or finds it replaced.
    std::atomic<uint64_t> FSession{0};
    /// Makes the peer-closed check and the teardown one step. Never held while
    /// waiting for data.
    std::recursive_mutex FCloseLock;
    /// Readers inside a take of the input; raised under FCloseLock only, so that a
    /// look at the socket under it finds no read begun meanwhile.
    std::atomic<int> FReadersReading{0};
    std::mutex FEndLock;  // guards the two members below
    std::condition_variable FSessionEnded;
    /// The newest session torn down, and whether the server had closed it in order.
    uint64_t FEndedSession = 0;
    bool FEndedByServer = false;

    mutable std::mutex FReaderLock;  // guards the six members below and readers' FServing
    /// The session is open and its reader is still to be started (OpenSession's AReadLater).
    bool FReadingDue = false;
    std::condition_variable FReaderGone;
    TIdTelnetReadThread* FReaderThread = nullptr;
    /// Sessions given to a reader whose end it has not yet reported.
    int FLiveReaders = 0;
    /// The kept reader has ended for want of sessions; the next open waits for it.
    bool FKeptRetired = false;
    std::string FLastReaderFailure;
    /// Set on the main thread while OnDataAvailable runs.
    std::atomic<bool> FDelivering{false};
    /// Set while one thread runs OpenConnection; a second opener finding it
    /// set is refused without touching the connection.
    std::atomic<bool> FOpening{false};
    /// Set by DropConnection, cleared by the next successful open: answers that
    /// meet a session this side has ended are dropped, not raised.
    std::atomic<bool> FDropped{false};
    /// Set when a socket failure (a reset) was seen on the session; cleared by the next
    /// open. The system reports a reset once, and a read after it finds an end.
    std::atomic<bool> FSessionFailed{false};

    std::atomic<uint32_t> FReaderIdleTime{30000};
    /// The reader kept across sessions; made at the first open, ended with the client
    /// (or after its idle time). Changed only under the open claim and the reader lock.
    /// Declared last, so that it is stopped before anything it uses goes.
    std::unique_ptr<TIdTelnetReadThread> FKeptReader;
};
