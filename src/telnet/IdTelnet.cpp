// IdTelnet.cpp - Telnet client and its reader thread.
#include "telnet/IdTelnet.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "platform/MainThread.h"
#include "stack/IdStack.h"
#include "util/IdException.h"

namespace {
const char* const ServerNotResponding = "server not responding";
const char* const NoDataHandler = "OnDataAvailable event is nil.";
/// How often a wait for a session's end looks at the socket itself.
constexpr std::chrono::milliseconds SessionEndLookEvery{50};

/// Set on a reader thread while it takes a session's input.
thread_local bool ReadingHere = false;

/// Holds the client's open claim, taken by whoever set the flag, until the scope ends.
struct TOpeningClaim {
    std::atomic<bool>& Flag;
    ~TOpeningClaim() { Flag = false; }
};
}  // namespace

// ---------------------------------------------------------------------------
// TIdTelnetReadThread

TIdTelnetReadThread::TIdTelnetReadThread(TIdTelnet* AClient, bool AKept) : TIdThread(false), FClient(AClient) {
    if (!AKept) return;
    SetStopBehaviour(StopByParking);
    OnPark = [this](TIdThread*) {
        FClient->ReaderEnded(this, std::string(), true);
        if (!SuspendFor(FClient->ReaderIdleTime())) FClient->RetireIdleReader(this);
    };
}

void TIdTelnetReadThread::RunStep() {
    try {
        try {
            const std::string Batch = FClient->TakeSessionInput();
            FReceivedText = FClient->FilterTelnetData(Batch);
        } catch (const EIdSocketError&) {
            // A socket failure while reading or answering (the server reset the
            // session) ends this session's reading. Left open, the dead socket would
            // keep the client "connected" for good, since nobody reads any more to
            // notice the end: let it go.
            if (FClient->IsCurrentReader(this)) {
                FClient->FSessionFailed = true;
                FClient->TearDownSocket();
            }
            throw;
        }
        if (!FClient->HandOverBatch(*this) || !FClient->IsCurrentReader(this)) {
            // Either the client is being destroyed and takes no more deliveries,
            // or the handler opened a new connection meanwhile: that one has a
            // reader of its own, and this one must not touch it.
            StopThread();
            return;
        }
        FClient->CheckPeerClosed(true, false);
    } catch (const Exception& E) {
        // What ends a session ends only its reading: the kept thread serves the next
        // one. The message is the one the thread's own loop would have kept.
        FSessionFailure = E.Message();
        StopThread();
    } catch (const std::exception& E) {
        FSessionFailure = E.what();
        StopThread();
    } catch (...) {
        FSessionFailure = "Unknown exception in thread.";
        StopThread();
    }
}

void TIdTelnetReadThread::AfterRunLoop() {
    // Runs however the pass ended, also when a stop came before its first step; the
    // failure is recorded by then. A passing thread frees itself right after.
    FClient->ReaderEnded(this, FSessionFailure);
    FSessionFailure.clear();
}

// ---------------------------------------------------------------------------
// TIdTelnet

TIdTelnet::TIdTelnet(TComponent* AOwner) : TIdTCPClient(AOwner) {
    SetPort(23);
    FProtocol.Reset();
    FProtocol.SetTerminal("dumb");
    FProtocol.SetSendProc([this](const std::string& ABytes) { SendAnswer(ABytes); });
    FProtocol.SetCommandProc([this](TTelnetCommand AStatus) {
        if (OnTelnetCommand) OnTelnetCommand(this, AStatus);
    });
}

TIdTelnet::~TIdTelnet() {
    bool ReaderAlive;
    {
        std::scoped_lock Guard(FReaderLock);
        if (FReaderThread != nullptr) FReaderThread->StopThread();
        ReaderAlive = FLiveReaders > 0;
    }
    if (ReaderAlive) {
        // The reader may be waiting for the main thread, and this destructor
        // normally runs there: cancel its hand-overs instead of waiting for the
        // event loop. Closing the socket ends a wait for data or a blocked send.
        CancelSynchronize(this);
        SocketHandle()->CloseSocketHandle();
        WaitForReaders(false);
    }
    // Every session's reading has ended: the kept reader is parked, or about to.
    if (FKeptReader) FKeptReader->TerminateAndWait();
    // Our address may be reused by the next object; it must not start out
    // cancelled.
    if (ReaderAlive) ResetSynchronize(this);
}

