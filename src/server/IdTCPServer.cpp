// IdTCPServer.cpp - the TCP server, its listener and its peer threads.
#include "server/IdTCPServer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>

#include "connection/IdIntercept.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "platform/ProcessLimits.h"
#include "platform/ProcessMemory.h"
#include "server/IdThreadMgrDefault.h"
#include "server/IdThreadMgrPool.h"
#include "util/IdGlobal.h"

namespace {

constexpr int StopPauseMs = 250;
constexpr int DrainPumpMs = 20;
/// Refusals of one kind less than this apart belong to one burst, reported once.
constexpr auto RefusalBurstGap = std::chrono::seconds(5);
/// While clients keep arriving, connections held for longer than HeldYoung are looked at
/// only once every HeldRecheck.
constexpr auto HeldYoung = std::chrono::milliseconds(50);
constexpr auto HeldRecheck = std::chrono::milliseconds(10);
const char NoThreadText[] =
    "No thread could be made for a connection: connections are closed until threads "
    "are free again";

}  // namespace

// ---------------------------------------------------------------------------
// TIdTCPServerConnection

TIdTCPServerConnection::TIdTCPServerConnection(TComponent* AOwner)
    : TIdTCPConnection(nullptr), FServerOwner(AOwner) {}

TIdTCPServerConnection::~TIdTCPServerConnection() { EndPending(); }

void TIdTCPServerConnection::EndPending() {
    if (FPendingIn == nullptr) return;
    FPendingIn->EndPending(FPendingAddress);
    FPendingIn = nullptr;
}

TIdTCPServer* TIdTCPServerConnection::Server() const {
    if (FServerOwner == nullptr) return nullptr;
    auto* Result = dynamic_cast<TIdTCPServer*>(FServerOwner);
    if (Result == nullptr) throw EPlatformError("Invalid class typecast.");
    return Result;
}

// ---------------------------------------------------------------------------
// TIdListenerThread

TIdListenerThread::TIdListenerThread(TIdTCPServer* AServer) : TIdThread(true), FOwningServer(AServer) {}

TIdListenerThread::~TIdListenerThread() {
    // Our steps use the ready list and the server: stop before they go.
    try {
        if (Started() && !Finished()) TerminateAndWait();
    } catch (...) {
        // Destructors never throw; the base destructor waits for the body in any case.
    }
}

void TIdListenerThread::RunStep() {
    TIdTCPServer& Server = *FOwningServer;
    std::exception_ptr Failure;
    {
        // Every listener waits and accepts at the same time: a client one of them takes is
        // only a failed accept for the others. The bindings stay open while any of them
        // is in here.
        std::shared_lock InUse(Server.FBindingsInUse);
        if (Terminated()) return;
        if (Server.FListenersStop.load()) {
            // Another listener has ended, or the server is stopping: the bindings are
            // about to close.
            StopThread();
            return;
        }
        // The held connections are watched by one listener at a time, whichever finds
        // them free; the others never wait for it.
        std::unique_lock HeldTurn(Server.FHeldTurn, std::try_to_lock);
        try {
            AcceptWaiting(HeldTurn.owns_lock());
        } catch (...) {
            Failure = std::current_exception();
        }
    }
    // What was accepted before a failure of a listening socket is still served.
    if (Server.PeerThreadsTakeQueued()) {
        HandOutShared();
    } else {
        for (auto& Connection : FAccepted) HandOff(std::move(Connection));
        for (auto& Connection : FReady) StartPeer(std::move(Connection));
    }
    FAccepted.clear();
    FReady.clear();
    for (auto& [Connection, Answer] : FRefused) RefuseConnection(*Connection, Answer);
    FRefused.clear();
    if (Failure) std::rethrow_exception(Failure);
}

