#include "stack/IdStackWinsock.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/SysUtils.h"

const char* const SocketLibraryName = "wsock32.dll";

const std::array<const char*, seEntryCount> SocketEntryNames = {
    "accept",
    "bind",
    "closesocket",
    "connect",
    "getpeername",
    "getsockname",
    "getsockopt",
    "htonl",
    "htons",
    "inet_addr",
    "inet_ntoa",
    "ioctlsocket",
    "listen",
    "ntohl",
    "ntohs",
    "recv",
    "recvfrom",
    "select",
    "send",
    "sendto",
    "setsockopt",
    "shutdown",
    "socket",
    "gethostbyaddr",
    "gethostbyname",
    "getprotobyname",
    "getprotobynumber",
    "getservbyname",
    "getservbyport",
    "gethostname",
    "WSAAsyncSelect",
    "WSARecvEx",
    "WSAAsyncGetHostByAddr",
    "WSAAsyncGetHostByName",
    "WSAAsyncGetProtoByNumber",
    "WSAAsyncGetProtoByName",
    "WSAAsyncGetServByPort",
    "WSAAsyncGetServByName",
    "WSACancelAsyncRequest",
    "WSASetBlockingHook",
    "WSAUnhookBlockingHook",
    "WSAGetLastError",
    "WSASetLastError",
    "WSACancelBlockingCall",
    "WSAIsBlocking",
    "WSAStartup",
    "WSACleanup",
    "__WSAFDIsSet",
    "TransmitFile",
    "AcceptEx",
    "GetAcceptExSockaddrs",
};

std::array<TIdSocketEntryPoint, seEntryCount> SocketEntryPoints{};
void* SocketLibraryHandle = nullptr;

