// IdTCPServer.cpp - the TCP server, its listener and its peer threads.
#include "server/IdTCPServer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "connection/IdIntercept.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "platform/ProcessMemory.h"
#include "server/IdThreadMgrDefault.h"
#include "server/IdThreadMgrPool.h"
#include "util/IdGlobal.h"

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
    TIdServerCore& Core = Server.Core();
    TIdAcceptStep::TWait Wait;
    // While a peer thread waits for the next client in our stead, a connect wakes only
    // that thread; it gives us our turn back when it takes the client.
    Wait.Bindings = !Core.Accept.WaiterWaits();
    Wait.Held = FWatchesHeld && Server.HoldSilentConnections();
    Wait.Turn = FTurn;
    Wait.Batch = Server.Tuning().AcceptBatch;
    std::exception_ptr Failure;
    try {
        // Another listener has ended, or the server is stopping: the bindings are about
        // to close.
        if (Core.Accept.Run(Wait, this, FAccepted, FRefused) == TIdAcceptStep::aoStopped) StopThread();
    } catch (...) {
        Failure = std::current_exception();
    }
    // What was accepted before a failure of a listening socket is still served.
    Core.HandOut.Offer(FAccepted);
    for (auto& [Connection, Answer] : FRefused) TIdAcceptStep::RefuseConnection(*Connection, Answer);
    FRefused.clear();
    if (Failure) std::rethrow_exception(Failure);
}

void TIdListenerThread::AfterRunLoop() {
    // A listener that ends by itself (its listening socket failed) ends the others too:
    // nothing is accepted until the server is switched on again. The bindings are closed
    // once no listener uses them (each sees the stop as soon as it looks), with their
    // addresses kept so that a new activation listens where it did before. After a
    // deactivation this only does early what the server does next.
    TIdServerCore& Core = FOwningServer->Core();
    Core.Accept.Stop();
    Core.Accept.CloseBindings();
    // Nothing watches the held connections any more.
    Core.Held.CloseAll();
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
    Server->Core().Roster.Unlist(*this).reset();
    FServer = nullptr;
    Server->Core().Roster.Gone();
    if (AFailure) std::rethrow_exception(AFailure);
}

bool TIdPeerThread::TakeQueuedConnection() {
    std::unique_ptr<TIdTCPServerConnection> Next = FServer->Core().HandOut.TakeQueued();
    if (!Next) return false;
    TakeOver(std::move(Next));
    return true;
}

bool TIdPeerThread::StayForNextClient() {
    TIdTCPServer& Server = *FServer;
    TIdServerCore& Core = Server.Core();
    const auto* Pool = dynamic_cast<const TIdThreadMgrPool*>(Server.ThreadMgr());
    // Only on a server that is idle between clients: its client came after a quiet
    // spell, and no other came while it was served. Under load (even a light one) the
    // listeners hand the clients out, and telling them to leave the bindings and take
    // them back would only cost wakes.
    if (Pool == nullptr || !FServedConnection->CameAfterQuiet() ||
        FServedConnection->AcceptNumber() != Core.Accept.AcceptCount() || Server.LivePeerThreadCount() != 1)
        return false;
    if (!Core.Accept.TakeBindings()) return false;
    FClientWaitMs = Pool->ThreadIdleTime();
    // The thread stays alive, so that the server's end waits for it, but it serves no
    // connection now: it leaves the list, and its connection (with its places within the
    // bounds) is done with.
    Core.Roster.Unlist(*this).reset();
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
    TIdAcceptStep& Step = FServer->Core().Accept;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AIdleMs);
    TIdConnections Accepted;
    TIdRefusedConnections Refused;
    // The listeners leave the bindings to this thread from their next wait on.
    Step.TellListeners();
    TIdAcceptStep::TWait Wait;
    Wait.AcceptOne = true;
    for (;;) {
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
        VIdleOver = Left <= 0;
        if (VIdleOver) break;
        Wait.WaitMs = static_cast<int>(std::min<long long>(Left, 0x7FFFFFFF));
        TIdAcceptStep::TOutcome Outcome = TIdAcceptStep::aoFailed;
        try {
            Outcome = Step.Run(Wait, this, Accepted, Refused);
        } catch (...) {
            // A failed wait or listening socket is left to the listeners: the one that
            // accepts next ends for it.
        }
        // Nothing came, or a listener that had not left the bindings yet took it.
        if (Outcome != TIdAcceptStep::aoNothing) break;
    }
    // The first listener has the bindings back before the client is served.
    Step.GiveBindingsBack();
    for (auto& [Connection, Answer] : Refused) TIdAcceptStep::RefuseConnection(*Connection, Answer);
    // None when it was refused, held (it has not spoken yet) or gone.
    if (Accepted.empty() || !Step.TakeThreadSlot(*Accepted.front())) return nullptr;
    return std::move(Accepted.front());
}