TIdTelnetReadThread* TIdTelnet::ReaderThread() const {
    std::scoped_lock Guard(FReaderLock);
    return FReaderThread;
}

std::string TIdTelnet::LastReaderFailure() const {
    std::scoped_lock Guard(FReaderLock);
    return FLastReaderFailure;
}

void TIdTelnet::OpenConnection() { OpenSession(); }

uint64_t TIdTelnet::OpenSession(bool AReadLater) {
    uint64_t Opened = 0;
    try {
        if (OnConnect) OnConnect();
        // The checks below look at (and may tear down or wait on) the client's
        // connection before the TCP client's own claim of the socket, so they
        // must never run while another thread is opening: its freshly claimed
        // socket would be taken for an ended one and closed under it, or its new
        // reader waited for. Whoever finds an open under way is refused at once,
        // as the TCP client refuses an open socket.
        if (FOpening.exchange(true)) throw EIdAlreadyConnected("Already connected.");
        const TOpeningClaim Claim{FOpening};
        // A session whose reading its opener put off is read now, whatever comes of this
        // open: otherwise nothing would ever notice its end.
        StartDueReader();
        // The reader of an ended connection may still be finishing its pass; the
        // socket handle and the input queue are about to be reused, so it has to
        // be gone first. An open connection is left alone (and refused below).
        // Opening from inside our own delivery is the exception: that reader is
        // blocked until we return and checks afterwards whether it is still the
        // current one.
        if (!IsConnected() && !(IsMainThread() && FDelivering.load())) WaitForReaders(true);
        // Refused before the write lock: a reader stuck in a write to a session
        // that reads nothing holds it until that session is closed.
        if (SocketHandle()->SocketOpen()) throw EIdAlreadyConnected("Already connected.");
        {
            // A write still bound to the ended session (one that was waiting for
            // the lock, or comes later) must find it replaced rather than reach the
            // socket about to be claimed for the new one. On a closed socket no
            // write holds the lock for long.
            std::scoped_lock Guard(FWriteLock);
            Opened = ++FSession;
        }
        FSessionFailed = false;
        TIdTCPClient::OpenConnection();
        if (IsConnected()) {
            // Every connection starts in plain data, whatever the last one left.
            FProtocol.Reset();
            FDropped = false;
            if (AReadLater) {
                std::scoped_lock Guard(FReaderLock);
                FLastReaderFailure.clear();
                FReadingDue = true;
            } else {
                StartReader();
            }
        }
    } catch (const EIdSocketError&) {
        // The socket error's own text means nothing to the user of a session.
        throw EIdTelnetClientConnectError(ServerNotResponding);
    }
    return Opened;
}

void TIdTelnet::StartReading() {
    // Under the open claim, as every start of a reader. An open under way has started
    // the due reader already or is about to (the reading was put off before its claim).
    if (FOpening.exchange(true)) return;
    const TOpeningClaim Claim{FOpening};
    StartDueReader();
}

void TIdTelnet::StartDueReader() {
    {
        std::scoped_lock Guard(FReaderLock);
        if (!FReadingDue) return;
        FReadingDue = false;
    }
    StartReader();
}

void TIdTelnet::StartReader() {
    std::unique_ptr<TIdTelnetReadThread> Retired;
    {
        std::scoped_lock Guard(FReaderLock);
        FLastReaderFailure.clear();
        if (FKeptRetired) {
            FKeptRetired = false;
            Retired = std::move(FKeptReader);
        } else if (FKeptReader && !FKeptReader->FServing) {
            // A new thread per session cost more than the rest of opening it: the kept
            // one, parked since its last session ended, reads this one too.
            FKeptReader->FServing = true;
            FReaderThread = FKeptReader.get();
            ++FLiveReaders;
            FKeptReader->StartThread();
            return;
        }
    }
    // It ended for want of sessions, or is about to: gone before the next is made.
    if (Retired) Retired->TerminateAndWait();
    Retired.reset();
    // The kept reader is still inside the last session's delivery (which opened this
    // one), or there is none yet.
    const bool Kept = !FKeptReader;
    auto Reader = std::make_unique<TIdTelnetReadThread>(this, Kept);
    if (!Kept) Reader->SetFreeOnTerminate(true);
    TIdTelnetReadThread* Started = Reader.get();
    {
        std::scoped_lock Guard(FReaderLock);
        Started->FServing = true;
        FReaderThread = Started;
        ++FLiveReaders;
        if (Kept) FKeptReader = std::move(Reader);
    }
    try {
        Started->Start();
    } catch (...) {
        {
            std::scoped_lock Guard(FReaderLock);
            FReaderThread = nullptr;
            --FLiveReaders;
            if (Kept) FKeptReader.reset();
        }
        Reader.reset();
        // A connection nobody reads is of no use to the caller.
        try {
            TIdTCPClient::DropConnection();
        } catch (...) {
            // The reader's failure to start is what the caller must see.
        }
        throw;
    }
    // Once running, a passing reader owns itself: it frees itself when its session
    // ends (and may have done so already), so only the pointer is given up here.
    static_cast<void>(Reader.release());
}