namespace {

// GLoadLock guards GLoadCount, SocketLibraryHandle and SocketEntryPoints while
// they change; calls read the entries without it, because the stack that
// makes them holds a load.
std::mutex GLoadLock;
int GLoadCount = 0;

// The library's own layouts for the 32-bit interface.
using TSocket = uintptr_t;

struct TAddressIn {
    uint16_t Family;
    uint16_t Port;     // network order
    uint32_t Address;  // network order
    uint8_t Zero[8];
};
static_assert(sizeof(TAddressIn) == 16);

struct TTimeValue {
    int32_t Seconds;
    int32_t Microseconds;
};

struct THostEntry {
    char* Name;
    char** Aliases;
    int16_t AddressType;
    int16_t Length;
    char** Addresses;
};

struct TServiceEntry {
    char* Name;
    char** Aliases;
    int16_t Port;  // network order
    char* Protocol;
};

// The signatures of the entries this stack calls.
using TAcceptFn = TSocket(WINAPI*)(TSocket, void*, int*);
using TBindFn = int(WINAPI*)(TSocket, const void*, int);
using TCloseSocketFn = int(WINAPI*)(TSocket);
using TConnectFn = int(WINAPI*)(TSocket, const void*, int);
using TNameOfFn = int(WINAPI*)(TSocket, void*, int*);
using TLongOrderFn = unsigned long(WINAPI*)(unsigned long);
using TShortOrderFn = unsigned short(WINAPI*)(unsigned short);
using TInetAddrFn = unsigned long(WINAPI*)(const char*);
using TListenFn = int(WINAPI*)(TSocket, int);
using TRecvFn = int(WINAPI*)(TSocket, char*, int, int);
using TRecvFromFn = int(WINAPI*)(TSocket, char*, int, int, void*, int*);
using TSelectFn = int(WINAPI*)(int, TIdWinsockDescriptorSet*, TIdWinsockDescriptorSet*,
                               TIdWinsockDescriptorSet*, const TTimeValue*);
using TSendFn = int(WINAPI*)(TSocket, const char*, int, int);
using TSendToFn = int(WINAPI*)(TSocket, const char*, int, int, const void*, int);
using TSetSockOptFn = int(WINAPI*)(TSocket, int, int, const char*, int);
using TGetSockOptFn = int(WINAPI*)(TSocket, int, int, char*, int*);
using TShutdownFn = int(WINAPI*)(TSocket, int);
using TIoctlSocketFn = int(WINAPI*)(TSocket, long, unsigned long*);
using TSetLastErrorFn = void(WINAPI*)(int);
using TSocketFn = TSocket(WINAPI*)(int, int, int);
using TGetHostByAddrFn = THostEntry*(WINAPI*)(const char*, int, int);
using TGetHostByNameFn = THostEntry*(WINAPI*)(const char*);
using TGetServByNameFn = TServiceEntry*(WINAPI*)(const char*, const char*);
using TGetServByPortFn = TServiceEntry*(WINAPI*)(int, const char*);
using TGetHostNameFn = int(WINAPI*)(char*, int);
using TNoArgumentFn = int(WINAPI*)();
using TStartupFn = int(WINAPI*)(WORD, TIdWinsockStartupData*);
using TTransmitFileFn = BOOL(WINAPI*)(TSocket, HANDLE, DWORD, DWORD, OVERLAPPED*, void*, DWORD);

/// The library's "exclusive address use" socket option.
constexpr int ExclusiveAddressUse = ~4;
/// The library's "access denied" error.
constexpr DWORD AccessDeniedError = 10013;

template <class F>
F Entry(TIdSocketEntry AEntry) {
    return reinterpret_cast<F>(SocketEntryPoints[AEntry]);
}

TSocket SocketOf(int ADescriptor) {
    // -1 stays the library's "no socket" value.
    return static_cast<TSocket>(static_cast<uint32_t>(ADescriptor));
}

TAddressIn MakeAddress(int AFamily, uint32_t AAddress, int APort) {
    TAddressIn Address{};
    Address.Family = static_cast<uint16_t>(AFamily);
    Address.Port = Entry<TShortOrderFn>(seHtons)(static_cast<unsigned short>(APort));
    Address.Address = AAddress;
    return Address;
}

TIdIPv4Bytes BytesOf(const void* AAddress) {
    TIdIPv4Bytes Bytes{};
    std::memcpy(Bytes.data(), AAddress, Bytes.size());
    return Bytes;
}

}  // namespace

void LoadSocketLibrary() {
    std::scoped_lock Guard(GLoadLock);
    if (GLoadCount > 0) {
        ++GLoadCount;
        return;
    }
    HMODULE Library = ::LoadLibraryA(SocketLibraryName);
    if (Library == nullptr) {
        throw EIdStackCanNotLoadWinsock(Format("%s could not be loaded.", SocketLibraryName));
    }
    for (size_t I = 0; I < SocketEntryNames.size(); ++I) {
        SocketEntryPoints[I] = reinterpret_cast<TIdSocketEntryPoint>(
            ::GetProcAddress(Library, SocketEntryNames[I]));
    }
    SocketLibraryHandle = Library;
    GLoadCount = 1;
}

void UnloadSocketLibrary() {
    std::scoped_lock Guard(GLoadLock);
    if (GLoadCount == 0) return;
    if (--GLoadCount > 0) return;
    // Entries into a freed library must not be reachable any more.
    SocketEntryPoints.fill(nullptr);
    if (SocketLibraryHandle != nullptr) ::FreeLibrary(static_cast<HMODULE>(SocketLibraryHandle));
    SocketLibraryHandle = nullptr;
}

TIdStackVersionWinsock::TIdStackVersionWinsock(const TIdWinsockStartupData& AData) {
    FMaxDatagramBytes = AData.MaxDatagramSize;
    FSocketLimit = AData.MaxSockets;
    FHighVersion = AData.HighVersion;
    FActiveVersion = AData.Version;
    // Each text ends at its zero or at the end of its field, whichever comes first.
    FStackDescription.assign(AData.Description, strnlen(AData.Description, sizeof AData.Description));
    FSystemState.assign(AData.SystemStatus, strnlen(AData.SystemStatus, sizeof AData.SystemStatus));
    FStackName = "Winsock stack";
}