void TIdPeerThread::TakeOver(std::unique_ptr<TIdTCPServerConnection> Next) {
    // Nothing of the last connection reaches the next one.
    SetAttachedObject(nullptr);
    // Its thread slot goes on with it to the next connection.
    if (FServedConnection) TIdServerAdmission::PassThread(FServedConnection->Ticket(), Next->Ticket());
    // A thread that stayed for this client left the list meanwhile; Serve lists it again.
    // The connection just ended goes outside the list's lock.
    FServer->Core().Roster.Serve(*this, std::move(Next)).reset();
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
    FCore.Roster.TearDownAll();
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

        FCore.Admission.SetLimits(FLimits);
        FCore.Admission.SetRefusalBurstGap(FTuning.RefusalBurstGap);
        FCore.Held.SetTiming(FSilentTimeout, FTuning.HeldYoung, FTuning.HeldRecheck);
        FCore.Accept.Open(FPeerThreadsAcceptWhenIdle ? FListenerCount : 0);
        FCore.Roster.Open();
        FCore.HandOut.SetQueueing(FPeerThreadsTakeQueued);
        FListener = std::make_unique<TIdListenerThread>(this, true);
        if (FCore.Accept.HasTurns()) FListener->SetTurn(0);
        FListener->StartThread();
        StartMoreListeners();
    } catch (...) {
        FCore.Accept.Stop();
        StopMoreListeners();
        FListener.reset();
        FCore.Accept.Close();
        if (FOwnsThreadMgr) {
            SetThreadMgr(nullptr);
            FOwnedThreadMgr.reset();
            FOwnsThreadMgr = false;
        }
        FCore.Accept.CloseBindings();
        throw;
    }
}

void TIdTCPServer::Deactivate() {
    // The listener goes first and completely: until it has ended it may be building a
    // connection with the manager, which must not disappear under it. The bindings are
    // closed once no listener waits on them.
    if (FListener) {
        FCore.Accept.Stop();
        FListener->StopThread();
    }
    StopMoreListeners();
    if (FListener) {
        FListener->WaitFor();
        FListener.reset();
    }
    FCore.Accept.Close();
    FCore.Accept.CloseBindings();
    // The listeners closed them already, unless none ever ran.
    FCore.Held.CloseAll();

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
        if (FCore.Accept.HasTurns()) FMoreListeners.back()->SetTurn(i);
        FMoreListeners.back()->StartThread();
    }
}

void TIdTCPServer::StopMoreListeners() {
    // Stopped, then woken by the accept step's stop (called first), then gone.
    for (auto& More : FMoreListeners) More->StopThread();
    for (auto& More : FMoreListeners) More->WaitFor();
    FMoreListeners.clear();
}

void TIdTCPServer::StopPeerThreads() {
    FCore.Roster.TearDownAll();
    const int Pauses = FTerminateWaitTime / FTuning.StopPauseMs;
    for (int i = 0; i < Pauses; ++i) {
        PauseMs(static_cast<uint32_t>(FTuning.StopPauseMs));
        if (PeerThreads().Count() == 0) break;
    }
}

void TIdTCPServer::DrainPeerThreads() {
    if (IsMainThread()) {
        // A handler may be waiting for the main thread to run something for it; the main
        // thread must keep doing so or neither side would ever go on.
        while (LivePeerThreadCount() != 0) CheckSynchronize(FTuning.DrainPumpMs);
        return;
    }
    FCore.Roster.WaitUntilNoneLive();
}

int TIdTCPServer::LivePeerThreadCount() const { return FCore.Roster.Live(); }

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
