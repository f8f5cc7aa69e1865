// MemoryStack.cpp - the in-memory stack and the factory that makes it the process's stack.
#include "MemoryStack.h"

#include <algorithm>
#include <cstring>

#include "platform/SysUtils.h"

namespace {

// Replaces the network with two in-memory strings: bytes the peer will send and bytes sent to it.
// LoadPeer sets the script, an accept opens the one peer descriptor, and receives and sends then
// move through the strings in piece sizes from one shared sequence. Closing that descriptor ends
// the exchange until another accept. Calls that fail leave their code in a shared last-error field
// and return -1, while setup calls such as bind and listen just report success. Name lookups give
// fixed local answers, so a run depends only on its input.
class TMemoryStackVersion : public TIdStackVersion {
public:
    TMemoryStackVersion() {
        FMaxDatagramBytes = 0;
        FSocketLimit = 0xFFFFFFFFu;
        FHighVersion = 0x0101;
        FActiveVersion = 0x0101;
        FStackDescription = "In-memory stack for fuzzing";
        FSystemState = "Running";
        FStackName = "Memory stack";
    }
};

constexpr const char* LocalAddress = "127.0.0.1";
constexpr int LocalPort = 80;
constexpr int PeerPort = 40000;

}  // namespace

// The fuzz programs link this in place of the platform binding: every component
// they build then talks to the scripted peer.
TIdFastFileSender FastFileSender = nullptr;

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TMemoryStack>(); }

TMemoryStack::TMemoryStack() { FStackVersion = std::make_unique<TMemoryStackVersion>(); }

TMemoryStack::~TMemoryStack() = default;

// The cast also covers a missing stack: a null TheStack gives null, as does a stack of another
// kind.
TMemoryStack* TMemoryStack::Current() { return dynamic_cast<TMemoryStack*>(TheStack); }

// Copies the input, so the caller's buffer may go away afterwards. Call it before the accept,
// since it marks the peer closed.
void TMemoryStack::LoadPeer(std::string_view AIncoming, uint8_t APattern) {
    FIncoming.assign(AIncoming.data(), AIncoming.size());
    FReadPos = 0;
    FSent.clear();
    FPeerClosed = true;  // until accepted
    FReceiveShut = false;
    FSendShut = false;
    FPattern = APattern;
    // Restarting the sequence from the pattern makes the same input split at the same places on
    // every run.
    FPieceState = APattern;
    FLastError = 0;
}

// Lets a failing call record its code and return -1 in one statement.
int TMemoryStack::Fail(int AErrorNumber) {
    FLastError = AErrorNumber;
    return -1;
}

int TMemoryStack::NextPiece(int AWanted) {
    // Requests of 0 or 1 cannot be split, so they return unchanged and leave the sequence where it
    // was.
    if (FPattern == 0 || AWanted <= 1) return AWanted;
    // A small linear congruential sequence: cheap, repeatable for one input.
    FPieceState = FPieceState * 1103515245u + 12345u;
    // Takes the higher bits, as the low bits of such a sequence repeat quickly. With pattern 1 the
    // first state is 1103527590; shifted it is 16838, modulo 64 that is 6, so the piece is 7
    // bytes, or 5 if only 5 were wanted.
    const int Piece = static_cast<int>((FPieceState >> 16) % 64u) + 1;
    return std::min(Piece, AWanted);
}

void TMemoryStack::RefreshLocalAddresses() {
    // The list object is made once and refilled, so a pointer from ListLocalAddresses stays valid
    // while the stack lives. The stack keeps ownership.
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    FLocalAddressList->Clear();
    FLocalAddressList->Add(LocalAddress);
}

std::string TMemoryStack::FirstLocalAddress() { return LocalAddress; }

TStringList* TMemoryStack::ListLocalAddresses() {
    RefreshLocalAddresses();
    return FLocalAddressList.get();
}

