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
#include "platform/ProcessMemory.h"
#include "server/IdThreadMgrDefault.h"
#include "server/IdThreadMgrPool.h"
#include "util/IdGlobal.h"

namespace {

const char NoThreadText[] =
    "No thread could be made for a connection: connections are closed until threads "
    "are free again";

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

// ---------------------------------------------------------------------------
// TIdTCPServerConnection

TIdTCPServerConnection::TIdTCPServerConnection(TComponent* AOwner)
    : TIdTCPConnection(nullptr), FServerOwner(AOwner) {}

TIdTCPServerConnection::~TIdTCPServerConnection() = default;

TIdTCPServer* TIdTCPServerConnection::Server() const {
    if (FServerOwner == nullptr) return nullptr;
    auto* Result = dynamic_cast<TIdTCPServer*>(FServerOwner);
    if (Result == nullptr) throw EPlatformError("Invalid class typecast.");
    return Result;
}

// ---------------------------------------------------------------------------
// TIdListenerThread

TIdListenerThread::TIdListenerThread(TIdTCPServer* AServer, bool AWatchesHeld)
    : TIdThread(true), FOwningServer(AServer), FWatchesHeld(AWatchesHeld) {}

TIdListenerThread::~TIdListenerThread() {
    // Our steps use the ready list and the server: stop before they go.
    try {
        if (Started() && !Finished()) TerminateAndWait();
    } catch (...) {
        // Destructors never throw; the base destructor waits for the body in any case.
    }
}

int TIdListenerThread::AcceptWaitMs() const noexcept { return FOwningServer->AcceptWaitMs(); }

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
        try {
            AcceptWaiting();
        } catch (...) {
            Failure = std::current_exception();
        }
    }
    // What was accepted before a failure of a listening socket is still served.
    if (Server.PeerThreadsTakeQueued()) {
        HandOutShared();
    } else {
        for (auto& Connection : FAccepted) StartPeer(std::move(Connection));
    }
    FAccepted.clear();
    for (auto& [Connection, Answer] : FRefused) RefuseConnection(*Connection, Answer);
    FRefused.clear();
    if (Failure) std::rethrow_exception(Failure);
}

void TIdListenerThread::AcceptWaiting() {
    TIdTCPServer& Server = *FOwningServer;
    TIdSocketHandles& Bindings = *Server.Bindings();
    FReadyList.clear();
    // While a peer thread waits for the next client in our stead, a connect wakes only
    // that thread; it gives us our turn back when it takes the client.
    if (!Server.FLeaderWaits.load())
        for (int i = 0; i < Bindings.Count(); ++i) FReadyList.push_back(Bindings.BindingAt(i)->Descriptor());

    const bool Hold = Server.HoldSilentConnections();
    const bool Watching = FWatchesHeld && Hold;
    // Without anything held that has a deadline the wait has no time-out: a stop wakes it.
    const int WaitMs = Watching ? Server.FHeldSet.PlanWait(FReadyList) : WaitForever;
    // One wait for everything: a stop wakes it through the channel, so no other thread
    // ever closes or shuts down a socket this thread is waiting on.
    const int WakeDescriptor = Server.FListenerWake->Descriptor();
    FReadyList.push_back(WakeDescriptor);
    // The watcher also wakes for connections the others hold.
    const int HeldWakeDescriptor = Watching ? Server.FHeldWake->Descriptor() : -1;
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
    // Watched from the next wait on: each wake follows its connection into the set.
    if (HeldWakeDescriptor >= 0 && TakeReady(HeldWakeDescriptor)) {
        --Ready;
        Server.FHeldWake->Drain();
    }
    if (Terminated() || Server.FListenersStop.load()) return;
    if (Watching) {
        std::sort(FReadyList.begin(), FReadyList.end());
        // Also after a time-out: that is when the first deadline has come. Its first
        // bytes are there: its thread reads them. A client that left without a word is
        // only closed.
        for (auto& Spoken : Server.FHeldSet.Sort(Ready < 0 ? TIdSocketList() : FReadyList))
            if (HasSent(*Spoken)) FAccepted.push_back(std::move(Spoken));
    }
    if (Ready < 1) return;

    const size_t FreshFrom = FAccepted.size();
    for (int i = 0; i < Bindings.Count(); ++i) {
        // Accept through the binding, not the bare number: a binding closed meanwhile
        // then fails cleanly instead of accepting on whatever socket reused the number.
        TIdSocketHandle* Binding = Bindings.BindingAt(i);
        const int Descriptor = Binding->Descriptor();
        if (std::find(FReadyList.begin(), FReadyList.end(), Descriptor) != FReadyList.end())
            AcceptAllFrom(*Binding);
    }
    if (Hold) HoldSilent(Server, FAccepted, FreshFrom, FWatchesHeld);
}