void TIdTelnet::DropConnection() {
    FDropped = true;
    {
        std::scoped_lock Guard(FReaderLock);
        // Torn down here: a reader that was still to come has nothing left to read.
        FReadingDue = false;
        if (FReaderThread != nullptr) FReaderThread->StopThread();
    }
    TIdTCPClient::DropConnection();
    if (OnDisconnect) OnDisconnect();
}

void TIdTelnet::WriteText(const std::string& AText) {
    std::scoped_lock Guard(FWriteLock);
    TIdTCPClient::WriteText(AText);
}

void TIdTelnet::WriteLine(const std::string& AText) {
    std::scoped_lock Guard(FWriteLock);
    TIdTCPClient::WriteLine(AText);
}

void TIdTelnet::WriteSessionLine(uint64_t ASession, const std::string& AText) {
    std::scoped_lock Guard(FWriteLock);
    // What the reader has seen of the server's close decides, not the write
    // itself: a server that ends the session on reading this very line may
    // make the write fail too, and that line did arrive.
    if (ASession != FSession || PeerClosed() || !SocketHandle()->SocketOpen())
        throw EIdTelnetSessionEnded("Connection Closed Gracefully.");
    TIdTCPClient::WriteLine(AText);
}

void TIdTelnet::CheckPeerClosed(bool ARaiseIfClosed, bool AIgnoreQueuedInput) {
    std::scoped_lock Guard(FCloseLock);
    TIdTCPClient::CheckPeerClosed(ARaiseIfClosed, AIgnoreQueuedInput);
}

void TIdTelnet::TearDownSocket() {
    std::scoped_lock Guard(FCloseLock);
    const bool Open = SocketHandle()->SocketOpen();
    const bool ByServer = Open && !FSessionFailed.load() && ServerEndPending();
    const uint64_t Session = FSession.load();
    TIdTCPClient::TearDownSocket();
    if (!Open) return;
    // Told once the teardown is over: whoever hears of it may open the next session.
    {
        std::scoped_lock Ending(FEndLock);
        FEndedSession = Session;
        FEndedByServer = ByServer;
    }
    FSessionEnded.notify_all();
}

std::string TIdTelnet::FilterTelnetData(std::string_view ABatch) { return FProtocol.FilterTelnetData(ABatch); }

void TIdTelnet::AnswerSubnegotiation(unsigned char AOption, const std::string& AData) {
    FProtocol.AnswerSubnegotiation(AOption, AData);
}

void TIdTelnet::DeliverData(const std::string& AReceivedText) {
    if (!OnDataAvailable) throw EIdTelnetServerOnDataAvailableIsNil(NoDataHandler);
    OnDataAvailable(AReceivedText);
}

void TIdTelnet::SendAnswer(const std::string& ABytes) {
    std::scoped_lock Guard(FWriteLock);
    try {
        TIdTCPClient::WriteText(ABytes);
    } catch (const EIdException&) {
        // The session was dropped here while the reader answered a command of its
        // last batch: the answer is of no use, but the text of that batch still
        // goes to the application, so the failure must not end the pass.
        if (!FDropped.load()) throw;
    }
}

std::string TIdTelnet::TakeSessionInput() {
    {
        std::scoped_lock Guard(FCloseLock);
        ++FReadersReading;
    }
    struct TReadEnd {
        std::atomic<int>& Count;
        ~TReadEnd() {
            ReadingHere = false;
            --Count;
        }
    } ReadEnd{FReadersReading};
    ReadingHere = true;
    return TakeAllInput();
}