// Only reopens the peer: read position, sent bytes and shutdown flags stay as they were, so a
// second accept without LoadPeer continues the same script.
int TMemoryStack::AcceptSocket(int /*ADescriptor*/, std::string& VIP, int& VPort) {
    FPeerClosed = false;
    VIP = LocalAddress;
    VPort = PeerPort;
    return PeerDescriptor;
}

int TMemoryStack::BindSocket(int, int, const std::string&, int) { return 0; }

int TMemoryStack::CloseDescriptor(int ADescriptor) {
    // Closing other descriptors changes nothing, as no state is kept for them.
    if (ADescriptor == PeerDescriptor) FPeerClosed = true;
    return 0;
}

int TMemoryStack::ConnectSocket(int /*ADescriptor*/, int, const std::string&, int) {
    return Fail(Id_WSAECONNREFUSED);
}

// Nothing is ever connected here: a connect that was waited for was refused.
int TMemoryStack::ConnectError(int) {
    Fail(Id_WSAECONNREFUSED);
    return Id_WSAECONNREFUSED;
}

std::string TMemoryStack::HostNameToAddress(const std::string&) { return LocalAddress; }
std::vector<std::string> TMemoryStack::HostNameToAddresses(const std::string&) { return {LocalAddress}; }
std::string TMemoryStack::LocalHostName() { return "localhost"; }
std::string TMemoryStack::AddressToHostName(const std::string&) { return "localhost"; }

// Only numeric text gives a port: "8080" becomes 8080, while a service name becomes 0.
int TMemoryStack::ServiceToPort(const std::string& AService) { return StrToIntDef(AService, 0); }

std::unique_ptr<TStringList> TMemoryStack::PortToServiceNames(int) { return std::make_unique<TStringList>(); }

uint16_t TMemoryStack::HostToNetShort(uint16_t AValue) {
    // The cast drops the bits shifted above 16: 0x1234 gives 0x123412, then 0x3412. Swapping twice
    // restores the value, so the reverse conversion can call this one.
    return static_cast<uint16_t>((AValue >> 8) | (AValue << 8));
}
uint16_t TMemoryStack::NetToHostShort(uint16_t AValue) { return HostToNetShort(AValue); }
uint32_t TMemoryStack::HostToNetLong(uint32_t AValue) { return __builtin_bswap32(AValue); }
uint32_t TMemoryStack::NetToHostLong(uint32_t AValue) { return HostToNetLong(AValue); }

int TMemoryStack::ListenSocket(int, int) { return 0; }

int TMemoryStack::ReceiveBytes(int ADescriptor, void* ABuffer, int ALength, int /*AFlags*/) {
    if (!IsPeer(ADescriptor)) return Fail(Id_WSAENOTSOCK);
    if (ALength < 0) return Fail(10022);
    // Zero means an orderly close, reached once the input is used up or receiving was shut down.
    if (FReceiveShut || FReadPos >= FIncoming.size()) return 0;
    // The cap keeps the size within int before the cast.
    const int Available = static_cast<int>(std::min<size_t>(FIncoming.size() - FReadPos, 1u << 30));
    const int Count = NextPiece(std::min(ALength, Available));
    std::memcpy(ABuffer, FIncoming.data() + FReadPos, static_cast<size_t>(Count));
    FReadPos += static_cast<size_t>(Count);
    return Count;
}

int TMemoryStack::ReceiveDatagram(int, void*, int, int, std::string&, int&) { return Fail(10045); }