TIdStackWinsock::TIdStackWinsock() {
    LoadSocketLibrary();
    TIdWinsockStartupData Data{};
    const auto Startup = Entry<TStartupFn>(seWSAStartup);
    if (Startup == nullptr || Startup(0x0101, &Data) != 0) {
        UnloadSocketLibrary();
        throw EIdStackInitializationFailed("Winsock Initialization Error.");
    }
    FStackVersion = std::make_unique<TIdStackVersionWinsock>(Data);
}

TIdStackWinsock::~TIdStackWinsock() {
    if (const auto Cancel = Entry<TNoArgumentFn>(seWSACancelBlockingCall)) Cancel();
    if (const auto Cleanup = Entry<TNoArgumentFn>(seWSACleanup)) Cleanup();
    UnloadSocketLibrary();
    FStackVersion.reset();
}

void TIdStackWinsock::RefreshLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    FLocalAddressList->Clear();
    const std::string Name = LocalHostName();
    const THostEntry* Host = Entry<TGetHostByNameFn>(seGetHostByName)(Name.c_str());
    if (Host == nullptr) {
        CheckSocketResult(-1);
        return;
    }
    for (char** Address = Host->Addresses; Address != nullptr && *Address != nullptr; ++Address) {
        FLocalAddressList->Add(FormatDottedAddress(BytesOf(*Address)));
    }
}

std::string TIdStackWinsock::FirstLocalAddress() { return ListLocalAddresses()->Strings(0); }

TStringList* TIdStackWinsock::ListLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    RefreshLocalAddresses();
    return FLocalAddressList.get();
}

int TIdStackWinsock::AcceptSocket(int ADescriptor, std::string& VIP, int& VPort) {
    TAddressIn Address{};
    int Length = sizeof(Address);
    const TSocket Result = Entry<TAcceptFn>(seAccept)(SocketOf(ADescriptor), &Address, &Length);
    VIP = FormatDottedAddress(BytesOf(&Address.Address));
    VPort = Entry<TShortOrderFn>(seNtohs)(Address.Port);
    return static_cast<int>(Result);
}

int TIdStackWinsock::AcceptNonBlocking(int ADescriptor, std::string& VIP, int& VPort) {
    // An accepted socket has the properties of its listening socket, its mode among them.
    return AcceptSocket(ADescriptor, VIP, VPort);
}

int TIdStackWinsock::BindSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) {
    const TAddressIn Address = MakeAddress(AFamily, AIP.empty() ? 0 : AddressFromText(AIP), APort);
    const int Result = Entry<TBindFn>(seBind)(SocketOf(ADescriptor), &Address, sizeof(Address));
    // An address another socket holds for its exclusive use is refused as "access
    // denied"; to callers it is an address in use like any other.
    if (Result == -1 && ::GetLastError() == AccessDeniedError) ::SetLastError(Id_WSAEADDRINUSE);
    return Result;
}

int TIdStackWinsock::CloseDescriptor(int ADescriptor) {
    return Entry<TCloseSocketFn>(seCloseSocket)(SocketOf(ADescriptor));
}

int TIdStackWinsock::ConnectSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) {
    const TAddressIn Address = MakeAddress(AFamily, AddressFromText(AIP), APort);
    return Entry<TConnectFn>(seConnect)(SocketOf(ADescriptor), &Address, sizeof(Address));
}

std::string TIdStackWinsock::HostNameToAddress(const std::string& AHostName) {
    const THostEntry* Host = Entry<TGetHostByNameFn>(seGetHostByName)(AHostName.c_str());
    if (Host == nullptr) CheckSocketResult(-1);
    // An entry without addresses is a name with no data.
    if (Host == nullptr || Host->Addresses == nullptr || Host->Addresses[0] == nullptr) {
        RaiseSocketFailure(11004);
    }
    return FormatDottedAddress(BytesOf(Host->Addresses[0]));
}