bool TIdTelnet::ServerEndPending() {
    // What the server's orderly close leaves: an end to read, with nothing before it (a
    // server that closes with input unread resets the session instead). Asked of the
    // socket, since the connection's closed mark is also written by every send. Not
    // while another thread reads: it may take the bytes between the look and the peek,
    // and a peek at an emptied socket waits for the server's next bytes or its end (a
    // softphone's whole hold after "exit", well past the bound on that wait). That
    // reader sees the end itself.
    if (FReadersReading.load() > (ReadingHere ? 1 : 0)) return false;
    try {
        TIdSocketHandle* Handle = SocketHandle();
        if (!Handle->WaitReadable(0)) return false;
        char Byte;
        const int Peeked = Handle->ReceiveData(&Byte, 1, Id_MSG_PEEK);
        // The system reports a reset once, and a read after it finds an end: this look
        // took it.
        if (Peeked < 0) FSessionFailed = true;
        return Peeked == 0;
    } catch (const EIdException&) {
        return false;
    }
}

TIdTelnet::TSessionEnd TIdTelnet::WaitSessionEnd(uint64_t ASession, std::chrono::milliseconds ALimit) {
    const auto Deadline = std::chrono::steady_clock::now() + ALimit;
    std::unique_lock Guard(FEndLock);
    while (FEndedSession < ASession) {
        const auto Now = std::chrono::steady_clock::now();
        if (Now >= Deadline) return TSessionEnd::seOpen;
        if (FSessionEnded.wait_until(Guard, std::min(Deadline, Now + SessionEndLookEvery),
                                     [this, ASession] { return FEndedSession >= ASession; }))
            break;
        // The reader may be waiting for the main thread to take its last batch, with the
        // server's close behind it: looked for here, it need not wait for that thread.
        Guard.unlock();
        TearDownIfServerEnded(ASession);
        Guard.lock();
    }
    return FEndedSession == ASession && FEndedByServer ? TSessionEnd::seServerClosed : TSessionEnd::seFailed;
}

void TIdTelnet::TearDownIfServerEnded(uint64_t ASession) {
    std::scoped_lock Guard(FCloseLock);
    if (ASession == FSession.load() && SocketHandle()->SocketOpen() && !FSessionFailed.load() &&
        ServerEndPending())
        TearDownSocket();
}

bool TIdTelnet::HandOverBatch(TIdTelnetReadThread& AThread) {
    return Synchronize(
        [this, &AThread] {
            FDelivering = true;
            try {
                DeliverData(AThread.ReceivedText());
            } catch (...) {
                FDelivering = false;
                throw;
            }
            FDelivering = false;
        },
        this);
}

bool TIdTelnet::IsCurrentReader(const TIdTelnetReadThread* AThread) const {
    std::scoped_lock Guard(FReaderLock);
    return FReaderThread == AThread;
}

void TIdTelnet::ReaderEnded(TIdTelnetReadThread* AThread, const std::string& AFailure, bool AParking) {
    std::scoped_lock Guard(FReaderLock);
    // The kept reader's passes end also with no session given (its end). About to park,
    // it has a session only when that was stopped before its pass began; one started
    // meanwhile (under this lock) is not stopped and will be read.
    if (!AThread->FServing || (AParking && !AThread->IsStopped())) return;
    AThread->FServing = false;
    if (FReaderThread == AThread) {
        FReaderThread = nullptr;
        FLastReaderFailure = AFailure;
    }
    --FLiveReaders;
    FReaderGone.notify_all();
}

void TIdTelnet::RetireIdleReader(TIdTelnetReadThread* AThread) {
    std::scoped_lock Guard(FReaderLock);
    // Under the lock no open can give it a session meanwhile; one that came first has
    // started it already.
    if (AThread != FKeptReader.get() || AThread->FServing || FKeptRetired) return;
    FKeptRetired = true;
    AThread->Terminate();
}

void TIdTelnet::WaitForReaders(bool APump) {
    std::unique_lock Guard(FReaderLock);
    if (!APump || !IsMainThread()) {
        FReaderGone.wait(Guard, [this] { return FLiveReaders == 0; });
        return;
    }
    // On the main thread the reader may be waiting for us to run its
    // delivery: keep the hand-over queue moving while waiting.
    while (FLiveReaders > 0) {
        Guard.unlock();
        CheckSynchronize(10);
        Guard.lock();
    }
}
