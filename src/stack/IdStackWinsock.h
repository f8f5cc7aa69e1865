#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "stack/IdStack.h"

/// The socket library's start-up data block (400 bytes), of which the stack
/// reads the versions, the two texts and the two limits.
struct TIdWinsockStartupData {
    uint16_t Version;
    uint16_t HighVersion;
    char Description[257];
    char SystemStatus[129];
    uint16_t MaxSockets;
    uint16_t MaxDatagramSize;
    char* VendorInfo;  // not read
};
static_assert(sizeof(void*) != 4 || sizeof(TIdWinsockStartupData) == 400,
              "start-up data must have the library's 32-bit layout");

/// The socket library's entry points, resolved by name in this order.
enum TIdSocketEntry {
    seAccept,
    seBind,
    seCloseSocket,
    seConnect,
    seGetPeerName,
    seGetSockName,
    seGetSockOpt,
    seHtonl,
    seHtons,
    seInetAddr,
    seInetNtoa,
    seIoctlSocket,
    seListen,
    seNtohl,
    seNtohs,
    seRecv,
    seRecvFrom,
    seSelect,
    seSend,
    seSendTo,
    seSetSockOpt,
    seShutdown,
    seSocket,
    seGetHostByAddr,
    seGetHostByName,
    seGetProtoByName,
    seGetProtoByNumber,
    seGetServByName,
    seGetServByPort,
    seGetHostName,
    seWSAAsyncSelect,
    seWSARecvEx,
    seWSAAsyncGetHostByAddr,
    seWSAAsyncGetHostByName,
    seWSAAsyncGetProtoByNumber,
    seWSAAsyncGetProtoByName,
    seWSAAsyncGetServByPort,
    seWSAAsyncGetServByName,
    seWSACancelAsyncRequest,
    seWSASetBlockingHook,
    seWSAUnhookBlockingHook,
    seWSAGetLastError,
    seWSASetLastError,
    seWSACancelBlockingCall,
    seWSAIsBlocking,
    seWSAStartup,
    seWSACleanup,
    seWSAFDIsSet,
    seTransmitFile,
    seAcceptEx,
    seGetAcceptExSockaddrs,
    seEntryCount
};

/// The library's file name; it is loaded by this name when the stack is created.
extern const char* const SocketLibraryName;
/// The exported name of each entry, index = TIdSocketEntry.
extern const std::array<const char*, seEntryCount> SocketEntryNames;
/// One address per entry; null where the library exports no such name or
/// while it is not loaded. Written only while the stack is created or
/// destroyed.
using TIdSocketEntryPoint = void (*)();
extern std::array<TIdSocketEntryPoint, seEntryCount> SocketEntryPoints;
/// The loaded library (an HMODULE), null when it is not loaded.
extern void* SocketLibraryHandle;

/// The Windows Sockets 2 library, which IPv6 takes its sockets and lookups from (the
/// 1.1 library knows IPv4 only). Loaded beside the other one where it exists; where
/// it does not, or lacks what IPv6 needs, the stack works as before on IPv4 alone.
extern const char* const IPv6LibraryName;
/// The loaded IPv6 library (an HMODULE), null when it is not loaded or unusable.
extern void* IPv6LibraryHandle;

/// Loads the library by name and resolves every entry, in order; a name the
/// library does not export is left null without complaint. Raises
/// EIdStackCanNotLoadWinsock "%s could not be loaded." when the library
/// cannot be loaded. Then loads the IPv6 library where it can (silently
/// otherwise). Loads nest: each needs one UnloadSocketLibrary.
void LoadSocketLibrary();
/// Releases one load; the last one frees the library and clears the handle
/// and the entries.
void UnloadSocketLibrary();

/// Fills the stack's version record from the library's start-up data.
class TIdStackVersionWinsock : public TIdStackVersion {
public:
    explicit TIdStackVersionWinsock(const TIdWinsockStartupData& AData);
};

/// The stack over the Windows Sockets 1.1 library, which it loads by name
/// when it is created and unloads when it is destroyed. Every socket call goes
/// through SocketEntryPoints, but those that name an IPv6 address (creating an IPv6
/// socket, binding, connecting and sending to one, its options, the lookups of both
/// families) go through the IPv6 library's entries; without that library they fail
/// with 10047 and lookups give IPv4 addresses only. No socket library is linked in.
///
/// Results are the library's own: -1 for failure, the library's error
/// numbers (per thread), at most 64 descriptors per select list.
class TIdStackWinsock : public TIdStack {
public:
    /// Raises EIdStackCanNotLoadWinsock when the library cannot be loaded and
    /// EIdStackInitializationFailed "Winsock Initialization Error." when it
    /// refuses to start version 1.1.
    TIdStackWinsock();
    /// Cancels a blocking call still in progress, cleans the library up and
    /// unloads it.
    ~TIdStackWinsock() override;

    void RefreshLocalAddresses() override;
    std::string FirstLocalAddress() override;
    TStringList* ListLocalAddresses() override;
    int AcceptSocket(int ADescriptor, std::string& VIP, int& VPort) override;
    int BindSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) override;
    int CloseDescriptor(int ADescriptor) override;
    int ConnectSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) override;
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

private:
    /// Whether this stack started the IPv6 library (and so cleans it up).
    bool FIPv6Started = false;
};

/// The library's descriptor set: a count and room for 64 descriptors.
struct TIdWinsockDescriptorSet {
    uint32_t Count;
    uint32_t Descriptors[Id_SelectSetSize];
};
static_assert(sizeof(TIdWinsockDescriptorSet) == 260, "descriptor set must have the library's layout");

/// Copies a list into a set (EIdStackSetSizeExceeded "Set Size Exceeded."
/// for more than 64 entries).
void FillDescriptorSet(const TIdSocketList& AList, TIdWinsockDescriptorSet& VSet);
/// Replaces the list's entries with the set's descriptors, in order.
void ReadDescriptorSet(const TIdWinsockDescriptorSet& ASet, TIdSocketList& VList);

/// Hands a whole file to the library's file-sending call on a connected
/// socket; the file's size on success, 0 on any failure (a file that cannot
/// be opened included). Needs the stack to exist.
uint32_t TransmitWholeFile(int ADescriptor, const std::string& AFileName);