std::string TIdStackWinsock::LocalHostName() {
    char Name[251] = {};
    (void)Entry<TGetHostNameFn>(seGetHostName)(Name, 250);
    Name[250] = '\0';
    return std::string(Name);
}

std::string TIdStackWinsock::AddressToHostName(const std::string& AIP) {
    const uint32_t Address = static_cast<uint32_t>(Entry<TInetAddrFn>(seInetAddr)(AIP.c_str()));
    const THostEntry* Host = Entry<TGetHostByAddrFn>(seGetHostByAddr)(reinterpret_cast<const char*>(&Address),
                                                                      4, Id_PF_INET);
    if (Host == nullptr) {
        CheckSocketResult(-1);
        RaiseSocketFailure(11004);  // not reached: the check raises for -1
    }
    return Host->Name != nullptr ? std::string(Host->Name) : std::string();
}

int TIdStackWinsock::ServiceToPort(const std::string& AService) {
    if (const TServiceEntry* Found = Entry<TGetServByNameFn>(seGetServByName)(AService.c_str(), nullptr)) {
        return Entry<TShortOrderFn>(seNtohs)(static_cast<unsigned short>(Found->Port));
    }
    try {
        return StrToInt(AService);
    } catch (const EConvertError&) {
        throw EIdInvalidServiceName(Format("%s is not a valid service.", AService));
    }
}

std::unique_ptr<TStringList> TIdStackWinsock::PortToServiceNames(int APort) {
    auto Names = std::make_unique<TStringList>();
    const unsigned short Port = Entry<TShortOrderFn>(seHtons)(static_cast<unsigned short>(APort));
    if (const TServiceEntry* Found = Entry<TGetServByPortFn>(seGetServByPort)(Port, nullptr)) {
        if (Found->Name != nullptr) Names->Add(Found->Name);
        for (char** Alias = Found->Aliases; Alias != nullptr && *Alias != nullptr; ++Alias) {
            Names->Add(*Alias);
        }
    }
    return Names;
}

uint16_t TIdStackWinsock::HostToNetShort(uint16_t AValue) { return Entry<TShortOrderFn>(seHtons)(AValue); }

int TIdStackWinsock::ListenSocket(int ADescriptor, int ABacklog) {
    return Entry<TListenFn>(seListen)(SocketOf(ADescriptor), ABacklog);
}

uint16_t TIdStackWinsock::NetToHostShort(uint16_t AValue) { return Entry<TShortOrderFn>(seNtohs)(AValue); }

uint32_t TIdStackWinsock::HostToNetLong(uint32_t AValue) {
    return static_cast<uint32_t>(Entry<TLongOrderFn>(seHtonl)(AValue));
}

uint32_t TIdStackWinsock::NetToHostLong(uint32_t AValue) {
    return static_cast<uint32_t>(Entry<TLongOrderFn>(seNtohl)(AValue));
}

int TIdStackWinsock::ReceiveBytes(int ADescriptor, void* ABuffer, int ALength, int AFlags) {
    return Entry<TRecvFn>(seRecv)(SocketOf(ADescriptor), static_cast<char*>(ABuffer), ALength, AFlags);
}

int TIdStackWinsock::ReceiveDatagram(int ADescriptor, void* ABuffer, int ALength, int AFlags, std::string& VIP,
                                     int& VPort) {
    TAddressIn Address{};
    int Length = sizeof(Address);
    const int Result = Entry<TRecvFromFn>(seRecvFrom)(SocketOf(ADescriptor), static_cast<char*>(ABuffer),
                                                      ALength, AFlags, &Address, &Length);
    VIP = FormatDottedAddress(BytesOf(&Address.Address));
    VPort = Entry<TShortOrderFn>(seNtohs)(Address.Port);
    return Result;
}