int TMemoryStack::SelectSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                                int /*ATimeOut*/) {
    for (const TIdSocketList* List : {ARead, AWrite, AError}) {
        // Sizes are checked before any list is changed, so the exception leaves the caller's lists
        // intact.
        if (List != nullptr && List->size() > static_cast<size_t>(Id_SelectSetSize)) {
            throw EIdStackSetSizeExceeded("Set Size Exceeded.");
        }
    }
    // The scripted peer is always ready: it has bytes to give, or has closed.
    int Ready = 0;
    auto Keep = [&Ready](TIdSocketList* AList, bool AReady) {
        if (AList == nullptr) return;
        if (!AReady) {
            AList->clear();
            return;
        }
        // Counts entries per list, so the peer waiting in both the read and write lists gives 2.
        Ready += static_cast<int>(AList->size());
    };
    const bool PeerOpen = !FPeerClosed;
    auto OnlyPeer = [PeerOpen](TIdSocketList* AList) {
        if (AList == nullptr) return;
        AList->erase(std::remove_if(AList->begin(), AList->end(),
                                    [PeerOpen](int D) { return !(PeerOpen && D == PeerDescriptor); }),
                     AList->end());
    };
    // Filtering must come before counting, or descriptors other than the peer would count as
    // ready. With the peer closed both lists end up empty and the result is 0.
    OnlyPeer(ARead);
    OnlyPeer(AWrite);
    Keep(ARead, true);
    Keep(AWrite, true);
    // No socket ever reports an error condition, so this list is emptied and adds nothing.
    Keep(AError, false);
    return Ready;
}

// The scripted peer never makes a call wait, so there is nothing to switch.
int TMemoryStack::SetNonBlocking(int) { return 0; }

void TMemoryStack::SetLastSocketError(int AErrorNumber) { FLastError = AErrorNumber; }

int TMemoryStack::SelectReadable(TIdSocketList& ARead, int ATimeOut) {
    return SelectSockets(&ARead, nullptr, nullptr, ATimeOut);
}

// The scripted peer is always there to be accepted.
int TMemoryStack::AcceptNonBlocking(int ADescriptor, std::string& VIP, int& VPort) {
    return AcceptSocket(ADescriptor, VIP, VPort);
}

int TMemoryStack::SendBytes(int ADescriptor, const void* ABuffer, int ALength, int /*AFlags*/) {
    if (!IsPeer(ADescriptor)) return Fail(Id_WSAENOTSOCK);
    if (FSendShut) return Fail(Id_WSAESHUTDOWN);
    if (ALength < 0) return Fail(10022);
    // May accept less than was offered; only that part is stored, and the caller must send the
    // rest again.
    const int Count = NextPiece(ALength);
    FSent.append(static_cast<const char*>(ABuffer), static_cast<size_t>(Count));
    return Count;
}

int TMemoryStack::SendDatagram(int, const void*, int, int, const std::string&, int) { return Fail(10045); }

int TMemoryStack::SetSocketOption(int, int, int, const void*, int) { return 0; }

// Numbers count up from 3 and are not reused after a close.
int TMemoryStack::CreateSocket(int, int, int) { return FNextDescriptor++; }

int TMemoryStack::ShutdownSocket(int ADescriptor, int ADirection) {
    // A closed peer is an error, whereas any other descriptor succeeds without effect.
    if (!IsPeer(ADescriptor)) return ADescriptor == PeerDescriptor ? Fail(Id_WSAENOTSOCK) : 0;
    // Each test excludes the opposite direction, so a value that is neither one shuts down both.
    if (ADirection != Id_SD_Send) FReceiveShut = true;
    if (ADirection != Id_SD_Recv) FSendShut = true;
    return 0;
}

// Reading does not clear the code, and later successful calls leave it too; it lasts until the
// next failure, SetLastSocketError or LoadPeer.
int TMemoryStack::LastSocketError() { return FLastError; }

void TMemoryStack::PeerAddressOf(int /*ADescriptor*/, int& VFamily, std::string& VIP, int& VPort) {
    VFamily = Id_PF_INET;
    VIP = LocalAddress;
    VPort = PeerPort;
}

void TMemoryStack::LocalAddressOf(int /*ADescriptor*/, int& VFamily, std::string& VIP, int& VPort) {
    VFamily = Id_PF_INET;
    VIP = LocalAddress;
    VPort = LocalPort;
}