void TIdListenerThread::AcceptWaiting(bool AWatchHeld) {
    TIdTCPServer& Server = *FOwningServer;
    TIdSocketHandles& Bindings = *Server.Bindings();
    FReadyList.clear();
    // While a peer thread waits for the next client in our stead, a connect wakes only
    // that thread; it gives us our turn back when it takes the client.
    if (!Server.FLeaderWaits.load())
        for (int i = 0; i < Bindings.Count(); ++i) FReadyList.push_back(Bindings.BindingAt(i)->Descriptor());

    const bool Hold = Server.HoldSilentConnections();
    if (AWatchHeld && Hold) TakeNewlyHeld();
    const bool Watching = AWatchHeld && !Server.FHeld.empty();
    bool All = false;
    size_t From = 0;
    int WaitMs = FAcceptWaitMs;
    if (Watching) {
        // A wait on every held connection costs time for each of them, and while clients
        // keep arriving the listener waits again and again: those held for a while (the
        // quiet crowd) are watched only every so often then, the ones just held (a
        // client whose request is on its way) every time.
        auto Now = std::chrono::steady_clock::now();
        All = Now - Server.FAllHeldWatched >= HeldRecheck;
        if (!All) {
            const auto Young = Now - HeldYoung;
            From = static_cast<size_t>(
                std::partition_point(Server.FHeld.begin(), Server.FHeld.end(),
                                     [Young](const auto& Held) { return Held.Since < Young; }) -
                Server.FHeld.begin());
        }
        for (size_t i = From; i < Server.FHeld.size(); ++i) FReadyList.push_back(Server.FHeld[i].Descriptor);
        WaitMs = WaitLimitMs();
        if (!All) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Server.FAllHeldWatched +
                                                                           HeldRecheck - Now);
            WaitMs = std::min(WaitMs, static_cast<int>(Left.count()));
        }
    }
    // One wait for everything: a stop wakes it through the channel, so no other thread
    // ever closes or shuts down a socket this thread is waiting on.
    const int WakeDescriptor = Server.FListenerWake->Descriptor();
    FReadyList.push_back(WakeDescriptor);
    // The watcher also wakes for connections the other listeners hold.
    const int HeldWakeDescriptor = AWatchHeld && Hold ? Server.FHeldWake->Descriptor() : -1;
    if (HeldWakeDescriptor >= 0) FReadyList.push_back(HeldWakeDescriptor);
    const int TurnDescriptor = FTurn != nullptr ? FTurn->Descriptor() : -1;
    if (TurnDescriptor >= 0) FReadyList.push_back(TurnDescriptor);
    int Ready = TheStack->SelectReadable(FReadyList, WaitMs);
    // Left undrained: every listener that waits after this one is to stop as well.
    if (TakeReady(WakeDescriptor)) --Ready;
    // The next step looks again at whose turn it is.
    if (TurnDescriptor >= 0 && TakeReady(TurnDescriptor)) {
        --Ready;
        FTurn->Drain();
    }
    // Taken at the next step: each wake follows its connection onto the list.
    if (HeldWakeDescriptor >= 0 && TakeReady(HeldWakeDescriptor)) {
        --Ready;
        Server.FHeldWake->Drain();
    }
    if (Terminated() || Server.FListenersStop.load()) return;
    if (Watching) {
        if (All) Server.FAllHeldWatched = std::chrono::steady_clock::now();
        std::sort(FReadyList.begin(), FReadyList.end());
        // Also after a time-out: that is when the first deadline has come.
        SortHeld(Ready < 0 ? TIdSocketList() : FReadyList, From);
    }
    if (Ready < 1) return;

    const size_t FreshFrom = FAccepted.size();
    try {
        for (int i = 0; i < Bindings.Count(); ++i) {
            // Accept through the binding, not the bare number: a binding closed meanwhile
            // then fails cleanly instead of accepting on whatever socket reused the number.
            TIdSocketHandle* Binding = Bindings.BindingAt(i);
            const int Descriptor = Binding->Descriptor();
            if (std::find(FReadyList.begin(), FReadyList.end(), Descriptor) != FReadyList.end())
                AcceptAllFrom(*Binding, Hold);
        }
    } catch (...) {
        // A listening socket failed: what was prepared already goes to its threads as it
        // is, without a hold (the listeners end).
        if (Hold) {
            Server.FHeldCount -= static_cast<int>(FAccepted.size() - FreshFrom);
            std::move(FAccepted.begin() + static_cast<std::ptrdiff_t>(FreshFrom), FAccepted.end(),
                      std::back_inserter(FReady));
            FAccepted.resize(FreshFrom);
        }
        throw;
    }
    if (!Hold || FAccepted.size() == FreshFrom) return;

    // Most clients send their request with the connect: those that have already go to
    // their threads at once; the others wait here, without one.
    TIdSocketList Spoken;
    for (size_t i = FreshFrom; i < FAccepted.size(); ++i)
        Spoken.push_back(FAccepted[i]->SocketHandle()->Descriptor());
    if (TheStack->SelectReadable(Spoken, 0) < 0) Spoken.clear();
    std::sort(Spoken.begin(), Spoken.end());
    const auto Now = std::chrono::steady_clock::now();
    const auto Deadline = Server.SilenceDeadline(Now);
    for (size_t i = FreshFrom; i < FAccepted.size(); ++i) {
        std::unique_ptr<TIdTCPServerConnection> Connection = std::move(FAccepted[i]);
        const int Descriptor = Connection->SocketHandle()->Descriptor();
        const bool Readable = std::binary_search(Spoken.begin(), Spoken.end(), Descriptor);
        if (Readable) {
            // Not held after all. One gone already is not worth a thread; its place among
            // its address's unfinished requests is free again at once.
            --Server.FHeldCount;
            if (HasSent(*Connection)) FReady.push_back(std::move(Connection));
        } else if (AWatchHeld) {
            Server.FHeld.push_back({std::move(Connection), Descriptor, Deadline, Now});
        } else {
            Server.HoldNewly(std::move(Connection), Now);
        }
    }
    FAccepted.resize(FreshFrom);
}

bool TIdListenerThread::TakeReady(int ADescriptor) {
    const auto Found = std::find(FReadyList.begin(), FReadyList.end(), ADescriptor);
    if (Found == FReadyList.end()) return false;
    FReadyList.erase(Found);
    return true;
}

void TIdListenerThread::TakeNewlyHeld() {
    TIdTCPServer& Server = *FOwningServer;
    std::vector<TIdTCPServer::THeldConnection>& Held = Server.FHeld;
    const auto Old = static_cast<std::ptrdiff_t>(Held.size());
    {
        std::scoped_lock Guard(Server.FNewlyHeldLock);
        if (Server.FNewlyHeld.empty()) return;
        std::move(Server.FNewlyHeld.begin(), Server.FNewlyHeld.end(), std::back_inserter(Held));
        Server.FNewlyHeld.clear();
    }
    // The listeners held them at about the same time, not in order: the list stays in
    // the order they were held, which the deadlines and the young ones rely on.
    const auto BySince = [](const auto& A, const auto& B) { return A.Since < B.Since; };
    std::stable_sort(Held.begin() + Old, Held.end(), BySince);
    std::inplace_merge(Held.begin(), Held.begin() + Old, Held.end(), BySince);
}

bool TIdListenerThread::HasSent(TIdTCPServerConnection& AConnection) {
    char First;
    return AConnection.SocketHandle()->ReceiveData(&First, 1, Id_MSG_PEEK) > 0;
}

namespace {

/// The most clients one listener accepts from one binding before it looks again at its
/// stop request and its other bindings.
constexpr int AcceptBatch = 64;

}  // namespace

