#include "stack/IdStackWinsock.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/SysUtils.h"

// The error text of a failed load names this library too.
const char* const SocketLibraryName = "wsock32.dll";

// The position of a name is its index in SocketEntryPoints, and Entry looks pointers up by
// TIdSocketEntry. So the order here must match that enumeration: a name moved on its own would
// have a function called through another one's signature.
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

// Filled and emptied as a whole by LoadSocketLibrary and UnloadSocketLibrary. A slot is null while
// nothing is loaded, and also when the loaded library does not export that name.
std::array<TIdSocketEntryPoint, seEntryCount> SocketEntryPoints{};
// Null while no load is held; otherwise the module that the entries point into.
void* SocketLibraryHandle = nullptr;

const char* const IPv6LibraryName = "ws2_32.dll";
void* IPv6LibraryHandle = nullptr;

namespace {

// GLoadLock guards GLoadCount, SocketLibraryHandle, SocketEntryPoints and the IPv6
// library's handle and entries while they change; calls read the entries without it,
// because the stack that makes them holds a load.
std::mutex GLoadLock;
// Loads not yet matched by an unload. Two stacks bring it to 2; destroying one leaves 1 and the
// library stays, destroying the other reaches 0 and frees it.
int GLoadCount = 0;

/// What IPv6 takes from the IPv6 library: all of them, or the library is not used.
enum TIPv6Entry {
    ieSocket,
    ieBind,
    ieConnect,
    ieSendTo,
    ieSetSockOpt,
    ieGetAddrInfo,
    ieFreeAddrInfo,
    ieGetNameInfo,
    ieStartup,
    ieCleanup,
    ieEntryCount
};
constexpr const char* IPv6EntryNames[ieEntryCount] = {
    "socket",      "bind",         "connect",     "sendto",     "setsockopt",
    "getaddrinfo", "freeaddrinfo", "getnameinfo", "WSAStartup", "WSACleanup"};
std::array<TIdSocketEntryPoint, ieEntryCount> IPv6EntryPoints{};

/// The library's numbers for IPv6 and for "any family".
constexpr uint16_t NativeInet6 = 23;
constexpr int NativeUnspecified = 0;
constexpr int AddressFamilyNotSupported = 10047;
constexpr int InvalidArgument = 10022;

// The library's own layouts for the 32-bit interface.
using TSocket = uintptr_t;

// Passed to the library by pointer as a socket address, so the order and width of the fields are
// fixed by its interface and not free to change.
struct TAddressIn {
    uint16_t Family;
    uint16_t Port;     // network order
    uint32_t Address;  // network order
    uint8_t Zero[8];
};
// The size is also handed over as the address length in bind, connect and the calls that fill an
// address in: 2 + 2 + 4 + 8 = 16 bytes, without padding.
static_assert(sizeof(TAddressIn) == 16);

/// The IPv6 socket address (28 bytes).
struct TAddressIn6 {
    uint16_t Family;
    uint16_t Port;  // network order
    uint32_t FlowInfo;
    uint8_t Address[16];
    uint32_t ScopeId;
};
static_assert(sizeof(TAddressIn6) == 28);

/// Room for an address of either family, as the library's storage type has.
struct TAddressStorage {
    uint16_t Family;
    uint8_t Rest[126];
};
static_assert(sizeof(TAddressStorage) == 128);

/// The library's lookup result entry (32-bit layout).
struct TAddressInfo {
    int Flags;
    int Family;
    int SocketType;
    int Protocol;
    size_t AddressLength;
    char* CanonicalName;
    void* Address;
    TAddressInfo* Next;
};

// A wait limit as select takes it: whole seconds, and the remainder in microseconds, below one
// million.
struct TTimeValue {
    int32_t Seconds;
    int32_t Microseconds;
};

// A name lookup's answer. It lives in memory of the library that a later lookup on the same thread
// may overwrite, so the methods here copy what they need at once and never free it.
struct THostEntry {
    char* Name;
    char** Aliases;
    int16_t AddressType;
    int16_t Length;
    // Pointers to raw addresses in network order, ended by a null pointer.
    char** Addresses;
};

// A service lookup's answer, owned by the library in the same way as THostEntry.
struct TServiceEntry {
    char* Name;
    char** Aliases;
    // Signed, so it is cast to unsigned short before its bytes are swapped: port 443 is 0x01BB, is
    // held here as 0xBB01, and would read as a negative number.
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
using TGetAddrInfoFn = int(WINAPI*)(const char*, const char*, const TAddressInfo*, TAddressInfo**);
using TFreeAddrInfoFn = void(WINAPI*)(TAddressInfo*);
using TGetNameInfoFn = int(WINAPI*)(const void*, int, char*, DWORD, char*, DWORD, int);

/// The library's "exclusive address use" socket option.
constexpr int ExclusiveAddressUse = ~4;
/// The library's "access denied" error.
constexpr DWORD AccessDeniedError = 10013;

// F must be the signature of the entry asked for, since the cast checks nothing. The result is
// null for an empty slot; callers that can do without an entry, or run before the library is known
// to work, test for that.
template <class F>
F Entry(TIdSocketEntry AEntry) {
    return reinterpret_cast<F>(SocketEntryPoints[AEntry]);
}

/// The IPv6 library's entry; null when that library is not in use.
template <class F>
F IPv6Entry(TIPv6Entry AEntry) {
    return reinterpret_cast<F>(IPv6EntryPoints[AEntry]);
}

bool IPv6Loaded() { return IPv6EntryPoints[ieSocket] != nullptr; }

/// Fails the calling thread's socket call with AErrorNumber.
int FailWith(int AErrorNumber) {
    Entry<TSetLastErrorFn>(seWSASetLastError)(AErrorNumber);
    return -1;
}

void LoadIPv6Library() {
    HMODULE Library = ::LoadLibraryA(IPv6LibraryName);
    if (Library == nullptr) return;
    std::array<TIdSocketEntryPoint, ieEntryCount> Entries{};
    for (size_t I = 0; I < Entries.size(); ++I) {
        Entries[I] = reinterpret_cast<TIdSocketEntryPoint>(::GetProcAddress(Library, IPv6EntryNames[I]));
        // A library from before IPv6 (no lookup of both families) is no use to it.
        if (Entries[I] == nullptr) {
            ::FreeLibrary(Library);
            return;
        }
    }
    IPv6EntryPoints = Entries;
    IPv6LibraryHandle = Library;
}

/// IPv6 text (empty: any) to the library's address; false when it does not parse.
bool MakeAddress6(const std::string& AIP, int APort, TAddressIn6& VAddress) {
    TIdIPv6Bytes Bytes{};
    if (!AIP.empty() && !TIdStack::ParseIPv6Address(AIP, Bytes)) return false;
    VAddress = TAddressIn6{};
    VAddress.Family = NativeInet6;
    VAddress.Port = Entry<TShortOrderFn>(seHtons)(static_cast<unsigned short>(APort));
    std::memcpy(VAddress.Address, Bytes.data(), Bytes.size());
    return true;
}

TSocket SocketOf(int ADescriptor) {
    // -1 stays the library's "no socket" value.
    return static_cast<TSocket>(static_cast<uint32_t>(ADescriptor));
}

// Builds the address for bind, connect and sendto. AAddress is stored as it comes and so must be
// in network order already, while APort is in host order and is swapped here.
TAddressIn MakeAddress(int AFamily, uint32_t AAddress, int APort) {
    TAddressIn Address{};
    Address.Family = static_cast<uint16_t>(AFamily);
    // Only the low 16 bits of APort are kept: 65616 would become port 80.
    Address.Port = Entry<TShortOrderFn>(seHtons)(static_cast<unsigned short>(APort));
    Address.Address = AAddress;
    return Address;
}

// Copies exactly the bytes of one IPv4 address, in the order they lie in memory. Copying avoids
// any demand on the alignment of AAddress, which may point into a lookup's answer.
TIdIPv4Bytes BytesOf(const void* AAddress) {
    TIdIPv4Bytes Bytes{};
    std::memcpy(Bytes.data(), AAddress, Bytes.size());
    return Bytes;
}

/// The text and port of an address the library filled in, of either family.
std::string TextOf(TIdStack& AStack, const TAddressStorage& AStorage, int& VPort) {
    if (AStorage.Family == NativeInet6) {
        TAddressIn6 Address;
        std::memcpy(&Address, &AStorage, sizeof(Address));
        TIdIPv6Bytes Bytes{};
        std::memcpy(Bytes.data(), Address.Address, Bytes.size());
        VPort = Entry<TShortOrderFn>(seNtohs)(Address.Port);
        return TIdStack::FormatIPv6Address(Bytes);
    }
    TAddressIn Address;
    std::memcpy(&Address, &AStorage, sizeof(Address));
    VPort = Entry<TShortOrderFn>(seNtohs)(Address.Port);
    return AStack.FormatDottedAddress(BytesOf(&Address.Address));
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
    LoadIPv6Library();
    GLoadCount = 1;
}

void UnloadSocketLibrary() {
    std::scoped_lock Guard(GLoadLock);
    if (GLoadCount == 0) return;
    if (--GLoadCount > 0) return;
    // Entries into a freed library must not be reachable any more.
    SocketEntryPoints.fill(nullptr);
    IPv6EntryPoints.fill(nullptr);
    if (IPv6LibraryHandle != nullptr) ::FreeLibrary(static_cast<HMODULE>(IPv6LibraryHandle));
    IPv6LibraryHandle = nullptr;
    if (SocketLibraryHandle != nullptr) ::FreeLibrary(static_cast<HMODULE>(SocketLibraryHandle));
    SocketLibraryHandle = nullptr;
}

// Copies all it keeps, so AData may go away afterwards, as the constructor's local startup data
// does.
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
    // The IPv6 library is started on its own (version 2.2): a system where it will not
    // start has IPv4 only, as one without it.
    if (IPv6Loaded()) {
        TIdWinsockStartupData IPv6Data{};
        FIPv6Started = IPv6Entry<TStartupFn>(ieStartup)(0x0202, &IPv6Data) == 0;
    }
}

TIdStackWinsock::~TIdStackWinsock() {
    if (const auto Cancel = Entry<TNoArgumentFn>(seWSACancelBlockingCall)) Cancel();
    if (FIPv6Started) IPv6Entry<TNoArgumentFn>(ieCleanup)();
    if (const auto Cleanup = Entry<TNoArgumentFn>(seWSACleanup)) Cleanup();
    UnloadSocketLibrary();
    FStackVersion.reset();
}

void TIdStackWinsock::RefreshLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    FLocalAddressList->Clear();
    for (const std::string& Address : HostNameToAddresses(LocalHostName())) FLocalAddressList->Add(Address);
}

