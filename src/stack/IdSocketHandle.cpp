#include "stack/IdSocketHandle.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "stack/IdWakeChannel.h"
#include "util/IdGlobal.h"

/// An open descriptor. The last reference closes it, so a descriptor is
/// closed only once nobody is inside a call on it any more.
/// Every reference is dropped under the handle's lock, which therefore also
/// guards the fields below but Descriptor.
struct TIdSocketHandle::TDescriptorHold {
    explicit TDescriptorHold(int ADescriptor) : Descriptor(ADescriptor) {}
    ~TDescriptorHold() {
        if (!CloseOnRelease || TheStack == nullptr) return;
        // Both ways first, so the peer learns of the end at once whatever is left
        // unread here.
        TheStack->ShutdownSocket(Descriptor, Id_SD_Both);
        TheStack->CloseDescriptor(Descriptor);
    }
    TDescriptorHold(const TDescriptorHold&) = delete;
    TDescriptorHold& operator=(const TDescriptorHold&) = delete;

    const int Descriptor;
    bool CloseOnRelease = true;  // cleared when the handle forgets the socket without closing it
    /// Set once by a close: every wait on the descriptor ends and none begins.
    bool Cancelled = false;
    /// Sends and receives wait themselves (and so can be ended by a close).
    bool NonBlocking = false;
    /// Calls inside the descriptor now.
    int Users = 0;
    /// How long a send may wait for room, in milliseconds; 0: as long as it takes.
    int WriteTimeoutMs = 0;
    /// Made by the first call that waits; a close wakes it. Never drained: once woken,
    /// the descriptor is done with, and every wait on it is to end.
    std::unique_ptr<TIdWakeChannel> Wake;
};

/// Pins the handle's descriptor for the length of one call. When the handle
/// holds none (or was closed), Descriptor() is -1 and the call fails as on a
/// closed socket (10038), instead of reaching a socket that reused the number.
class TIdSocketHandle::TUse {
public:
    enum TWaitResult { wrReady, wrTimedOut, wrCancelled, wrFailed };

    explicit TUse(const TIdSocketHandle& AHandle) : FHandle(AHandle) {
        std::scoped_lock Guard(FHandle.FLock);
        FHold = FHandle.FHold;
        if (!FHold) return;
        ++FHold->Users;
        ++FHandle.FCalls;
    }
    ~TUse() {
        if (!FHold) return;
        // The last call out closes the socket, and the library may count that as the
        // thread's last call: the failure the call reports must stay the last error.
        const int Error = TheStack->LastSocketError();
        {
            std::scoped_lock Guard(FHandle.FLock);
            --FHold->Users;
            FHold.reset();
            // Under the lock: a destructor waiting for this may free the handle as soon
            // as the lock is let go.
            if (--FHandle.FCalls == 0) FHandle.FCallsLeft.notify_all();
        }
        TheStack->SetLastSocketError(Error);
    }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

    int Descriptor() const noexcept { return FHold ? FHold->Descriptor : -1; }

    bool NonBlocking() const {
        std::scoped_lock Guard(FHandle.FLock);
        return FHold && FHold->NonBlocking;
    }

    int WriteTimeoutMs() const {
        std::scoped_lock Guard(FHandle.FLock);
        return FHold ? FHold->WriteTimeoutMs : 0;
    }

    void SetWriteTimeoutMs(int AMs) {
        std::scoped_lock Guard(FHandle.FLock);
        if (FHold) FHold->WriteTimeoutMs = AMs;
    }

    /// From now on its sends and receives wait themselves. A socket the system will not
    /// switch stays as it is (blocking; a close then ends its calls by a shutdown).
    void MakeNonBlocking() {
        if (!FHold || TheStack->SetNonBlocking(FHold->Descriptor) != 0) return;
        std::scoped_lock Guard(FHandle.FLock);
        FHold->NonBlocking = true;
    }

