// IdAcceptStep.cpp - the TCP server's wait on its bindings and the accepting of what waits.
#include "server/IdAcceptStep.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "connection/IdIntercept.h"
#include "server/IdTCPServer.h"
#include "server/IdThread.h"
#include "util/IdGlobal.h"

namespace {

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

/// Removes ADescriptor from VList; whether it was there.
bool TakeReady(TIdSocketList& VList, int ADescriptor) {
    const auto Found = std::find(VList.begin(), VList.end(), ADescriptor);
    if (Found == VList.end()) return false;
    VList.erase(Found);
    return true;
}

}  // namespace

TIdAcceptStep::TIdAcceptStep(TIdTCPServer& AServer, TIdServerAdmission& AAdmission, TIdHeldSet& AHeld)
    : FServer(AServer), FAdmission(AAdmission), FHeld(AHeld) {}

TIdAcceptStep::~TIdAcceptStep() = default;

void TIdAcceptStep::Open(int ATurns) {
    try {
        FStopWake = std::make_unique<TIdWakeChannel>();
        FHeldWake = std::make_unique<TIdWakeChannel>();
        for (int i = 0; i < ATurns; ++i) FTurns.push_back(std::make_unique<TIdWakeChannel>());
    } catch (...) {
        Close();
        throw;
    }
    FWaiterWaits.store(false);
    FStop.store(false);
}

void TIdAcceptStep::Stop() noexcept {
    FStop.store(true);
    if (FStopWake) FStopWake->Wake();
}

void TIdAcceptStep::Close() noexcept {
    // Every wait has seen the stop once it has let go of the bindings.
    std::unique_lock InUse(FBindingsInUse);
    FStop.store(true);
    FStopWake.reset();
    FHeldWake.reset();
    FTurns.clear();
}

void TIdAcceptStep::CloseBindings() {
    std::unique_lock InUse(FBindingsInUse);
    TIdSocketHandles& Bindings = *FServer.Bindings();
    for (int i = Bindings.Count() - 1; i >= 0; --i) Bindings.BindingAt(i)->CloseSocketHandle(false);
}

bool TIdAcceptStep::TakeBindings() noexcept {
    bool Expected = false;
    return FWaiterWaits.compare_exchange_strong(Expected, true);
}

void TIdAcceptStep::TellListeners() noexcept {
    std::shared_lock InUse(FBindingsInUse);
    for (auto& Turn : FTurns) Turn->Wake();
}

void TIdAcceptStep::GiveBindingsBack() noexcept {
    std::shared_lock InUse(FBindingsInUse);
    FWaiterWaits.store(false);
    if (!FTurns.empty()) FTurns.front()->Wake();
}