// Performs a fresh lookup on each call, through ListLocalAddresses, and gives the first address in
// the library's order.
std::string TIdStackWinsock::FirstLocalAddress() { return ListLocalAddresses()->Strings(0); }

// The list stays owned by the stack: callers must not delete it, and the next refresh,
// FirstLocalAddress included, replaces its contents.
TStringList* TIdStackWinsock::ListLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    RefreshLocalAddresses();
    return FLocalAddressList.get();
}

// The calls that report an address get room for either family: an IPv6 socket's
// address does not fit the IPv4 one's 16 bytes.

int TIdStackWinsock::AcceptSocket(int ADescriptor, std::string& VIP, int& VPort) {
    TAddressStorage Address{};
    int Length = sizeof(Address);
    const TSocket Result = Entry<TAcceptFn>(seAccept)(SocketOf(ADescriptor), &Address, &Length);
    VIP = TextOf(*this, Address, VPort);
    return static_cast<int>(Result);
}

int TIdStackWinsock::AcceptNonBlocking(int ADescriptor, std::string& VIP, int& VPort) {
    // An accepted socket has the properties of its listening socket, its mode among them.
    return AcceptSocket(ADescriptor, VIP, VPort);
}

int TIdStackWinsock::BindSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) {
    int Result;
    if (AFamily == Id_PF_INET6) {
        TAddressIn6 Address6{};
        if (!IPv6Loaded()) return FailWith(AddressFamilyNotSupported);
        if (!MakeAddress6(AIP, APort, Address6)) return FailWith(InvalidArgument);
        Result = IPv6Entry<TBindFn>(ieBind)(SocketOf(ADescriptor), &Address6, sizeof(Address6));
    } else {
        const TAddressIn Address = MakeAddress(AFamily, AIP.empty() ? 0 : AddressFromText(AIP), APort);
        Result = Entry<TBindFn>(seBind)(SocketOf(ADescriptor), &Address, sizeof(Address));
    }
    // An address another socket holds for its exclusive use is refused as "access
    // denied"; to callers it is an address in use like any other.
    if (Result == -1 && ::GetLastError() == AccessDeniedError) ::SetLastError(Id_WSAEADDRINUSE);
    return Result;
}