void TIdListenerThread::HoldSilent(TIdTCPServer& AServer,
                                   std::vector<std::unique_ptr<TIdTCPServerConnection>>& VFresh, size_t AFrom,
                                   bool AByWatcher) {
    if (VFresh.size() == AFrom) return;
    // Most clients send their request with the connect: those that have already go to
    // their threads at once; the others wait in the held set, without one.
    TIdSocketList Spoken;
    for (size_t i = AFrom; i < VFresh.size(); ++i) Spoken.push_back(VFresh[i]->SocketHandle()->Descriptor());
    if (TheStack->SelectReadable(Spoken, 0) < 0) Spoken.clear();
    std::sort(Spoken.begin(), Spoken.end());
    size_t Kept = AFrom;
    for (size_t i = AFrom; i < VFresh.size(); ++i) {
        std::unique_ptr<TIdTCPServerConnection> Connection = std::move(VFresh[i]);
        const int Descriptor = Connection->SocketHandle()->Descriptor();
        if (!std::binary_search(Spoken.begin(), Spoken.end(), Descriptor)) {
            AServer.Hold(std::move(Connection), AByWatcher);
        } else if (HasSent(*Connection)) {
            // One gone already is not worth a thread; its places are free again at once.
            VFresh[Kept++] = std::move(Connection);
        }
    }
    VFresh.resize(Kept);
}

bool TIdListenerThread::TakeThreadSlot(TIdTCPServer& AServer, TIdTCPServerConnection& AConnection) {
    if (AServer.FAdmission.TakeThread(AConnection.Ticket())) return true;
    // Refused before the system is asked: past this bound making a thread could take the
    // last of the address space that the running ones still need.
    RefuseConnection(AConnection, AServer.BusyAnswer());
    AServer.ReportRefusal(TIdServerAdmission::rfThreadLimit,
                          "Thread limit of " + std::to_string(AServer.MaxPeerThreads()) +
                              " reached: connections are refused until threads are free");
    return false;
}

bool TIdListenerThread::TakeReady(int ADescriptor) {
    const auto Found = std::find(FReadyList.begin(), FReadyList.end(), ADescriptor);
    if (Found == FReadyList.end()) return false;
    FReadyList.erase(Found);
    return true;
}

bool TIdListenerThread::HasSent(TIdTCPServerConnection& AConnection) {
    char First;
    return AConnection.SocketHandle()->ReceiveData(&First, 1, Id_MSG_PEEK) > 0;
}

void TIdListenerThread::AcceptAllFrom(TIdSocketHandle& AListening) {
    // A burst of clients is taken in one go rather than with a wait for each; when
    // nothing is left the wait above follows.
    const int Batch = FOwningServer->FTuning.AcceptBatch;
    std::string Answer;
    for (int i = 0; i < Batch && !Terminated(); ++i) {
        bool NoneWaits = false;
        if (auto Connection = AcceptFrom(*FOwningServer, AListening, NoneWaits)) {
            if (Prepare(*FOwningServer, *Connection, Answer))
                FAccepted.push_back(std::move(Connection));
            else
                FRefused.emplace_back(std::move(Connection), Answer);
        }
        if (NoneWaits) return;
    }
}