void TIdListenerThread::AcceptAllFrom(TIdSocketHandle& AListening, bool APrepare) {
    // A burst of clients is taken in one go rather than with a wait for each; when
    // nothing is left the wait above follows.
    for (int i = 0; i < AcceptBatch && !Terminated(); ++i) {
        bool NoneWaits = false;
        if (auto Connection = AcceptFrom(*FOwningServer, AListening, NoneWaits)) {
            if (!APrepare || Prepare(*Connection, true))
                FAccepted.push_back(std::move(Connection));
            else
                RefuseLater(std::move(Connection));
        }
        if (NoneWaits) return;
    }
}

void TIdListenerThread::SortHeld(const TIdSocketList& AReady, size_t AFrom) {
    std::vector<TIdTCPServer::THeldConnection>& Held = FOwningServer->FHeld;
    int Gone = 0;
    if (!AReady.empty()) {
        for (size_t i = AFrom; i < Held.size(); ++i) {
            if (!std::binary_search(AReady.begin(), AReady.end(), Held[i].Descriptor)) continue;
            // Its first bytes are there: its thread reads them. A client that left without
            // a word is only closed.
            if (HasSent(*Held[i].Connection)) FReady.push_back(std::move(Held[i].Connection));
            Held[i].Connection.reset();
            ++Gone;
        }
    }
    // Held in order, so the first ones are the first to be due.
    const auto Now = std::chrono::steady_clock::now();
    size_t Due = 0;
    for (; Due < Held.size() && Held[Due].Deadline <= Now; ++Due) {
        // Silent for longer than a request may take: closed without an answer.
        if (Held[Due].Connection) ++Gone;
        Held[Due].Connection.reset();
    }
    if (Gone == 0) return;
    // What went is the first Due and some from AFrom on.
    const auto Closed = [](const TIdTCPServer::THeldConnection& AHeld) { return !AHeld.Connection; };
    const size_t Start = Due > 0 ? 0 : AFrom;
    Held.erase(std::remove_if(Held.begin() + static_cast<std::ptrdiff_t>(Start), Held.end(), Closed),
               Held.end());
    FOwningServer->FHeldCount -= Gone;
}

int TIdListenerThread::WaitLimitMs() const {
    const auto First = FOwningServer->FHeld.front().Deadline;
    if (First == std::chrono::steady_clock::time_point::max()) return FAcceptWaitMs;
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(First - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(Left, 0, FAcceptWaitMs));
}

namespace {

constexpr uint32_t AcceptShortagePauseMs = 100;
/// A client accepted after this long without another finds the server idle: its thread
/// may wait for the next client (PeerThreadsAcceptWhenIdle). Far longer than the gaps
/// between the clients of any load, far shorter than those between calls placed by people.
constexpr auto QuietBeforeClient = std::chrono::milliseconds(1);

/// Accept failures that concern the connection being accepted (or the resources for it),
/// not the listening socket: the listener keeps accepting after them.
bool FailsOnlyThisConnection(int AErrorNumber) {
    switch (AErrorNumber) {
        case Id_WSAEACCES:  // refused by the system's rules
        case Id_WSAEMFILE:  // too many open descriptors
        case Id_WSAENOPROTOOPT:
        case Id_WSAEOPNOTSUPP:  // protocol errors pending on the new connection
        case Id_WSAENETDOWN:
        case Id_WSAENETUNREACH:
        case Id_WSAEHOSTDOWN:
        case Id_WSAEHOSTUNREACH:  // network or host gone for that client
        case Id_WSAECONNABORTED:
        case Id_WSAECONNRESET:
        case Id_WSAENOBUFS:   // no buffer space or memory
        case Id_WSAENOTCONN:  // gone before its addresses could be read
        case Id_WSAETIMEDOUT: return true;
        default: return false;
    }
}

}  // namespace

std::unique_ptr<TIdTCPServerConnection> TIdListenerThread::AcceptFrom(TIdTCPServer& AServer,
                                                                      TIdSocketHandle& AListening,
                                                                      bool& VNoneWaits) {
    auto Connection = std::make_unique<TIdTCPServerConnection>(&AServer);
    try {
        VNoneWaits = !Connection->SocketHandle()->AcceptWaitingConnection(AListening);
        if (VNoneWaits) return nullptr;
        Connection->FAcceptNumber = AServer.FAcceptCount.fetch_add(1, std::memory_order_relaxed) + 1;
        const int64_t Now = std::chrono::steady_clock::now().time_since_epoch().count();
        const int64_t Last = AServer.FLastAccept.exchange(Now, std::memory_order_relaxed);
        Connection->FAfterQuiet = std::chrono::steady_clock::duration(Now - Last) >= QuietBeforeClient;
    } catch (const EIdSocketError& E) {
        // A failure of the listening socket itself leaves the step (the listener ends);
        // the connection goes with it.
        if (!FailsOnlyThisConnection(E.ErrorNumber())) throw;
        // A client that gave up between its connect and this accept, or a short supply of
        // descriptors or memory, costs that one client only: ending the listener for it
        // would let any client switch the server off for good. A shortage lasts a while;
        // the pause keeps the still-waiting connection from spinning the listener.
        if (E.ErrorNumber() == Id_WSAEMFILE || E.ErrorNumber() == Id_WSAENOBUFS) PauseMs(AcceptShortagePauseMs);
        return nullptr;
    }
    return Connection;
}