int TIdStackWinsock::CloseDescriptor(int ADescriptor) {
    return Entry<TCloseSocketFn>(seCloseSocket)(SocketOf(ADescriptor));
}

int TIdStackWinsock::ConnectSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) {
    if (AFamily == Id_PF_INET6) {
        TAddressIn6 Address6{};
        if (!IPv6Loaded()) return FailWith(AddressFamilyNotSupported);
        // Empty IPv6 text would mean "any": no peer.
        if (AIP.empty()) return FailWith(10049);
        if (!MakeAddress6(AIP, APort, Address6)) return FailWith(InvalidArgument);
        return IPv6Entry<TConnectFn>(ieConnect)(SocketOf(ADescriptor), &Address6, sizeof(Address6));
    }
    const TAddressIn Address = MakeAddress(AFamily, AddressFromText(AIP), APort);
    return Entry<TConnectFn>(seConnect)(SocketOf(ADescriptor), &Address, sizeof(Address));
}

std::string TIdStackWinsock::HostNameToAddress(const std::string& AHostName) {
    const THostEntry* Host = Entry<TGetHostByNameFn>(seGetHostByName)(AHostName.c_str());
    // A name without an IPv4 address may still have IPv6 ones.
    if (Host == nullptr && IPv6Loaded()) return PreferredAddress(HostNameToAddresses(AHostName));
    if (Host == nullptr) CheckSocketResult(-1);
    // An entry without addresses is a name with no data.
    if (Host == nullptr || Host->Addresses == nullptr || Host->Addresses[0] == nullptr) {
        RaiseSocketFailure(11004);
    }
    return FormatDottedAddress(BytesOf(Host->Addresses[0]));
}