    /// Waits up to AWaitMs (or WaitForever) for the descriptor to be readable (or,
    /// with AWrite, writable), or for a close of the handle, which ends the wait at once.
    TWaitResult Wait(bool AWrite, int AWaitMs) {
        if (!FHold) return wrFailed;
        bool Unwakeable;
        {
            std::scoped_lock Guard(FHandle.FLock);
            if (FHold->Cancelled) return wrCancelled;
            Unwakeable = !FHold->Wake;
        }
        // Most first waits of a busy server find their bytes there already: a first look
        // that cannot wait needs no wake channel (one descriptor and three calls to the
        // system per connection of a server that answers and closes).
        if (Unwakeable && AWaitMs != 0) {
            const TWaitResult Looked = Wait(AWrite, 0);
            if (Looked != wrTimedOut) return Looked;
        }
        TIdWakeChannel* Wake = nullptr;
        {
            std::scoped_lock Guard(FHandle.FLock);
            if (FHold->Cancelled) return wrCancelled;
            // A wait that does not wait needs nothing to end it.
            if (!FHold->Wake && AWaitMs != 0) {
                try {
                    FHold->Wake = std::make_unique<TIdWakeChannel>();
                } catch (const EIdException&) {
                    // Out of descriptors: this wait cannot be woken, so a close shuts
                    // the socket down instead, which ends it where the system allows.
                }
            }
            Wake = FHold->Wake.get();
        }
        TIdSocketList Read;
        TIdSocketList Write;
        (AWrite ? Write : Read).push_back(FHold->Descriptor);
        if (Wake != nullptr) Read.push_back(Wake->Descriptor());
        const int Result = TheStack->SelectSockets(Read.empty() ? nullptr : &Read,
                                                   Write.empty() ? nullptr : &Write, nullptr, AWaitMs);
        {
            std::scoped_lock Guard(FHandle.FLock);
            if (FHold->Cancelled) return wrCancelled;
        }
        if (Result == -1) return wrFailed;
        const TIdSocketList& Asked = AWrite ? Write : Read;
        const bool Ready = std::find(Asked.begin(), Asked.end(), FHold->Descriptor) != Asked.end();
        return Ready ? wrReady : wrTimedOut;
    }

private:
    const TIdSocketHandle& FHandle;
    std::shared_ptr<TDescriptorHold> FHold;
};

namespace {

// How long a destruction waits for the calls its close woke to leave the handle.
constexpr auto DestroyWaitLimit = std::chrono::seconds(2);

/// What is left of a wait of AWaitMs (or WaitForever) begun at AStart.
int WaitLeft(int AWaitMs, std::chrono::steady_clock::time_point AStart) {
    if (AWaitMs == WaitForever) return WaitForever;
    const auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             AStart)
                           .count();
    return static_cast<int>(std::max<long long>(AWaitMs - Spent, 0));
}

}  // namespace

TIdMainThreadWaitHook* MainThreadWaitHook = nullptr;

TIdSocketHandle::TIdSocketHandle(TCollection* ACollection) : TCollectionItem(ACollection) {
    ResetAddresses(true);
    if (const auto* Handles = dynamic_cast<TIdSocketHandles*>(ACollection)) {
        FPort = Handles->DefaultPort();
    }
}

TIdSocketHandle::~TIdSocketHandle() {
    CloseSocketHandle(true);
    // The close woke the calls still inside; they touch the handle on their way out,
    // so it has to outlive them. The bound only keeps a destruction from hanging on
    // a call that could not be woken (a connect on some systems).
    std::unique_lock Guard(FLock);
    FCallsLeft.wait_for(Guard, DestroyWaitLimit, [this] { return FCalls == 0; });
}

void TIdSocketHandle::OpenSocket(int ASocketType, int AProtocol, int AFamily) {
    CloseSocketHandle(true);
    const int Descriptor = TheStack->NewSocket(ASocketType, AProtocol, AFamily);
    std::scoped_lock Guard(FLock);
    FHold = std::make_shared<TDescriptorHold>(Descriptor);
    FSocketOpen = true;
    FFamily = AFamily;
}

void TIdSocketHandle::SwitchFamily(int AFamily, int ASocketType, int AProtocol) {
    if (Family() == AFamily) return;
    const int Descriptor = TheStack->NewSocket(ASocketType, AProtocol, AFamily);
    auto Hold = std::make_shared<TDescriptorHold>(Descriptor);
    std::scoped_lock Guard(FLock);
    if (!FSocketOpen) return;  // closed meanwhile: the new socket goes with Hold
    // Dropped under the lock, as every reference is: the old socket closes here.
    FHold = std::move(Hold);
    FFamily = AFamily;
}