TIdAcceptStep::TOutcome TIdAcceptStep::Run(const TWait& AWait, const TIdThread* ACaller,
                                           TIdConnections& VAccepted, TIdRefusedConnections& VRefused) {
    // Every thread waits and accepts at the same time: a client one of them takes is only
    // a failed accept for the others. The bindings stay open while any of them is in here.
    std::shared_lock InUse(FBindingsInUse);
    const auto Stopped = [&] { return FStop.load() || (ACaller != nullptr && ACaller->Terminated()); };
    if (Stopped()) return aoStopped;

    TIdSocketHandles& Bindings = *FServer.Bindings();
    thread_local TIdSocketList Ready;
    Ready.clear();
    if (AWait.Bindings)
        for (int i = 0; i < Bindings.Count(); ++i) Ready.push_back(Bindings.BindingAt(i)->Descriptor());
    const int WaitMs = AWait.Held ? FHeld.PlanWait(Ready) : AWait.WaitMs;
    // One wait for everything: a stop wakes it through the channel, so no other thread
    // ever closes or shuts down a socket this one is waiting on.
    const int StopDescriptor = FStopWake->Descriptor();
    Ready.push_back(StopDescriptor);
    // The watcher also wakes for connections the others hold.
    const int HeldDescriptor = AWait.Held ? FHeldWake->Descriptor() : -1;
    if (HeldDescriptor >= 0) Ready.push_back(HeldDescriptor);
    TIdWakeChannel* Turn = AWait.Turn >= 0 ? FTurns[static_cast<size_t>(AWait.Turn)].get() : nullptr;
    if (Turn != nullptr) Ready.push_back(Turn->Descriptor());
    int Count = TheStack->SelectReadable(Ready, WaitMs);
    // Left undrained: every thread that waits after this one is to stop as well.
    if (TakeReady(Ready, StopDescriptor)) --Count;
    // The next wait looks again at who has the bindings.
    if (Turn != nullptr && TakeReady(Ready, Turn->Descriptor())) {
        --Count;
        Turn->Drain();
    }
    // Watched from the next wait on: each wake follows its connection into the set.
    if (HeldDescriptor >= 0 && TakeReady(Ready, HeldDescriptor)) {
        --Count;
        FHeldWake->Drain();
    }
    if (Stopped()) return aoStopped;
    if (AWait.Held) {
        std::sort(Ready.begin(), Ready.end());
        // Also after a time-out: that is when the first deadline has come. Its first
        // bytes are there: its thread reads them. A client that left without a word is
        // only closed.
        for (auto& Spoken : FHeld.Sort(Count < 0 ? TIdSocketList() : Ready))
            if (HasSent(*Spoken)) VAccepted.push_back(std::move(Spoken));
    }
    if (Count < 0) return aoFailed;
    if (Count == 0) return aoNothing;

    const size_t FreshFrom = VAccepted.size();
    const size_t RefusedFrom = VRefused.size();
    for (int i = 0; i < Bindings.Count(); ++i) {
        // Accept through the binding, not the bare number: a binding closed meanwhile
        // then fails cleanly instead of accepting on whatever socket reused the number.
        TIdSocketHandle* Binding = Bindings.BindingAt(i);
        if (std::find(Ready.begin(), Ready.end(), Binding->Descriptor()) == Ready.end()) continue;
        AcceptAllFrom(*Binding, AWait.Batch, ACaller, VAccepted, VRefused);
        if (AWait.AcceptOne && (VAccepted.size() != FreshFrom || VRefused.size() != RefusedFrom)) break;
    }
    const bool Took = VAccepted.size() != FreshFrom || VRefused.size() != RefusedFrom;
    // The thread waiting for the next client serves it itself, spoken or not: it is there
    // already, and most clients send their request only once the connect has completed.
    if (FServer.HoldSilentConnections() && !AWait.AcceptOne) HoldSilent(VAccepted, FreshFrom, AWait.Held);
    return Took ? aoAccepted : aoNothing;
}

void TIdAcceptStep::AcceptAllFrom(TIdSocketHandle& AListening, int ABatch, const TIdThread* ACaller,
                                  TIdConnections& VAccepted, TIdRefusedConnections& VRefused) {
    // A burst of clients is taken in one go rather than with a wait for each; when
    // nothing is left the next wait follows.
    std::string Answer;
    for (int i = 0; i < ABatch && !(ACaller != nullptr && ACaller->Terminated()); ++i) {
        bool NoneWaits = false;
        // Each is prepared as soon as it is accepted: threads that accept side by side
        // then still let the limits turn away the latest of the clients that arrive one
        // after another.
        if (auto Connection = AcceptFrom(AListening, NoneWaits)) {
            if (Prepare(*Connection, Answer))
                VAccepted.push_back(std::move(Connection));
            else
                VRefused.emplace_back(std::move(Connection), Answer);
        }
        if (NoneWaits) return;
    }
}