std::vector<std::string> TIdStackWinsock::HostNameToAddresses(const std::string& AHostName) {
    std::vector<std::string> Addresses;
    if (!IPv6Loaded()) {
        const THostEntry* Host = Entry<TGetHostByNameFn>(seGetHostByName)(AHostName.c_str());
        if (Host == nullptr) CheckSocketResult(-1);
        for (char** Address = Host->Addresses; Address != nullptr && *Address != nullptr; ++Address)
            Addresses.push_back(FormatDottedAddress(BytesOf(*Address)));
        if (Addresses.empty()) RaiseSocketFailure(11004);
        return Addresses;
    }
    TAddressInfo Hints{};
    Hints.Family = NativeUnspecified;
    Hints.SocketType = Id_SOCK_STREAM;  // one entry per address, not one per socket type
    TAddressInfo* List = nullptr;
    // The lookup's result is the library's error number itself.
    const int Result = IPv6Entry<TGetAddrInfoFn>(ieGetAddrInfo)(AHostName.c_str(), nullptr, &Hints, &List);
    if (Result != 0) RaiseSocketFailure(Result);
    for (const TAddressInfo* Entry = List; Entry != nullptr; Entry = Entry->Next) {
        if ((Entry->Family != Id_PF_INET && Entry->Family != NativeInet6) || Entry->Address == nullptr)
            continue;
        TAddressStorage Storage{};
        std::memcpy(&Storage, Entry->Address, std::min(Entry->AddressLength, sizeof(Storage)));
        int Port = 0;
        Addresses.push_back(TextOf(*this, Storage, Port));
    }
    IPv6Entry<TFreeAddrInfoFn>(ieFreeAddrInfo)(List);
    if (Addresses.empty()) RaiseSocketFailure(11004);
    return Addresses;
}