void TIdSocketHandle::CloseSocketHandle(bool AClearLocal) {
    // Testing and clearing the open flag is one step, so of two threads closing at
    // once only one goes on. The socket itself is not touched here while a call is
    // inside it: that call's wait is woken and the last call out closes the socket.
    std::shared_ptr<TDescriptorHold> Hold;
    // A local end kept beyond the close is asked for while the socket can still tell.
    if (!AClearLocal) LearnLocalAddress();
    std::scoped_lock Guard(FLock);
    if (!FSocketOpen) return;
    FSocketOpen = false;
    Hold = std::move(FHold);
    FHold.reset();
    if (AClearLocal) {
        FIP.clear();
        FPort = 0;
        FLocalUnknown = false;
    }
    FPeerAddress.clear();
    FPeerPortNumber = 0;
    if (!Hold) return;
    Hold->Cancelled = true;
    if (Hold->Users > 0) {
        if (Hold->Wake) Hold->Wake->Wake();
        // A call that does not wait by itself (a connect, a socket still blocking, a
        // wait that found no descriptor for its wake) is ended by a shutdown, where
        // the system ends such calls that way.
        if (!Hold->NonBlocking || !Hold->Wake) TheStack->ShutdownSocket(Hold->Descriptor, Id_SD_Both);
    }
    // Dropped under the lock, as every reference is: with no call inside, the
    // socket is closed here and now.
    Hold.reset();
}

int TIdSocketHandle::ConnectToPeer(int AFamily) {
    int Result;
    {
        TUse Use(*this);
        std::string PeerIP;
        int PeerPort;
        {
            std::scoped_lock Guard(FLock);
            PeerIP = FPeerAddress;
            PeerPort = FPeerPortNumber;
        }
        Result = TheStack->ConnectSocket(Use.Descriptor(), AFamily, PeerIP, PeerPort);
        // Connected: from now on its calls wait themselves, so that a close ends them.
        if (Result != -1) Use.MakeNonBlocking();
    }
    // The peer is the address just connected to; only the local end is new, and it is
    // asked of the system once someone wants it, as for an accepted connection: a client
    // that opens a session per call would otherwise pay that call every time.
    if (Result != -1) {
        std::scoped_lock Guard(FLock);
        FLocalUnknown = true;
    }
    return Result;
}

int TIdSocketHandle::ShutdownSending() {
    TUse Use(*this);
    return TheStack->ShutdownSocket(Use.Descriptor(), Id_SD_Send);
}

int TIdSocketHandle::ReceiveFrom(void* ABuffer, int ALength, int AFlags, std::string& VIP, int& VPort) {
    TUse Use(*this);
    return TheStack->ReceiveDatagram(Use.Descriptor(), ABuffer, ALength, AFlags, VIP, VPort);
}

void TIdSocketHandle::BindLocal() {
    {
        TUse Use(*this);
        const int Family = this->Family();
        if (Family == Id_PF_INET6) {
            // Where the system cannot tell (its IPv6 sockets take IPv6 only), nothing to do.
            const int32_t V6Only = 1;
            (void)TheStack->SetSocketOption(Use.Descriptor(), Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, &V6Only,
                                            sizeof(V6Only));
        }
        const int Result = TheStack->BindSocket(Use.Descriptor(), Family, IP(), Port());
        if (TheStack->CheckSocketResult(Result, {Id_WSAEADDRINUSE})) {
            throw EIdCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
        }
    }
    RefreshLocalAddress();
}

void TIdSocketHandle::StartListening(int ABacklog) {
    TUse Use(*this);
    TheStack->CheckSocketResult(TheStack->ListenSocket(Use.Descriptor(), ABacklog));
    // Its accepts then wait themselves (a close ends them), a server can take every
    // waiting client without a wait before each one, and where accepted sockets take the
    // listening socket's mode, they need no call of their own to become non-blocking.
    Use.MakeNonBlocking();
}