void FillDescriptorSet(const TIdSocketList& AList, TIdWinsockDescriptorSet& VSet) {
    if (AList.size() > static_cast<size_t>(Id_SelectSetSize)) {
        throw EIdStackSetSizeExceeded("Set Size Exceeded.");
    }
    for (size_t I = 0; I < AList.size(); ++I) VSet.Descriptors[I] = static_cast<uint32_t>(AList[I]);
    VSet.Count = static_cast<uint32_t>(AList.size());
}

void ReadDescriptorSet(const TIdWinsockDescriptorSet& ASet, TIdSocketList& VList) {
    VList.clear();
    const uint32_t Count = ASet.Count < static_cast<uint32_t>(Id_SelectSetSize) ? ASet.Count : Id_SelectSetSize;
    VList.reserve(Count);
    for (uint32_t I = 0; I < Count; ++I) VList.push_back(static_cast<int>(ASet.Descriptors[I]));
}

int TIdStackWinsock::SelectSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                                   int ATimeOut) {
    TIdWinsockDescriptorSet Sets[3];
    std::memset(Sets, 0, sizeof Sets);
    TIdSocketList* Lists[3] = {ARead, AWrite, AError};
    for (int I = 0; I < 3; ++I) {
        if (Lists[I] != nullptr) FillDescriptorSet(*Lists[I], Sets[I]);
    }
    TTimeValue Limit{ATimeOut / 1000, (ATimeOut % 1000) * 1000};
    const int Result = Entry<TSelectFn>(seSelect)(0, &Sets[0], &Sets[1], &Sets[2],
                                                  ATimeOut == WaitForever ? nullptr : &Limit);
    for (int I = 0; I < 3; ++I) {
        if (Lists[I] != nullptr) ReadDescriptorSet(Sets[I], *Lists[I]);
    }
    return Result;
}

int TIdStackWinsock::SelectReadable(TIdSocketList& ARead, int ATimeOut) {
    // The library reads as many descriptors as the set's count says; its size of 64 is
    // only that of the declared set. So a longer set is a count and that many entries.
    std::vector<uint32_t> Set(ARead.size() + 1);
    Set[0] = static_cast<uint32_t>(ARead.size());
    for (size_t I = 0; I < ARead.size(); ++I) Set[I + 1] = static_cast<uint32_t>(ARead[I]);
    auto* Read = reinterpret_cast<TIdWinsockDescriptorSet*>(Set.data());
    TTimeValue Limit{ATimeOut / 1000, (ATimeOut % 1000) * 1000};
    const int Result = Entry<TSelectFn>(seSelect)(0, Read, nullptr, nullptr,
                                                  ATimeOut == WaitForever ? nullptr : &Limit);
    const uint32_t Ready = Set[0] < ARead.size() ? Set[0] : static_cast<uint32_t>(ARead.size());
    ARead.assign(Set.begin() + 1, Set.begin() + 1 + Ready);
    return Result;
}

int TIdStackWinsock::SendBytes(int ADescriptor, const void* ABuffer, int ALength, int AFlags) {
    return Entry<TSendFn>(seSend)(SocketOf(ADescriptor), static_cast<const char*>(ABuffer), ALength, AFlags);
}

int TIdStackWinsock::SendDatagram(int ADescriptor, const void* ABuffer, int ALength, int AFlags,
                                  const std::string& AIP, int APort) {
    const TAddressIn Address = MakeAddress(Id_PF_INET, AddressFromText(AIP), APort);
    return Entry<TSendToFn>(seSendTo)(SocketOf(ADescriptor), static_cast<const char*>(ABuffer), ALength, AFlags,
                                      &Address, sizeof(Address));
}