bool TIdListenerThread::Prepare(TIdTCPServer& AServer, TIdTCPServerConnection& AConnection, bool AHold,
                                std::string& VRefusalAnswer) {
    VRefusalAnswer.clear();
    if (TIdServerIntercept* ServerIntercept = AServer.Intercept()) {
        try {
            AConnection.SetIntercept(ServerIntercept->InterceptFor(AConnection.SocketHandle()));
            AConnection.SetInterceptEnabled(true);
        } catch (...) {
            // This client is not served; the others are.
            return false;
        }
    }
    return AdmitConnection(AServer, AConnection, AHold, VRefusalAnswer);
}

void TIdListenerThread::HandOutShared() {
    TIdTCPServer& Server = *FOwningServer;
    for (auto& Connection : FAccepted) {
        if (Prepare(*Connection)) {
            FReady.push_back(std::move(Connection));
        } else {
            RefuseLater(std::move(Connection));
        }
    }
    {
        // Each hand-off below wakes a thread; meanwhile peer threads that finish take
        // from the front of the queue what this one has not reached yet, without one.
        std::scoped_lock Guard(Server.FQueueLock);
        for (auto& Connection : FReady) Server.FQueued.push_back(std::move(Connection));
    }
    while (std::unique_ptr<TIdTCPServerConnection> Next = Server.TakeQueued()) StartPeer(std::move(Next));
}

void TIdListenerThread::HandOff(std::unique_ptr<TIdTCPServerConnection> Connection) {
    if (Prepare(*Connection)) {
        StartPeer(std::move(Connection));
    } else {
        RefuseLater(std::move(Connection));
    }
}

void TIdListenerThread::RefuseLater(std::unique_ptr<TIdTCPServerConnection> Connection) {
    FRefused.emplace_back(std::move(Connection), FRefusalAnswer);
}

void TIdListenerThread::StartPeer(std::unique_ptr<TIdTCPServerConnection> Connection) {
    TIdTCPServer& Server = *FOwningServer;
    TIdThreadMgr* Mgr = Server.ThreadMgr();
    if (Mgr == nullptr) return;
    const int ThreadLimit = Server.MaxPeerThreads();
    if (ThreadLimit > 0 && Server.LivePeerThreadCount() >= ThreadLimit) {
        // Refused before the system is asked: past this bound making a thread could take
        // the last of the address space that the running ones still need.
        RefuseConnection(*Connection, Server.BusyAnswer());
        ReportRefusal(rfThreadLimit, "Thread limit of " + std::to_string(ThreadLimit) +
                                         " reached: connections are refused until threads are free");
        return;
    }
    TIdPeerThread* Peer = nullptr;
    try {
        TIdThread* Thread = Mgr->ObtainThread();
        Peer = dynamic_cast<TIdPeerThread*>(Thread);
        if (Peer == nullptr) {
            Mgr->ReleaseThread(Thread);
            return;
        }
    } catch (...) {
        // No thread for this client (resources short): drop it, keep accepting.
        ReportRefusal(rfNoThread, NoThreadText);
        return;
    }

    Peer->FServer = &Server;
    Peer->SetServedConnection(std::move(Connection));
    Server.PeerThreadStarting();
    Server.PeerThreads().Add(Peer);
    try {
        Peer->StartThread();
    } catch (...) {
        // Never ran: undo what its end would have done.
        Server.PeerThreads().Remove(Peer);
        Peer->SetServedConnection(nullptr);
        try {
            Mgr->ReleaseThread(Peer);
        } catch (...) {
            // The client is dropped and reported either way; a thread that never ran
            // holds nothing else worth a failure of the listener.
        }
        Server.PeerThreadGone();
        ReportRefusal(rfNoThread, NoThreadText);
    }
}

bool TIdListenerThread::AdmitConnection(TIdTCPServer& Server, TIdTCPServerConnection& AConnection, bool AHold,
                                        std::string& VRefusalAnswer) {
    const int Limit = Server.MaxConnections();
    bool Full = false;
    {
        // Listeners admit side by side: a held connection is counted together with the
        // look at the count.
        std::unique_lock Guard(Server.FAdmitLock, std::defer_lock);
        if (Limit > 0) Guard.lock();
        Full = Limit > 0 && Server.LivePeerThreadCount() + Server.HeldConnectionCount() >= Limit;
        if (!Full && AHold) ++Server.FHeldCount;
    }
    if (Full) {
        VRefusalAnswer = Server.BusyAnswer();
        ReportRefusal(
            Server, rfConnectionLimit,
            "Connection limit of " + std::to_string(Limit) + " reached: further connections are refused");
        return false;
    }
    // One IPv6 host holds a whole /64: counted by address, it could open any number.
    const std::string Address = TIdStack::ClientAddressKey(AConnection.SocketHandle()->PeerAddress());
    if (!Server.StartPending(Address)) {
        if (AHold) --Server.FHeldCount;
        ReportRefusal(Server, rfPendingFromAddress,
                      std::to_string(Server.MaxPendingPerAddress()) + " unfinished requests from " + Address +
                          ": further connections from there are closed");
        return false;
    }
    AConnection.FPendingIn = &Server;
    AConnection.FPendingAddress = Address;
    return true;
}

void TIdListenerThread::RefuseConnection(TIdTCPServerConnection& AConnection, const std::string& AAnswer) {
    TIdSocketHandle& Handle = *AConnection.SocketHandle();
    // A fresh connection's send buffer is empty, so this short send does not wait.
    if (!AAnswer.empty()) (void)Handle.SendData(AAnswer.data(), static_cast<int>(AAnswer.size()));
    // Closing with unread bytes would reset the connection, and the client could lose
    // the answer with it; what has arrived already is read away, without waiting.
    char Discard[2048];
    for (int i = 0; i < 4 && Handle.WaitReadable(0); ++i) {
        // Less than asked for is all there was: no need to ask the system once more.
        if (Handle.ReceiveData(Discard, sizeof(Discard)) < static_cast<int>(sizeof(Discard))) break;
    }
    Handle.CloseSocketHandle(true);
}

