#include "stack/IdSocketHandle.h"

#include <chrono>
#include <typeinfo>

#include "util/IdGlobal.h"

/// An open descriptor. The last reference closes it, so a descriptor is
/// closed only once nobody is inside a call on it any more.
/// Every reference is dropped under the handle's lock, which therefore also
/// guards CloseOnRelease.
struct TIdSocketHandle::TDescriptorHold {
    explicit TDescriptorHold(int ADescriptor) : Descriptor(ADescriptor) {}
    ~TDescriptorHold() {
        if (CloseOnRelease && TheStack != nullptr) TheStack->CloseDescriptor(Descriptor);
    }
    TDescriptorHold(const TDescriptorHold&) = delete;
    TDescriptorHold& operator=(const TDescriptorHold&) = delete;

    const int Descriptor;
    bool CloseOnRelease = true;  // cleared when the handle forgets the socket without closing it
};

/// Pins the handle's descriptor for the length of one call. When the handle
/// holds none (or was closed), Descriptor() is -1 and the call fails as on a
/// closed socket (10038), instead of reaching a socket that reused the number.
class TIdSocketHandle::TUse {
public:
    explicit TUse(const TIdSocketHandle& AHandle) : FHandle(AHandle), FHold(AHandle.HoldForUse()) {}
    ~TUse() {
        if (!FHold) return;
        {
            std::scoped_lock Guard(FHandle.FLock);
            FHold.reset();
        }
        // The closing thread may be waiting for this call to leave.
        FHandle.FUsersLeft.notify_all();
    }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

    int Descriptor() const noexcept { return FHold ? FHold->Descriptor : -1; }

private:
    const TIdSocketHandle& FHandle;
    std::shared_ptr<TDescriptorHold> FHold;
};

namespace {

// How long a close waits for a call woken by the shutdown to leave the
// descriptor. They leave at once; the bound only keeps a close from hanging
// on a call that did not wake (that call then closes the descriptor itself).
constexpr auto CloseWaitLimit = std::chrono::seconds(2);

// A call that had not quite begun to block when the shutdown came can still
// block after it where the wake-up is a cancel of what is pending (Windows
// Sockets): such a call is woken by the next shutdown, sent at this interval.
constexpr auto CloseWakeInterval = std::chrono::milliseconds(20);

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
}

std::shared_ptr<TIdSocketHandle::TDescriptorHold> TIdSocketHandle::HoldForUse() const {
    std::scoped_lock Guard(FLock);
    return FHold;
}

void TIdSocketHandle::OpenSocket(int ASocketType, int AProtocol) {
    CloseSocketHandle(true);
    const int Descriptor = TheStack->NewSocket(ASocketType, AProtocol);
    std::scoped_lock Guard(FLock);
    FHold = std::make_shared<TDescriptorHold>(Descriptor);
    FSocketOpen = true;
}

void TIdSocketHandle::CloseSocketHandle(bool AClearLocal) {
    std::shared_ptr<TDescriptorHold> Hold;
    {
        // Testing and clearing the open flag is one step, so of two threads
        // closing at once only one goes on to shut down and close.
        std::scoped_lock Guard(FLock);
        if (!FSocketOpen) return;
        FSocketOpen = false;
        Hold = std::move(FHold);
        FHold.reset();
        if (AClearLocal) {
            FIP.clear();
            FPort = 0;
        }
        FPeerAddress.clear();
        FPeerPortNumber = 0;
    }
    if (!Hold || TheStack == nullptr) return;
    // Closing alone does not wake a thread blocked on the socket here; a
    // shutdown of both directions does, and its wait then returns.
    const auto Deadline = std::chrono::steady_clock::now() + CloseWaitLimit;
    std::unique_lock Guard(FLock);
    do {
        Guard.unlock();
        TheStack->ShutdownSocket(Hold->Descriptor, Id_SD_Both);
        Guard.lock();
    } while (!FUsersLeft.wait_for(Guard, CloseWakeInterval, [&Hold] { return Hold.use_count() == 1; }) &&
             std::chrono::steady_clock::now() < Deadline);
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
    }
    // The peer is the address just connected to; only the local end is new.
    if (Result != -1) RefreshLocalAddress();
    return Result;
}