int TIdStackWinsock::SetSocketOption(int ADescriptor, int ALevel, int AOption, const void* AValue,
                                     int AValueLength) {
    // The callers' numbering is the library's own, but for one option: callers ask for
    // address reuse so that a restarted server may bind at once while old connections
    // linger. Here that needs no option, and the library's own reuse would let a second
    // server bind a port another one listens on (both then "succeed"). Exclusive use
    // keeps the restart working and makes a taken port fail to bind, as elsewhere.
    if (ALevel == Id_SOL_SOCKET && AOption == Id_SO_REUSEADDR) AOption = ExclusiveAddressUse;
    return Entry<TSetSockOptFn>(seSetSockOpt)(SocketOf(ADescriptor), ALevel, AOption,
                                              static_cast<const char*>(AValue), AValueLength);
}

int TIdStackWinsock::CreateSocket(int AFamily, int AType, int AProtocol) {
    return static_cast<int>(Entry<TSocketFn>(seSocket)(AFamily, AType, AProtocol));
}

int TIdStackWinsock::ShutdownSocket(int ADescriptor, int ADirection) {
    return Entry<TShutdownFn>(seShutdown)(SocketOf(ADescriptor), ADirection);
}

int TIdStackWinsock::SetNonBlocking(int ADescriptor) {
    // The library's number for "blocking mode off" (FIONBIO).
    constexpr long NonBlockingIo = static_cast<long>(0x8004667EUL);
    unsigned long On = 1;
    return Entry<TIoctlSocketFn>(seIoctlSocket)(SocketOf(ADescriptor), NonBlockingIo, &On);
}

void TIdStackWinsock::SetLastSocketError(int AErrorNumber) {
    Entry<TSetLastErrorFn>(seWSASetLastError)(AErrorNumber);
}

int TIdStackWinsock::LastSocketError() { return Entry<TNoArgumentFn>(seWSAGetLastError)(); }

void TIdStackWinsock::PeerAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) {
    TAddressIn Address{};
    int Length = sizeof(Address);
    CheckSocketResult(Entry<TNameOfFn>(seGetPeerName)(SocketOf(ADescriptor), &Address, &Length));
    VFamily = Address.Family;
    VIP = FormatDottedAddress(BytesOf(&Address.Address));
    VPort = Entry<TShortOrderFn>(seNtohs)(Address.Port);
}

void TIdStackWinsock::LocalAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) {
    TAddressIn Address{};
    int Length = sizeof(Address);
    CheckSocketResult(Entry<TNameOfFn>(seGetSockName)(SocketOf(ADescriptor), &Address, &Length));
    VFamily = Address.Family;
    VIP = FormatDottedAddress(BytesOf(&Address.Address));
    VPort = Entry<TShortOrderFn>(seNtohs)(Address.Port);
}

uint32_t TransmitWholeFile(int ADescriptor, const std::string& AFileName) {
    const auto Transmit = Entry<TTransmitFileFn>(seTransmitFile);
    if (Transmit == nullptr) return 0;
    const HANDLE File = ::CreateFileA(AFileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (File == INVALID_HANDLE_VALUE) return 0;
    uint32_t Result = 0;
    try {
        if (Transmit(SocketOf(ADescriptor), File, 0, 0, nullptr, nullptr, 0)) {
            Result = static_cast<uint32_t>(::GetFileSize(File, nullptr));
        }
    } catch (...) {
        ::CloseHandle(File);
        throw;
    }
    ::CloseHandle(File);
    return Result;
}

int TIdStackWinsock::ConnectError(int ADescriptor) {
    // SOL_SOCKET and SO_ERROR in the library's numbering.
    constexpr int SocketLevel = 0xFFFF;
    constexpr int PendingError = 0x1007;
    int Error = 0;
    int Length = sizeof(Error);
    if (Entry<TGetSockOptFn>(seGetSockOpt)(SocketOf(ADescriptor), SocketLevel, PendingError,
                                           reinterpret_cast<char*>(&Error), &Length) != 0)
        return LastSocketError();
    if (Error != 0) SetLastSocketError(Error);
    return Error;
}