void TIdListenerThread::ReportRefusal(TIdTCPServer& AServer, TRefusal AKind, const std::string& AText) {
    const auto Now = std::chrono::steady_clock::now();
    bool NewBurst;
    {
        std::scoped_lock Guard(AServer.FRefusalLock);
        auto& Last = AServer.FLastRefusal[AKind];
        NewBurst = Last == std::chrono::steady_clock::time_point{} || Now - Last >= RefusalBurstGap;
        Last = Now;
    }
    if (!NewBurst || !AServer.OnRefused) return;
    try {
        AServer.OnRefused(AText);
    } catch (...) {
        // A failing report must not stop the listener.
    }
}

void TIdListenerThread::AfterRunLoop() {
    // A listener that ends by itself (its listening socket failed) ends the others too:
    // nothing is accepted until the server is switched on again. The bindings are closed
    // once no listener uses them (each sees the stop as soon as it looks), with their
    // addresses kept so that a new activation listens where it did before. After a
    // deactivation this only does early what the server does next.
    TIdTCPServer& Server = *FOwningServer;
    Server.StopListening();
    {
        std::unique_lock InUse(Server.FBindingsInUse);
        TIdSocketHandles& Bindings = *Server.Bindings();
        for (int i = Bindings.Count() - 1; i >= 0; --i) Bindings.BindingAt(i)->CloseSocketHandle(false);
    }
    // Nothing watches the held connections any more.
    Server.CloseHeldConnections();
}

// ---------------------------------------------------------------------------
// TIdPeerThread

TIdPeerThread::TIdPeerThread(bool ACreateSuspended) : TIdThread(ACreateSuspended) {}

TIdPeerThread::~TIdPeerThread() {
    // A peer thread destroyed from outside while it runs (a manager that releases it
    // from another thread): its steps use the connection, so stop first.
    try {
        if (Started() && !Finished() && ThreadID() != CurrentThreadId()) TerminateAndWait();
    } catch (...) {
        // Destructors never throw; the base destructor waits for the body in any case.
    }
}

void TIdPeerThread::BeforeRunLoop() { FServer->AnnounceConnect(this); }

void TIdPeerThread::RunStep() {
    TIdTCPServerConnection* Connection = FServedConnection.get();
    try {
        if (!FServer->ServeConnectionStep(this)) throw EIdNoExecuteSpecified("No execute handler found.");
    } catch (const EIdSocketError& E) {
        // Socket trouble ends this connection only, quietly.
        if (E.ErrorNumber() == Id_WSAECONNABORTED || E.ErrorNumber() == Id_WSAECONNRESET)
            Connection->DropConnection();
    } catch (const EIdClosedSocket&) {
        // Closed by the other side or by deactivation: the check below ends the loop.
    }
    if (!Connection->IsConnected()) StopThread();
}

void TIdPeerThread::AfterRunLoop() {
    TIdTCPServer* Server = FServer;
    if (Server == nullptr || FServedConnection == nullptr) return;  // ended already

    // A pass that failed ends the thread (AfterRunLoop then runs while that failure is
    // being handled); only one that ended well may go on with a queued connection.
    const bool PassEndedWell = std::current_exception() == nullptr;
    // The clean-up below must happen whatever OnDisconnect does: skipping it would
    // leave the thread listed, the connection open and the server waiting forever.
    std::exception_ptr Failure;
    try {
        Server->AnnounceDisconnect(this);
    } catch (...) {
        Failure = std::current_exception();
    }
    if (!Failure && PassEndedWell && StopBehaviour() == StopByParking && !Terminated() &&
        Server->ThreadMgr() != nullptr) {
        if (Server->PeerThreadsTakeQueued() && TakeQueuedConnection()) return;
        if (Server->PeerThreadsAcceptWhenIdle() && StayForNextClient()) return;
    }
    EndService(Failure);
}

void TIdPeerThread::EndService(std::exception_ptr AFailure) {
    TIdTCPServer* Server = FServer;
    try {
        TIdThreadMgr::ReleaseCallingThread(*this);
    } catch (...) {
        if (!AFailure) AFailure = std::current_exception();
    }
    // Off the list before the connection goes, so StopPeerThreads never reaches it.
    Server->PeerThreads().Remove(this);
    FServedConnection.reset();
    FServer = nullptr;
    Server->PeerThreadGone();
    if (AFailure) std::rethrow_exception(AFailure);
}

bool TIdPeerThread::TakeQueuedConnection() {
    std::unique_ptr<TIdTCPServerConnection> Next = FServer->TakeQueued();
    if (!Next) return false;
    TakeOver(std::move(Next));
    return true;
}

bool TIdPeerThread::StayForNextClient() {
    TIdTCPServer& Server = *FServer;
    const auto* Pool = dynamic_cast<const TIdThreadMgrPool*>(Server.ThreadMgr());
    // Only on a server that is idle between clients: its client came after a quiet
    // spell, and no other came while it was served. Under load (even a light one) the
    // listeners hand the clients out, and telling them to leave the bindings and take
    // them back would only cost wakes.
    if (Pool == nullptr || !FServedConnection->FAfterQuiet ||
        FServedConnection->FAcceptNumber != Server.FAcceptCount.load(std::memory_order_relaxed) ||
        Server.LivePeerThreadCount() != 1)
        return false;
    bool Expected = false;
    if (!Server.FLeaderWaits.compare_exchange_strong(Expected, true)) return false;
    FClientWaitMs = Pool->ThreadIdleTime();
    // The thread stays at work, listed and counted, so that the server waits for it; its
    // connection is done with.
    std::unique_ptr<TIdTCPServerConnection> Done;
    {
        auto List = Server.PeerThreads().LockList();
        Done = std::move(FServedConnection);
    }
    return true;
}