// The result of the call is ignored: the buffer starts zeroed, so a failure that writes nothing
// gives an empty string. The library is told of 250 bytes, and the last of the 251 is set to zero,
// so the text ends inside the buffer even if the name fills it.
std::string TIdStackWinsock::LocalHostName() {
    char Name[251] = {};
    (void)Entry<TGetHostNameFn>(seGetHostName)(Name, 250);
    Name[250] = '\0';
    return std::string(Name);
}

std::string TIdStackWinsock::AddressToHostName(const std::string& AIP) {
    if (FamilyOfAddress(AIP) == Id_PF_INET6) {
        TAddressIn6 Address6{};
        if (!IPv6Loaded()) RaiseSocketFailure(AddressFamilyNotSupported);
        if (!MakeAddress6(AIP, 0, Address6)) RaiseSocketFailure(InvalidArgument);
        char Name[1025] = {};
        constexpr int NameRequired = 4;  // fail rather than give the address back as text
        const int Result = IPv6Entry<TGetNameInfoFn>(ieGetNameInfo)(&Address6, sizeof(Address6), Name,
                                                                    sizeof(Name), nullptr, 0, NameRequired);
        if (Result != 0) RaiseSocketFailure(Result);
        return std::string(Name);
    }
    const uint32_t Address = static_cast<uint32_t>(Entry<TInetAddrFn>(seInetAddr)(AIP.c_str()));
    const THostEntry* Host = Entry<TGetHostByAddrFn>(seGetHostByAddr)(reinterpret_cast<const char*>(&Address),
                                                                      4, Id_PF_INET);
    if (Host == nullptr) {
        CheckSocketResult(-1);
        RaiseSocketFailure(11004);  // not reached: the check raises for -1
    }
    return Host->Name != nullptr ? std::string(Host->Name) : std::string();
}

// The service table is asked first, for any protocol. Text that names no service is then read as a
// number, so "8080" gives 8080, and text that is neither raises EIdInvalidServiceName.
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

// Gives the main name first and then the aliases, or an empty list when no service is known for
// the port; it does not raise for that.
std::unique_ptr<TStringList> TIdStackWinsock::PortToServiceNames(int APort) {
    auto Names = std::make_unique<TStringList>();
    // The lookup wants the port in network order: 80, or 0x0050, is passed as 0x5000.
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

// Returns the number of bytes received, which may be fewer than ALength, 0 once the peer has
// closed in an orderly way, or -1 on failure.
int TIdStackWinsock::ReceiveBytes(int ADescriptor, void* ABuffer, int ALength, int AFlags) {
    return Entry<TRecvFn>(seRecv)(SocketOf(ADescriptor), static_cast<char*>(ABuffer), ALength, AFlags);
}

int TIdStackWinsock::ReceiveDatagram(int ADescriptor, void* ABuffer, int ALength, int AFlags, std::string& VIP,
                                     int& VPort) {
    TAddressStorage Address{};
    int Length = sizeof(Address);
    const int Result = Entry<TRecvFromFn>(seRecvFrom)(SocketOf(ADescriptor), static_cast<char*>(ABuffer),
                                                      ALength, AFlags, &Address, &Length);
    VIP = TextOf(*this, Address, VPort);
    return Result;
}

// Throws before it writes anything if the list is longer than the set's array. Duplicates are not
// removed.
void FillDescriptorSet(const TIdSocketList& AList, TIdWinsockDescriptorSet& VSet) {
    if (AList.size() > static_cast<size_t>(Id_SelectSetSize)) {
        throw EIdStackSetSizeExceeded("Set Size Exceeded.");
    }
    for (size_t I = 0; I < AList.size(); ++I) VSet.Descriptors[I] = static_cast<uint32_t>(AList[I]);
    VSet.Count = static_cast<uint32_t>(AList.size());
}

// Replaces the list with the set's descriptors. The count is capped at the array's size, so the
// loop stays inside the set whatever the count says.
void ReadDescriptorSet(const TIdWinsockDescriptorSet& ASet, TIdSocketList& VList) {
    VList.clear();
    const uint32_t Count = ASet.Count < static_cast<uint32_t>(Id_SelectSetSize) ? ASet.Count : Id_SelectSetSize;
    VList.reserve(Count);
    for (uint32_t I = 0; I < Count; ++I) VList.push_back(static_cast<int>(ASet.Descriptors[I]));
}

// The lists go in as the descriptors to watch and come back holding just those that are ready, so
// callers must rebuild them before the next call. A null list is passed as an empty set and left
// alone. A list that is too long throws before any waiting starts.
int TIdStackWinsock::SelectSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                                   int ATimeOut) {
    TIdWinsockDescriptorSet Sets[3];
    std::memset(Sets, 0, sizeof Sets);
    TIdSocketList* Lists[3] = {ARead, AWrite, AError};
    for (int I = 0; I < 3; ++I) {
        if (Lists[I] != nullptr) FillDescriptorSet(*Lists[I], Sets[I]);
    }
    // Milliseconds are split into seconds and microseconds: 1500 gives 1 and 500000.
    TTimeValue Limit{ATimeOut / 1000, (ATimeOut % 1000) * 1000};
    // A null limit waits until something is ready, whereas a limit of zero returns at once. The
    // first argument is ignored by this library.
    const int Result = Entry<TSelectFn>(seSelect)(0, &Sets[0], &Sets[1], &Sets[2],
                                                  ATimeOut == WaitForever ? nullptr : &Limit);
    for (int I = 0; I < 3; ++I) {
        if (Lists[I] != nullptr) ReadDescriptorSet(Sets[I], *Lists[I]);
    }
    return Result;
}