void TIdSocketHandle::AcceptConnection(int AListeningDescriptor) {
    AcceptOn(AListeningDescriptor, std::string(), 0);
}

void TIdSocketHandle::AcceptConnection(TIdSocketHandle& AListening) { (void)AcceptFrom(AListening, true); }

bool TIdSocketHandle::AcceptWaitingConnection(TIdSocketHandle& AListening) {
    return AcceptFrom(AListening, false);
}

bool TIdSocketHandle::AcceptFrom(TIdSocketHandle& AListening, bool AWait) {
    TUse Use(AListening);
    // A listener bound to one address and port tells the local end of everything it
    // accepts; one bound to every address does not.
    std::string LocalIP = AListening.IP();
    if (LocalIP == "0.0.0.0" || LocalIP == "::") LocalIP.clear();
    const int LocalPort = AListening.Port();
    if (!Use.NonBlocking()) {
        // A listening socket the system would not switch: its accept waits by itself.
        if (!AWait) {
            TIdSocketList Waiting{Use.Descriptor()};
            if (TheStack->SelectSockets(&Waiting, nullptr, nullptr, 0) < 1) return false;
        }
        AcceptOn(Use.Descriptor(), LocalIP, LocalPort);
        return true;
    }
    for (;;) {
        std::string PeerIP;
        int PeerPort = 0;
        const int Result = TheStack->AcceptNonBlocking(Use.Descriptor(), PeerIP, PeerPort);
        if (Result != -1) {
            Adopt(Result, true, PeerIP, PeerPort, LocalIP, LocalPort);
            return true;
        }
        if (TheStack->LastSocketError() != Id_WSAEWOULDBLOCK) TheStack->CheckSocketResult(Result);
        if (!AWait) return false;
        const TUse::TWaitResult Waited = Use.Wait(false, WaitForever);
        // Closed meanwhile: as an accept on a closed handle.
        if (Waited == TUse::wrCancelled) TheStack->RaiseSocketFailure(Id_WSAENOTSOCK);
        if (Waited == TUse::wrFailed) TheStack->CheckSocketResult(-1);
    }
}

void TIdSocketHandle::AcceptOn(int AListeningDescriptor, const std::string& ALocalIP, int ALocalPort) {
    std::string PeerIP;
    int PeerPort = 0;
    const int Result = TheStack->AcceptSocket(AListeningDescriptor, PeerIP, PeerPort);
    TheStack->CheckSocketResult(Result);
    // Its calls wait themselves, so that a close ends them.
    Adopt(Result, TheStack->SetNonBlocking(Result) == 0, PeerIP, PeerPort, ALocalIP, ALocalPort);
}

void TIdSocketHandle::Adopt(int ADescriptor, bool ANonBlocking, const std::string& APeerIP, int APeerPort,
                            const std::string& ALocalIP, int ALocalPort) {
    // The accept itself told the peer's address: asking the system again would only
    // cost the accepting thread another call per connection.
    auto Hold = std::make_shared<TDescriptorHold>(ADescriptor);
    Hold->NonBlocking = ANonBlocking;
    std::scoped_lock Guard(FLock);
    FHold = std::move(Hold);
    FSocketOpen = true;
    FFamily = TIdStack::FamilyOfAddress(APeerIP);
    FPeerAddress = APeerIP;
    FPeerPortNumber = APeerPort;
    FIP = ALocalIP;
    FPort = ALocalPort;
    FLocalUnknown = ALocalIP.empty();
}

void TIdSocketHandle::LearnLocalAddress() const {
    {
        std::scoped_lock Guard(FLock);
        if (!FLocalUnknown) return;
    }
    int Family = 0;
    std::string Address;
    int Port = 0;
    bool Known = false;
    {
        TUse Use(*this);
        if (Use.Descriptor() != -1) {
            try {
                TheStack->LocalAddressOf(Use.Descriptor(), Family, Address, Port);
                Known = true;
            } catch (const EIdSocketError&) {
                // A socket that cannot tell its local end shows none, as a closed one does.
            }
        }
    }
    std::scoped_lock Guard(FLock);
    if (!FLocalUnknown) return;
    FLocalUnknown = false;
    if (!Known) return;
    FIP = Address;
    FPort = Port;
}