bool TIdPeerThread::TakeWorkInsteadOfParking() {
    if (FClientWaitMs < 0) return false;
    const int WaitMs = std::exchange(FClientWaitMs, -1);
    bool IdleOver = false;
    std::unique_ptr<TIdTCPServerConnection> Next;
    try {
        Next = WaitForClient(WaitMs, IdleOver);
    } catch (...) {
        // Only this client is lost: the listeners have their turn back.
    }
    if (Next) {
        TakeOver(std::move(Next));
        return true;
    }
    EndService(nullptr);
    if (IdleOver) {
        // Idle as long as a parked thread that ends: it ends rather than park, and, as the
        // last thread of a pool that ends, gives back what the last burst allocated.
        ReturnFreedMemory();
        Terminate();
    }
    return false;
}

std::unique_ptr<TIdTCPServerConnection> TIdPeerThread::WaitForClient(int AIdleMs, bool& VIdleOver) {
    TIdTCPServer& Server = *FServer;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AIdleMs);
    TIdSocketList Ready;
    bool Told = false;
    for (;;) {
        // Like a listener's wait: the bindings and the turns stay while we are in here.
        std::shared_lock InUse(Server.FBindingsInUse);
        if (Terminated() || Server.FListenersStop.load() || Server.FListenerTurns.empty()) {
            Server.FLeaderWaits.store(false);
            return nullptr;
        }
        if (!Told) {
            // The listeners leave the bindings to this thread from their next wait on.
            for (auto& Turn : Server.FListenerTurns) Turn->Wake();
            Told = true;
        }
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
        VIdleOver = Left <= 0;
        std::unique_ptr<TIdTCPServerConnection> Connection;
        bool Failed = false;
        if (!VIdleOver) {
            try {
                TIdSocketHandles& Bindings = *Server.Bindings();
                Ready.clear();
                for (int i = 0; i < Bindings.Count(); ++i) Ready.push_back(Bindings.BindingAt(i)->Descriptor());
                Ready.push_back(Server.FListenerWake->Descriptor());
                const int WaitMs = static_cast<int>(std::min<long long>(Left, Server.FAcceptWaitMs));
                Failed = TheStack->SelectReadable(Ready, WaitMs) < 0;
                for (int i = 0; i < Bindings.Count() && !Failed && !Connection; ++i) {
                    TIdSocketHandle& Binding = *Bindings.BindingAt(i);
                    if (std::find(Ready.begin(), Ready.end(), Binding.Descriptor()) == Ready.end()) continue;
                    bool NoneWaits = false;
                    Connection = TIdListenerThread::AcceptFrom(Server, Binding, NoneWaits);
                }
            } catch (...) {
                // A failed wait or listening socket is left to the listeners: the one that
                // accepts next ends for it.
                Failed = true;
            }
            // Nothing came, or a listener that had not left the bindings yet took it.
            if (!Failed && !Connection) continue;
        }
        // The first listener has the bindings back before the client is looked at.
        Server.FLeaderWaits.store(false);
        Server.FListenerTurns.front()->Wake();
        return Connection ? PrepareTaken(std::move(Connection)) : nullptr;
    }
}

std::unique_ptr<TIdTCPServerConnection> TIdPeerThread::PrepareTaken(
    std::unique_ptr<TIdTCPServerConnection> AConnection) {
    TIdTCPServer& Server = *FServer;
    const bool Hold = Server.HoldSilentConnections();
    std::string Answer;
    if (!TIdListenerThread::Prepare(Server, *AConnection, Hold, Answer)) {
        TIdListenerThread::RefuseConnection(*AConnection, Answer);
        return nullptr;
    }
    if (!Hold) return AConnection;
    TIdSocketList Spoken{AConnection->SocketHandle()->Descriptor()};
    if (TheStack->SelectReadable(Spoken, 0) < 1) {
        // Not a word yet: it waits without a thread, as with the listeners.
        Server.HoldNewly(std::move(AConnection), std::chrono::steady_clock::now());
        return nullptr;
    }
    --Server.FHeldCount;
    // One gone already is only closed.
    if (!TIdListenerThread::HasSent(*AConnection)) return nullptr;
    return AConnection;
}

void TIdPeerThread::TakeOver(std::unique_ptr<TIdTCPServerConnection> Next) {
    TIdTCPServer& Server = *FServer;
    // Nothing of the last connection reaches the next one.
    SetAttachedObject(nullptr);
    std::unique_ptr<TIdTCPServerConnection> Done;
    {
        auto List = Server.PeerThreads().LockList();
        Done = std::exchange(FServedConnection, std::move(Next));
        // Either a deactivation's tear-down finds the new connection here, or it has been
        // and this thread tears the connection down.
        if (Server.FPeersTornDown.load()) {
            try {
                FServedConnection->TearDownSocket();
            } catch (...) {
                // A status handler that raises: the connection closes with the thread.
            }
        }
    }
    Done.reset();
    StartThread();
}

// ---------------------------------------------------------------------------
// TIdTCPServer

TIdTCPServer::TIdTCPServer(TComponent* AOwner)
    : TIdComponent(AOwner),
      FBindings(std::make_unique<TIdSocketHandles>(this)),
      FMaxConnections(ConnectionCapacity()),
      FMaxPeerThreads(ThreadCapacity()),
      FPeerThreadKind(TIdThreadClassOf<TIdPeerThread>()) {}