// Watches for reading only and, unlike SelectSockets, takes lists longer than the declared set.
// ARead is replaced by the ready descriptors.
int TIdStackWinsock::SelectReadable(TIdSocketList& ARead, int ATimeOut) {
    // The library reads as many descriptors as the set's count says; its size of 64 is
    // only that of the declared set. So a longer set is a count and that many entries.
    std::vector<uint32_t> Set(ARead.size() + 1);
    // The count takes the first element and the descriptors follow it, the layout the cast below
    // relies on: 100 sockets make 101 elements.
    Set[0] = static_cast<uint32_t>(ARead.size());
    for (size_t I = 0; I < ARead.size(); ++I) Set[I + 1] = static_cast<uint32_t>(ARead[I]);
    auto* Read = reinterpret_cast<TIdWinsockDescriptorSet*>(Set.data());
    TTimeValue Limit{ATimeOut / 1000, (ATimeOut % 1000) * 1000};
    const int Result = Entry<TSelectFn>(seSelect)(0, Read, nullptr, nullptr,
                                                  ATimeOut == WaitForever ? nullptr : &Limit);
    // The library has overwritten the count with the number ready. Capping it at the original
    // length keeps the copy inside the vector: with 3 of 100 ready, elements 1 to 3 are copied
    // back.
    const uint32_t Ready = Set[0] < ARead.size() ? Set[0] : static_cast<uint32_t>(ARead.size());
    ARead.assign(Set.begin() + 1, Set.begin() + 1 + Ready);
    return Result;
}

// Returns the number of bytes taken, which on a non-blocking socket can be fewer than ALength, so
// callers must send the rest themselves.
int TIdStackWinsock::SendBytes(int ADescriptor, const void* ABuffer, int ALength, int AFlags) {
    return Entry<TSendFn>(seSend)(SocketOf(ADescriptor), static_cast<const char*>(ABuffer), ALength, AFlags);
}