bool TIdSocketHandle::WaitReadable(int AWaitMs) {
    if (!SocketOpen()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    // The hook lives on the main thread and only acts there, so the waits of
    // other threads are not sliced and never touch it.
    TIdMainThreadWaitHook* Hook = OnMainThread() ? MainThreadWaitHook : nullptr;
    const int Slice = Hook != nullptr ? Hook->WaitSliceMs() : 0;
    if (Slice > 0) {
        if (AWaitMs == WaitForever) {
            // Each slice is a wait of its own, so a close meanwhile raises as above.
            for (;;) {
                if (WaitReadable(Slice)) return true;
            }
        }
        if (AWaitMs > Slice) {
            // The odd remainder first, then whole slices: 600 with 250 waits
            // 100, 250 and 250.
            const int Slices = (AWaitMs - 1) / Slice;
            if (DoWaitReadable(AWaitMs - Slices * Slice, Hook)) return true;
            for (int i = 0; i < Slices; ++i) {
                if (DoWaitReadable(Slice, Hook)) return true;
            }
            return false;
        }
    }
    return DoWaitReadable(AWaitMs, Hook);
}

bool TIdSocketHandle::DoWaitReadable(int AWaitMs, TIdMainThreadWaitHook* AHook) {
    bool Readable;
    {
        TUse Use(*this);
        // A close from another thread ends the wait as nothing arrived, so the next
        // wait learns of the close.
        Readable = Use.Wait(false, AWaitMs) == TUse::wrReady;
    }
    if (AHook != nullptr) AHook->AfterWaitSlice(!Readable);
    return Readable;
}

int TIdSocketHandle::SendData(const void* ABuffer, int ALength, int AFlags) {
    TUse Use(*this);
    const int Limit = Use.WriteTimeoutMs();
    const int WaitMs = Limit > 0 ? Limit : WaitForever;
    const auto Start = std::chrono::steady_clock::now();
    for (;;) {
        const int Result = TheStack->SendBytes(Use.Descriptor(), ABuffer, ALength, AFlags);
        if (Result != -1 || !Use.NonBlocking() || TheStack->LastSocketError() != Id_WSAEWOULDBLOCK) {
            return Result;
        }
        // The whole time out is for one send that cannot hand over a single byte.
        switch (Use.Wait(true, WaitLeft(WaitMs, Start))) {
            case TUse::wrReady: continue;
            case TUse::wrTimedOut: TheStack->SetLastSocketError(Id_WSAETIMEDOUT); return -1;
            case TUse::wrCancelled: TheStack->SetLastSocketError(Id_WSAESHUTDOWN); return -1;
            case TUse::wrFailed: return -1;
        }
    }
}

int TIdSocketHandle::ReceiveData(void* ABuffer, int ALength, int AFlags) {
    TUse Use(*this);
    for (;;) {
        const int Result = TheStack->ReceiveBytes(Use.Descriptor(), ABuffer, ALength, AFlags);
        if (Result != -1 || !Use.NonBlocking() || TheStack->LastSocketError() != Id_WSAEWOULDBLOCK) {
            return Result;
        }
        switch (Use.Wait(false, WaitForever)) {
            case TUse::wrReady: continue;
            // As any receive after this side shut receiving down.
            case TUse::wrCancelled: TheStack->SetLastSocketError(Id_WSAESHUTDOWN); return -1;
            case TUse::wrTimedOut:
            case TUse::wrFailed: return -1;
        }
    }
}

void TIdSocketHandle::SetOption(int ALevel, int AOption, const void* AValue, int AValueLength) {
    TUse Use(*this);
    TheStack->CheckSocketResult(
        TheStack->SetSocketOption(Use.Descriptor(), ALevel, AOption, AValue, AValueLength));
    // A socket that waits itself keeps the send time out for its own waits.
    if (ALevel == Id_SOL_SOCKET && AOption == Id_SO_SNDTIMEO && AValueLength == sizeof(int32_t)) {
        int32_t Ms = 0;
        std::memcpy(&Ms, AValue, sizeof(Ms));
        Use.SetWriteTimeoutMs(Ms);
    }
}

void TIdSocketHandle::SetPeerAddress(const std::string& AIP, int APort) {
    std::scoped_lock Guard(FLock);
    FPeerAddress = AIP;
    FPeerPortNumber = APort;
}

void TIdSocketHandle::RefreshLocalAddress() {
    int Family = 0;
    std::string Address;
    int Port = 0;
    {
        TUse Use(*this);
        TheStack->LocalAddressOf(Use.Descriptor(), Family, Address, Port);
    }
    std::scoped_lock Guard(FLock);
    FIP = Address;
    FPort = Port;
    FLocalUnknown = false;
}

void TIdSocketHandle::RefreshPeerAddress() {
    int Family = 0;
    std::string Address;
    int Port = 0;
    {
        TUse Use(*this);
        TheStack->PeerAddressOf(Use.Descriptor(), Family, Address, Port);
    }
    std::scoped_lock Guard(FLock);
    FPeerAddress = Address;
    FPeerPortNumber = Port;
}

void TIdSocketHandle::ResetAddresses(bool AClearLocal) {
    if (!AClearLocal) LearnLocalAddress();
    std::scoped_lock Guard(FLock);
    if (FHold) {
        // Forgotten, not closed: whoever takes the socket over closes it.
        FHold->CloseOnRelease = false;
        FHold.reset();
    }
    FSocketOpen = false;
    if (AClearLocal) {
        FIP.clear();
        FPort = 0;
        FLocalUnknown = false;
    }
    FPeerAddress.clear();
    FPeerPortNumber = 0;
}

void TIdSocketHandle::Assign(const TPersistent& Source) {
    if (typeid(Source) != typeid(TIdSocketHandle)) {
        TCollectionItem::Assign(Source);
        return;
    }
    const auto& Other = static_cast<const TIdSocketHandle&>(Source);
    if (&Other == this) return;
    Other.LearnLocalAddress();
    std::scoped_lock Guard(FLock, Other.FLock);
    FIP = Other.FIP;
    FPort = Other.FPort;
    FLocalUnknown = false;
    FPeerAddress = Other.FPeerAddress;
    FPeerPortNumber = Other.FPeerPortNumber;
}

int TIdSocketHandle::Descriptor() const {
    std::scoped_lock Guard(FLock);
    return FHold ? FHold->Descriptor : -1;
}

bool TIdSocketHandle::SocketOpen() const {
    std::scoped_lock Guard(FLock);
    return FSocketOpen;
}

int TIdSocketHandle::Family() const {
    std::scoped_lock Guard(FLock);
    return FFamily;
}

std::string TIdSocketHandle::IP() const {
    LearnLocalAddress();
    std::scoped_lock Guard(FLock);
    return FIP;
}

void TIdSocketHandle::SetIP(const std::string& AValue) {
    LearnLocalAddress();
    std::scoped_lock Guard(FLock);
    FIP = AValue;
}

int TIdSocketHandle::Port() const {
    LearnLocalAddress();
    std::scoped_lock Guard(FLock);
    return FPort;
}

void TIdSocketHandle::SetPort(int AValue) {
    LearnLocalAddress();
    std::scoped_lock Guard(FLock);
    FPort = AValue;
}

std::string TIdSocketHandle::PeerAddress() const {
    std::scoped_lock Guard(FLock);
    return FPeerAddress;
}

int TIdSocketHandle::PeerPortNumber() const {
    std::scoped_lock Guard(FLock);
    return FPeerPortNumber;
}

TIdSocketHandles::TIdSocketHandles(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* ACollection) -> std::unique_ptr<TCollectionItem> {
          return std::make_unique<TIdSocketHandle>(ACollection);
      }) {}

TIdSocketHandle* TIdSocketHandles::AddBinding() {
    auto* Binding = static_cast<TIdSocketHandle*>(Add());
    Binding->SetPort(FDefaultPort);
    return Binding;
}

TIdSocketHandle* TIdSocketHandles::BindingAt(int AIndex) const { return ItemAs<TIdSocketHandle>(AIndex); }