TIdTCPServer::~TIdTCPServer() {
    try {
        TIdTCPServer::SetActive(false);
    } catch (...) {
        // Destructors never throw; what is left is torn down and waited for below.
    }
    // Whatever is still connected is torn down; then, rather than a bounded wait, the
    // wait for every peer thread: late ones still use this server and its list.
    TearDownPeerConnections();
    DrainPeerThreads();
    FOwnedThreadMgr.reset();
}

void TIdTCPServer::AnnounceConnect(TIdPeerThread* AThread) {
    if (OnConnect) OnConnect(AThread);
}

void TIdTCPServer::AnnounceDisconnect(TIdPeerThread* AThread) {
    if (OnDisconnect) OnDisconnect(AThread);
}

bool TIdTCPServer::ServeConnectionStep(TIdPeerThread* AThread) {
    // Nothing here knows what a whole request is: a connection counts as pending only
    // until it is served.
    AThread->ServedConnection()->EndPending();
    if (!OnExecute) return false;
    OnExecute(AThread);
    return true;
}

void TIdTCPServer::SetActive(bool AValue) {
    if ((ComponentState() & (csDesigning | csLoading)) != 0 || AValue == FActive.load()) {
        FActive.store(AValue);
        return;
    }
    if (AValue)
        Activate();
    else
        Deactivate();
    FActive.store(AValue);
}

void TIdTCPServer::Activate() {
    if (FBindings->Count() == 0) FBindings->AddBinding();

    // What the user configured, so that a failed attempt leaves it as it was.
    struct TConfigured {
        std::string IP;
        int Port;
    };
    std::vector<TConfigured> Configured;
    for (int i = 0; i < FBindings->Count(); ++i) {
        TIdSocketHandle* Binding = FBindings->BindingAt(i);
        Configured.push_back({Binding->IP(), Binding->Port()});
    }

    try {
        for (int i = 0; i < FBindings->Count(); ++i) {
            TIdSocketHandle* Binding = FBindings->BindingAt(i);
            Binding->OpenSocket(Id_SOCK_STREAM, 0, TIdStack::FamilyOfAddress(Binding->IP()));
            const int32_t Reuse = 1;
            Binding->SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, &Reuse, sizeof(Reuse));
            Binding->BindLocal();
            Binding->StartListening(FListenBacklog);
        }
    } catch (...) {
        for (int i = FBindings->Count() - 1; i >= 0; --i) {
            TIdSocketHandle* Binding = FBindings->BindingAt(i);
            Binding->CloseSocketHandle(false);
            Binding->SetIP(Configured[static_cast<size_t>(i)].IP);
            Binding->SetPort(Configured[static_cast<size_t>(i)].Port);
        }
        throw;
    }

    try {
        FOwnsThreadMgr = (ThreadMgr() == nullptr);
        if (FOwnsThreadMgr) {
            FOwnedThreadMgr = std::make_unique<TIdThreadMgrDefault>(this);
            SetThreadMgr(FOwnedThreadMgr.get());
        }
        ThreadMgr()->SetThreadKind(FPeerThreadKind);

        FListenerWake = std::make_unique<TIdWakeChannel>();
        FHeldWake = std::make_unique<TIdWakeChannel>();
        if (FPeerThreadsAcceptWhenIdle)
            for (int i = 0; i < FListenerCount; ++i)
                FListenerTurns.push_back(std::make_unique<TIdWakeChannel>());
        FListenersStop.store(false);
        FLeaderWaits.store(false);
        FPeersTornDown.store(false);
        FListener = std::make_unique<TIdListenerThread>(this);
        FListener->SetAcceptWaitMs(FAcceptWaitMs);
        if (!FListenerTurns.empty()) FListener->SetTurn(FListenerTurns.front().get());
        FListener->StartThread();
        StartMoreListeners();
    } catch (...) {
        if (FListenerWake) StopListening();
        StopMoreListeners();
        FListener.reset();
        FListenerWake.reset();
        FHeldWake.reset();
        FListenerTurns.clear();
        if (FOwnsThreadMgr) {
            SetThreadMgr(nullptr);
            FOwnedThreadMgr.reset();
            FOwnsThreadMgr = false;
        }
        CloseBindings();
        throw;
    }
}

void TIdTCPServer::Deactivate() {
    // The listener goes first and completely: until it has ended it may be building a
    // connection with the manager, which must not disappear under it. The bindings are
    // closed once no listener waits on them.
    if (FListener) {
        StopListening();
        FListener->StopThread();
    }
    StopMoreListeners();
    if (FListener) {
        FListener->WaitFor();
        FListener.reset();
    }
    FListenerWake.reset();
    FHeldWake.reset();
    FListenerTurns.clear();
    CloseBindings();
    // The listeners closed them already, unless none ever ran.
    CloseHeldConnections();

    StopPeerThreads();

    if (FOwnsThreadMgr) {
        // Threads that outlived the wait are detached by it and end by themselves.
        SetThreadMgr(nullptr);
        FOwnedThreadMgr.reset();
    }
    FOwnsThreadMgr = false;
}

void TIdTCPServer::StartMoreListeners() {
    for (int i = 1; i < FListenerCount; ++i) {
        FMoreListeners.push_back(std::make_unique<TIdListenerThread>(this));
        FMoreListeners.back()->SetAcceptWaitMs(FAcceptWaitMs);
        if (!FListenerTurns.empty())
            FMoreListeners.back()->SetTurn(FListenerTurns[static_cast<size_t>(i)].get());
        FMoreListeners.back()->StartThread();
    }
}

void TIdTCPServer::StopMoreListeners() {
    // Stopped, then woken by the channel (StopListening, called first), then gone.
    for (auto& More : FMoreListeners) More->StopThread();
    for (auto& More : FMoreListeners) More->WaitFor();
    FMoreListeners.clear();
}