std::unique_ptr<TIdTCPServerConnection> TIdListenerThread::AcceptFrom(TIdTCPServer& AServer,
                                                                      TIdSocketHandle& AListening,
                                                                      bool& VNoneWaits) {
    auto Connection = std::make_unique<TIdTCPServerConnection>(&AServer);
    try {
        VNoneWaits = !Connection->SocketHandle()->AcceptWaitingConnection(AListening);
        if (VNoneWaits) return nullptr;
        const auto Now = std::chrono::steady_clock::now().time_since_epoch();
        const auto Last = std::chrono::steady_clock::duration(
            AServer.FLastAccept.exchange(Now.count(), std::memory_order_relaxed));
        Connection->SetAcceptOrder(AServer.FAcceptCount.fetch_add(1, std::memory_order_relaxed) + 1,
                                   Now - Last >= AServer.FTuning.QuietBeforeClient);
    } catch (const EIdSocketError& E) {
        // A failure of the listening socket itself leaves the step (the listener ends);
        // the connection goes with it.
        if (!FailsOnlyThisConnection(E.ErrorNumber())) throw;
        // A client that gave up between its connect and this accept, or a short supply of
        // descriptors or memory, costs that one client only: ending the listener for it
        // would let any client switch the server off for good. A shortage lasts a while;
        // the pause keeps the still-waiting connection from spinning the listener.
        if (E.ErrorNumber() == Id_WSAEMFILE || E.ErrorNumber() == Id_WSAENOBUFS)
            PauseMs(static_cast<uint32_t>(AServer.FTuning.AcceptShortagePauseMs));
        return nullptr;
    }
    return Connection;
}

bool TIdListenerThread::Prepare(TIdTCPServer& AServer, TIdTCPServerConnection& AConnection,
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
    const std::string Address = AConnection.SocketHandle()->PeerAddress();
    TIdServerAdmission::TRefusal Refusal = TIdServerAdmission::rfNone;
    AConnection.SetTicket(AServer.FAdmission.Admit(Address, Refusal));
    switch (Refusal) {
        case TIdServerAdmission::rfConnectionLimit:
            VRefusalAnswer = AServer.BusyAnswer();
            AServer.ReportRefusal(Refusal, "Connection limit of " + std::to_string(AServer.MaxConnections()) +
                                               " reached: further connections are refused");
            return false;
        case TIdServerAdmission::rfPendingFromAddress:
            AServer.ReportRefusal(Refusal, std::to_string(AServer.MaxPendingPerAddress()) +
                                               " unfinished requests from " +
                                               TIdServerAdmission::AddressKey(Address) +
                                               ": further connections from there are closed");
            return false;
        default: return true;
    }
}

void TIdListenerThread::HandOutShared() {
    TIdTCPServer& Server = *FOwningServer;
    // Each hand-off below wakes a thread; meanwhile peer threads that finish take from
    // the front of the queue what this one has not reached yet, without one.
    Server.FQueued.Push(FAccepted);
    while (std::unique_ptr<TIdTCPServerConnection> Next = Server.FQueued.Take()) StartPeer(std::move(Next));
}

