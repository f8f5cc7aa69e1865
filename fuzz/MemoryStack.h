// MemoryStack.h - a socket stack without sockets, so the fuzz targets run the
// real connection and server code on bytes taken from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "stack/IdStack.h"

/// A stack serving one scripted peer at a time. Every accepted descriptor is
/// that peer: receives hand out the loaded bytes in pieces whose sizes follow
/// a pattern (so line and block reads meet every split), then report an
/// orderly close; sends are collected, also in pieces of that pattern, so the
/// write loops see short sends. Waits never wait: the peer is always ready.
///
/// It is the process's stack while the fuzz targets run (CreatePlatformStack
/// makes one in their programs). Single-threaded: the targets run the
/// connection code on their own thread.
class TMemoryStack : public TIdStack {
public:
    TMemoryStack();
    ~TMemoryStack() override;

    /// The stack the components use, or null when none exists or it is of another kind.
    static TMemoryStack* Current();

    /// Starts a fresh peer that will send AIncoming. APattern picks the
    /// piece sizes: 0 hands out as much as asked, anything else a sequence of
    /// sizes from 1 to 64 derived from it.
    void LoadPeer(std::string_view AIncoming, uint8_t APattern);
    /// Everything the code under test sent to the peer.
    const std::string& Sent() const noexcept { return FSent; }
    /// Whether the peer's descriptor was closed.
    bool PeerDescriptorClosed() const noexcept { return FPeerClosed; }
    /// Bytes of the loaded input not yet received.
    size_t Unread() const noexcept { return FIncoming.size() - FReadPos; }

    void RefreshLocalAddresses() override;
    std::string FirstLocalAddress() override;
    TStringList* ListLocalAddresses() override;
    int AcceptSocket(int ADescriptor, std::string& VIP, int& VPort) override;
    int BindSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) override;
    int CloseDescriptor(int ADescriptor) override;
    int ConnectSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) override;
    int ConnectError(int ADescriptor) override;
    std::string HostNameToAddress(const std::string& AHostName) override;
    std::string LocalHostName() override;
    std::string AddressToHostName(const std::string& AIP) override;
    int ServiceToPort(const std::string& AService) override;
    std::unique_ptr<TStringList> PortToServiceNames(int APort) override;
    uint16_t HostToNetShort(uint16_t AValue) override;
    int ListenSocket(int ADescriptor, int ABacklog) override;
    uint16_t NetToHostShort(uint16_t AValue) override;
    uint32_t HostToNetLong(uint32_t AValue) override;
    uint32_t NetToHostLong(uint32_t AValue) override;
    int ReceiveBytes(int ADescriptor, void* ABuffer, int ALength, int AFlags) override;
    int ReceiveDatagram(int ADescriptor, void* ABuffer, int ALength, int AFlags, std::string& VIP,
                        int& VPort) override;
    int SelectSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                      int ATimeOut) override;
    int SendBytes(int ADescriptor, const void* ABuffer, int ALength, int AFlags) override;
    int SendDatagram(int ADescriptor, const void* ABuffer, int ALength, int AFlags, const std::string& AIP,
                     int APort) override;
    int SetSocketOption(int ADescriptor, int ALevel, int AOption, const void* AValue,
                        int AValueLength) override;
    int CreateSocket(int AFamily, int AType, int AProtocol) override;
    int ShutdownSocket(int ADescriptor, int ADirection) override;
    int LastSocketError() override;
    void PeerAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) override;
    void LocalAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) override;
    int SetNonBlocking(int ADescriptor) override;
    void SetLastSocketError(int AErrorNumber) override;
    int SelectReadable(TIdSocketList& ARead, int ATimeOut) override;
    int AcceptNonBlocking(int ADescriptor, std::string& VIP, int& VPort) override;
    std::vector<std::string> HostNameToAddresses(const std::string& AHostName) override;

    /// The descriptor every accept hands out.
    static constexpr int PeerDescriptor = 1000;

private:
    int Fail(int AErrorNumber);
    bool IsPeer(int ADescriptor) const { return ADescriptor == PeerDescriptor && !FPeerClosed; }
    /// The next piece size, at most AWanted.
    int NextPiece(int AWanted);

    std::string FIncoming;
    size_t FReadPos = 0;
    std::string FSent;
    bool FPeerClosed = true;
    bool FReceiveShut = false;
    bool FSendShut = false;
    uint8_t FPattern = 0;
    uint32_t FPieceState = 0;
    int FNextDescriptor = 3;
    int FLastError = 0;
};