void TIdTCPServer::CloseHeldConnections() {
    std::vector<THeldConnection> Closing;
    {
        std::scoped_lock Turn(FHeldTurn);
        Closing.swap(FHeld);
        std::scoped_lock Guard(FNewlyHeldLock);
        std::move(FNewlyHeld.begin(), FNewlyHeld.end(), std::back_inserter(Closing));
        FNewlyHeld.clear();
        FHeldCount -= static_cast<int>(Closing.size());
    }
}

void TIdTCPServer::StopListening() noexcept {
    FListenersStop.store(true);
    FListenerWake->Wake();
}

void TIdTCPServer::CloseBindings() {
    for (int i = 0; i < FBindings->Count(); ++i) FBindings->BindingAt(i)->CloseSocketHandle(false);
}

void TIdTCPServer::TearDownPeerConnections() noexcept {
    auto List = FPeerThreads.LockList();
    FPeersTornDown.store(true);
    for (TIdPeerThread* Peer : *List) {
        try {
            if (TIdTCPServerConnection* Connection = Peer->ServedConnection()) Connection->TearDownSocket();
        } catch (...) {
            // A status handler that raises must not keep the other connections open.
        }
    }
}

void TIdTCPServer::StopPeerThreads() {
    TearDownPeerConnections();
    const int Pauses = FTerminateWaitTime / StopPauseMs;
    for (int i = 0; i < Pauses; ++i) {
        PauseMs(StopPauseMs);
        if (FPeerThreads.Count() == 0) break;
    }
}

void TIdTCPServer::DrainPeerThreads() {
    if (IsMainThread()) {
        // A handler may be waiting for the main thread to run something for it; the main
        // thread must keep doing so or neither side would ever go on.
        while (LivePeerThreadCount() != 0) CheckSynchronize(DrainPumpMs);
        return;
    }
    std::unique_lock Guard(FPeerLifeLock);
    FPeerGone.wait(Guard, [this] { return FLivePeerThreads == 0; });
}

int TIdTCPServer::LivePeerThreadCount() const {
    std::scoped_lock Guard(FPeerLifeLock);
    return FLivePeerThreads;
}

void TIdTCPServer::PeerThreadStarting() {
    std::scoped_lock Guard(FPeerLifeLock);
    ++FLivePeerThreads;
}

void TIdTCPServer::PeerThreadGone() {
    // Notified under the lock: a waiter may destroy the server as soon as it can see
    // the count reach 0, and by then we must be done with the lock.
    std::scoped_lock Guard(FPeerLifeLock);
    --FLivePeerThreads;
    FPeerGone.notify_all();
}

std::chrono::steady_clock::time_point TIdTCPServer::SilenceDeadline(
    std::chrono::steady_clock::time_point ANow) const {
    return FSilentTimeout > 0 ? ANow + std::chrono::milliseconds(FSilentTimeout)
                              : std::chrono::steady_clock::time_point::max();
}

void TIdTCPServer::HoldNewly(std::unique_ptr<TIdTCPServerConnection> AConnection,
                             std::chrono::steady_clock::time_point ANow) {
    const int Descriptor = AConnection->SocketHandle()->Descriptor();
    {
        std::scoped_lock Guard(FNewlyHeldLock);
        FNewlyHeld.push_back({std::move(AConnection), Descriptor, SilenceDeadline(ANow), ANow});
    }
    FHeldWake->Wake();
}

std::unique_ptr<TIdTCPServerConnection> TIdTCPServer::TakeQueued() {
    std::scoped_lock Guard(FQueueLock);
    if (FQueued.empty()) return nullptr;
    std::unique_ptr<TIdTCPServerConnection> Result = std::move(FQueued.front());
    FQueued.pop_front();
    return Result;
}

bool TIdTCPServer::StartPending(const std::string& AAddress) {
    std::scoped_lock Guard(FPendingLock);
    int& Count = FPending[AAddress];
    if (FMaxPendingPerAddress > 0 && Count >= FMaxPendingPerAddress) return false;
    ++Count;
    return true;
}

void TIdTCPServer::EndPending(const std::string& AAddress) {
    std::scoped_lock Guard(FPendingLock);
    const auto Found = FPending.find(AAddress);
    if (Found != FPending.end() && --Found->second <= 0) FPending.erase(Found);
}

void TIdTCPServer::SetBindings(const TIdSocketHandles& AValue) { FBindings->Assign(AValue); }

void TIdTCPServer::SetIntercept(TIdServerIntercept* AValue) {
    TIdServerIntercept* Old = FIntercept.exchange(AValue);
    if (Old != nullptr && Old != AValue) RemoveFreeNotification(Old);
    if (AValue != nullptr) FreeNotification(AValue);
}

void TIdTCPServer::SetThreadMgr(TIdThreadMgr* AValue) {
    TIdThreadMgr* Old = FThreadMgr.exchange(AValue);
    // Our own manager is owned by us and watched as a child already.
    if (Old != nullptr && Old != AValue && Old->Owner() != this) RemoveFreeNotification(Old);
    if (AValue != nullptr && AValue->Owner() != this) FreeNotification(AValue);
}

void TIdTCPServer::Loaded() {
    TIdComponent::Loaded();
    if (FActive.load()) {
        FActive.store(false);
        SetActive(true);
    }
}

void TIdTCPServer::Notification(TComponent* AComponent, TOperation Operation) {
    TIdComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    TIdThreadMgr* Mgr = FThreadMgr.load();
    if (Mgr != nullptr && AComponent == Mgr) FThreadMgr.compare_exchange_strong(Mgr, nullptr);
    TIdServerIntercept* Intercept = FIntercept.load();
    if (Intercept != nullptr && AComponent == Intercept) FIntercept.compare_exchange_strong(Intercept, nullptr);
}