void TIdListenerThread::StartPeer(std::unique_ptr<TIdTCPServerConnection> Connection) {
    TIdTCPServer& Server = *FOwningServer;
    TIdThreadMgr* Mgr = Server.ThreadMgr();
    if (Mgr == nullptr) return;
    if (!TakeThreadSlot(Server, *Connection)) return;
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
        Server.ReportRefusal(TIdServerAdmission::rfNoThread, NoThreadText);
        return;
    }

    Peer->SetServer(&Server);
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
        Server.ReportRefusal(TIdServerAdmission::rfNoThread, NoThreadText);
    }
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
    Server.FHeldSet.CloseAll();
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
    std::unique_ptr<TIdTCPServerConnection> Next = FServer->FQueued.Take();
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
    if (Pool == nullptr || !FServedConnection->CameAfterQuiet() ||
        FServedConnection->AcceptNumber() != Server.FAcceptCount.load(std::memory_order_relaxed) ||
        Server.LivePeerThreadCount() != 1)
        return false;
    bool Expected = false;
    if (!Server.FLeaderWaits.compare_exchange_strong(Expected, true)) return false;
    FClientWaitMs = Pool->ThreadIdleTime();
    // The thread stays alive, so that the server's end waits for it, but it serves no
    // connection now: it leaves the list, and its connection (with its places within the
    // bounds) is done with.
    std::unique_ptr<TIdTCPServerConnection> Done;
    {
        auto List = Server.PeerThreads().LockList();
        std::erase(*List, this);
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
                const int WaitMs = static_cast<int>(std::min<long long>(Left, 0x7FFFFFFF));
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
    std::string Answer;
    if (!TIdListenerThread::Prepare(Server, *AConnection, Answer)) {
        TIdListenerThread::RefuseConnection(*AConnection, Answer);
        return nullptr;
    }
    if (Server.HoldSilentConnections()) {
        // As with the listeners: one that has not spoken yet is held, one gone is closed.
        std::vector<std::unique_ptr<TIdTCPServerConnection>> Fresh;
        Fresh.push_back(std::move(AConnection));
        TIdListenerThread::HoldSilent(Server, Fresh, 0, false);
        if (Fresh.empty()) return nullptr;
        AConnection = std::move(Fresh.front());
    }
    if (!TIdListenerThread::TakeThreadSlot(Server, *AConnection)) return nullptr;
    return AConnection;
}

void TIdPeerThread::TakeOver(std::unique_ptr<TIdTCPServerConnection> Next) {
    TIdTCPServer& Server = *FServer;
    // Nothing of the last connection reaches the next one.
    SetAttachedObject(nullptr);
    std::unique_ptr<TIdTCPServerConnection> Done;
    // Its thread slot goes on with it to the next connection.
    if (FServedConnection) TIdServerAdmission::PassThread(FServedConnection->Ticket(), Next->Ticket());
    {
        auto List = Server.PeerThreads().LockList();
        // A thread that stayed for this client left the list meanwhile.
        if (std::find(List->begin(), List->end(), this) == List->end()) List->push_back(this);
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

        FAdmission.SetLimits(FLimits);
        FAdmission.SetRefusalBurstGap(FTuning.RefusalBurstGap);
        FHeldSet.SetTiming(FSilentTimeout, FTuning.HeldYoung, FTuning.HeldRecheck);
        FListenerWake = std::make_unique<TIdWakeChannel>();
        FHeldWake = std::make_unique<TIdWakeChannel>();
        if (FPeerThreadsAcceptWhenIdle)
            for (int i = 0; i < FListenerCount; ++i)
                FListenerTurns.push_back(std::make_unique<TIdWakeChannel>());
        FListenersStop.store(false);
        FLeaderWaits.store(false);
        FPeersTornDown.store(false);
        FListener = std::make_unique<TIdListenerThread>(this, true);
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
    FHeldSet.CloseAll();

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
        FMoreListeners.push_back(std::make_unique<TIdListenerThread>(this, false));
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
    const int Pauses = FTerminateWaitTime / FTuning.StopPauseMs;
    for (int i = 0; i < Pauses; ++i) {
        PauseMs(static_cast<uint32_t>(FTuning.StopPauseMs));
        if (FPeerThreads.Count() == 0) break;
    }
}

void TIdTCPServer::DrainPeerThreads() {
    if (IsMainThread()) {
        // A handler may be waiting for the main thread to run something for it; the main
        // thread must keep doing so or neither side would ever go on.
        while (LivePeerThreadCount() != 0) CheckSynchronize(FTuning.DrainPumpMs);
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

void TIdTCPServer::Hold(std::unique_ptr<TIdTCPServerConnection> AConnection, bool AByWatcher) {
    const int Descriptor = AConnection->SocketHandle()->Descriptor();
    FHeldSet.Hold(std::move(AConnection), Descriptor);
    if (!AByWatcher) FHeldWake->Wake();
}

void TIdTCPServer::ReportRefusal(TIdServerAdmission::TRefusal AKind, const std::string& AText) {
    if (!FAdmission.StartsBurst(AKind, std::chrono::steady_clock::now()) || !OnRefused) return;
    try {
        OnRefused(AText);
    } catch (...) {
        // A failing report must not stop the listener.
    }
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