std::unique_ptr<TIdTCPServerConnection> TIdAcceptStep::AcceptFrom(TIdSocketHandle& AListening,
                                                                  bool& VNoneWaits) {
    auto Connection = std::make_unique<TIdTCPServerConnection>(&FServer);
    try {
        VNoneWaits = !Connection->SocketHandle()->AcceptWaitingConnection(AListening);
        if (VNoneWaits) return nullptr;
        const auto Now = std::chrono::steady_clock::now().time_since_epoch();
        const auto Last = std::chrono::steady_clock::duration(
            FLastAccept.exchange(Now.count(), std::memory_order_relaxed));
        Connection->SetAcceptOrder(FAcceptCount.fetch_add(1, std::memory_order_relaxed) + 1,
                                   Now - Last >= FServer.Tuning().QuietBeforeClient);
    } catch (const EIdSocketError& E) {
        // A failure of the listening socket itself leaves the step (the listener ends);
        // the connection goes with it.
        if (!FailsOnlyThisConnection(E.ErrorNumber())) throw;
        // A client that gave up between its connect and this accept, or a short supply of
        // descriptors or memory, costs that one client only: ending the listener for it
        // would let any client switch the server off for good. A shortage lasts a while;
        // the pause keeps the still-waiting connection from spinning the listener.
        if (E.ErrorNumber() == Id_WSAEMFILE || E.ErrorNumber() == Id_WSAENOBUFS)
            PauseMs(static_cast<uint32_t>(FServer.Tuning().AcceptShortagePauseMs));
        return nullptr;
    }
    return Connection;
}

bool TIdAcceptStep::Prepare(TIdTCPServerConnection& AConnection, std::string& VRefusalAnswer) {
    VRefusalAnswer.clear();
    if (TIdServerIntercept* ServerIntercept = FServer.Intercept()) {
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
    AConnection.SetTicket(FAdmission.Admit(Address, Refusal));
    switch (Refusal) {
        case TIdServerAdmission::rfConnectionLimit:
            VRefusalAnswer = FServer.BusyAnswer();
            ReportRefusal(Refusal, "Connection limit of " + std::to_string(FServer.MaxConnections()) +
                                       " reached: further connections are refused");
            return false;
        case TIdServerAdmission::rfPendingFromAddress:
            ReportRefusal(Refusal, std::to_string(FServer.MaxPendingPerAddress()) +
                                       " unfinished requests from " + TIdServerAdmission::AddressKey(Address) +
                                       ": further connections from there are closed");
            return false;
        default: return true;
    }
}

void TIdAcceptStep::HoldSilent(TIdConnections& VFresh, size_t AFrom, bool AByWatcher) {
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
            FHeld.Hold(std::move(Connection), Descriptor);
            // The watcher's own wait plans with it already.
            if (!AByWatcher) FHeldWake->Wake();
        } else if (HasSent(*Connection)) {
            // One gone already is not worth a thread; its places are free again at once.
            VFresh[Kept++] = std::move(Connection);
        }
    }
    VFresh.resize(Kept);
}

bool TIdAcceptStep::HasSent(TIdTCPServerConnection& AConnection) {
    char First;
    return AConnection.SocketHandle()->ReceiveData(&First, 1, Id_MSG_PEEK) > 0;
}

bool TIdAcceptStep::TakeThreadSlot(TIdTCPServerConnection& AConnection) {
    if (FAdmission.TakeThread(AConnection.Ticket())) return true;
    // Refused before the system is asked: past this bound making a thread could take the
    // last of the address space that the running ones still need.
    RefuseConnection(AConnection, FServer.BusyAnswer());
    ReportRefusal(TIdServerAdmission::rfThreadLimit,
                  "Thread limit of " + std::to_string(FServer.MaxPeerThreads()) +
                      " reached: connections are refused until threads are free");
    return false;
}

void TIdAcceptStep::ReportRefusal(TIdServerAdmission::TRefusal AKind, const std::string& AText) {
    if (!FAdmission.StartsBurst(AKind, std::chrono::steady_clock::now()) || !FServer.OnRefused) return;
    try {
        FServer.OnRefused(AText);
    } catch (...) {
        // A failing report must not stop the listener.
    }
}

void TIdAcceptStep::RefuseConnection(TIdTCPServerConnection& AConnection, const std::string& AAnswer) {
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