int TIdStackWinsock::SendDatagram(int ADescriptor, const void* ABuffer, int ALength, int AFlags,
                                  const std::string& AIP, int APort) {
    if (FamilyOfAddress(AIP) == Id_PF_INET6) {
        TAddressIn6 Address6{};
        if (!IPv6Loaded()) return FailWith(AddressFamilyNotSupported);
        if (!MakeAddress6(AIP, APort, Address6)) return FailWith(InvalidArgument);
        return IPv6Entry<TSendToFn>(ieSendTo)(SocketOf(ADescriptor), static_cast<const char*>(ABuffer), ALength,
                                              AFlags, &Address6, sizeof(Address6));
    }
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
    // The 1.1 library does not know the IPv6 level.
    if (ALevel == Id_IPPROTO_IPV6) {
        if (!IPv6Loaded()) return FailWith(Id_WSAENOPROTOOPT);
        return IPv6Entry<TSetSockOptFn>(ieSetSockOpt)(SocketOf(ADescriptor), ALevel, AOption,
                                                      static_cast<const char*>(AValue), AValueLength);
    }
    return Entry<TSetSockOptFn>(seSetSockOpt)(SocketOf(ADescriptor), ALevel, AOption,
                                              static_cast<const char*>(AValue), AValueLength);
}

int TIdStackWinsock::CreateSocket(int AFamily, int AType, int AProtocol) {
    if (AFamily == Id_PF_INET6) {
        if (!IPv6Loaded()) return FailWith(AddressFamilyNotSupported);
        return static_cast<int>(IPv6Entry<TSocketFn>(ieSocket)(NativeInet6, AType, AProtocol));
    }
    return static_cast<int>(Entry<TSocketFn>(seSocket)(AFamily, AType, AProtocol));
}

int TIdStackWinsock::ShutdownSocket(int ADescriptor, int ADirection) {
    return Entry<TShutdownFn>(seShutdown)(SocketOf(ADescriptor), ADirection);
}

int TIdStackWinsock::SetNonBlocking(int ADescriptor) {
    // The library's number for "blocking mode off" (FIONBIO).
    constexpr long NonBlockingIo = static_cast<long>(0x8004667EUL);
    // Any value other than zero turns non-blocking mode on; zero would turn blocking back on.
    unsigned long On = 1;
    return Entry<TIoctlSocketFn>(seIoctlSocket)(SocketOf(ADescriptor), NonBlockingIo, &On);
}

void TIdStackWinsock::SetLastSocketError(int AErrorNumber) {
    Entry<TSetLastErrorFn>(seWSASetLastError)(AErrorNumber);
}

// The error is kept per thread and later calls may replace it, so read it on the thread that
// failed, before making another call.
int TIdStackWinsock::LastSocketError() { return Entry<TNoArgumentFn>(seWSAGetLastError)(); }

void TIdStackWinsock::PeerAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) {
    TAddressStorage Address{};
    int Length = sizeof(Address);
    CheckSocketResult(Entry<TNameOfFn>(seGetPeerName)(SocketOf(ADescriptor), &Address, &Length));
    VFamily = Address.Family;
    VIP = TextOf(*this, Address, VPort);
}

void TIdStackWinsock::LocalAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) {
    TAddressStorage Address{};
    int Length = sizeof(Address);
    CheckSocketResult(Entry<TNameOfFn>(seGetSockName)(SocketOf(ADescriptor), &Address, &Length));
    VFamily = Address.Family;
    VIP = TextOf(*this, Address, VPort);
}

// Hands the file to the library to send in one call and returns its size. A missing entry, a file
// that cannot be opened and a failed transmission all give 0, as does an empty file, so 0 alone
// does not tell them apart.
uint32_t TransmitWholeFile(int ADescriptor, const std::string& AFileName) {
    const auto Transmit = Entry<TTransmitFileFn>(seTransmitFile);
    if (Transmit == nullptr) return 0;
    const HANDLE File = ::CreateFileA(AFileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (File == INVALID_HANDLE_VALUE) return 0;
    uint32_t Result = 0;
    try {
        // The two zeros ask for the whole file and the default block size. Without an overlapped
        // structure, sending starts at the file's current position, here its beginning.
        if (Transmit(SocketOf(ADescriptor), File, 0, 0, nullptr, nullptr, 0)) {
            Result = static_cast<uint32_t>(::GetFileSize(File, nullptr));
        }
    } catch (...) {
        ::CloseHandle(File);
        // Passed on only after the handle has been closed, so neither way out of the block leaks
        // it.
        throw;
    }
    ::CloseHandle(File);
    return Result;
}