int TIdSocketHandle::ReceiveFrom(void* ABuffer, int ALength, int AFlags, std::string& VIP, int& VPort) {
    TUse Use(*this);
    return TheStack->ReceiveDatagram(Use.Descriptor(), ABuffer, ALength, AFlags, VIP, VPort);
}

void TIdSocketHandle::BindLocal() {
    {
        TUse Use(*this);
        const int Result = TheStack->BindSocket(Use.Descriptor(), Id_PF_INET, IP(), Port());
        if (TheStack->CheckSocketResult(Result, {Id_WSAEADDRINUSE})) {
            throw EIdCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
        }
    }
    RefreshLocalAddress();
}

void TIdSocketHandle::StartListening(int ABacklog) {
    TUse Use(*this);
    TheStack->CheckSocketResult(TheStack->ListenSocket(Use.Descriptor(), ABacklog));
}

void TIdSocketHandle::AcceptConnection(int AListeningDescriptor) {
    AcceptOn(AListeningDescriptor, std::string(), 0);
}

void TIdSocketHandle::AcceptConnection(TIdSocketHandle& AListening) {
    TUse Use(AListening);
    // A listener bound to one address and port tells the local end of everything it
    // accepts; one bound to every address does not.
    std::string LocalIP = AListening.IP();
    if (LocalIP == "0.0.0.0") LocalIP.clear();
    AcceptOn(Use.Descriptor(), LocalIP, AListening.Port());
}

void TIdSocketHandle::AcceptOn(int AListeningDescriptor, const std::string& ALocalIP, int ALocalPort) {
    std::string PeerIP;
    int PeerPort = 0;
    const int Result = TheStack->AcceptSocket(AListeningDescriptor, PeerIP, PeerPort);
    TheStack->CheckSocketResult(Result);
    {
        // The accept itself told the peer's address: asking the system again would only
        // cost the accepting thread another call per connection.
        std::scoped_lock Guard(FLock);
        FHold = std::make_shared<TDescriptorHold>(Result);
        FSocketOpen = true;
        FPeerAddress = PeerIP;
        FPeerPortNumber = PeerPort;
        if (!ALocalIP.empty()) {
            FIP = ALocalIP;
            FPort = ALocalPort;
            return;
        }
    }
    RefreshLocalAddress();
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
        TIdSocketList ReadList{Use.Descriptor()};
        const int Result = TheStack->SelectSockets(&ReadList, nullptr, nullptr, AWaitMs);
        // A close from another thread wakes the wait with the socket "ready";
        // it is reported as nothing arrived, so the next wait learns of the close.
        Readable = Result == 1 && SocketOpen();
    }
    if (AHook != nullptr) AHook->AfterWaitSlice(!Readable);
    return Readable;
}

int TIdSocketHandle::SendData(const void* ABuffer, int ALength, int AFlags) {
    TUse Use(*this);
    return TheStack->SendBytes(Use.Descriptor(), ABuffer, ALength, AFlags);
}

int TIdSocketHandle::ReceiveData(void* ABuffer, int ALength, int AFlags) {
    TUse Use(*this);
    return TheStack->ReceiveBytes(Use.Descriptor(), ABuffer, ALength, AFlags);
}

void TIdSocketHandle::SetOption(int ALevel, int AOption, const void* AValue, int AValueLength) {
    TUse Use(*this);
    TheStack->CheckSocketResult(
        TheStack->SetSocketOption(Use.Descriptor(), ALevel, AOption, AValue, AValueLength));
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
    std::scoped_lock Guard(FLock, Other.FLock);
    FIP = Other.FIP;
    FPort = Other.FPort;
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

std::string TIdSocketHandle::IP() const {
    std::scoped_lock Guard(FLock);
    return FIP;
}

void TIdSocketHandle::SetIP(const std::string& AValue) {
    std::scoped_lock Guard(FLock);
    FIP = AValue;
}

int TIdSocketHandle::Port() const {
    std::scoped_lock Guard(FLock);
    return FPort;
}

void TIdSocketHandle::SetPort(int AValue) {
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

TIdSocketHandle* TIdSocketHandles::BindingAt(int AIndex) const {
    return ItemAs<TIdSocketHandle>(AIndex);
}
