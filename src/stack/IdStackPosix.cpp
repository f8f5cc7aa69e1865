#include "stack/IdStackPosix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/SysUtils.h"

namespace {

// Every failed call on this thread leaves its number here for LastSocketError.
thread_local int GLastError = 0;

int Fail(int AErrorNumber) {
    GLastError = AErrorNumber;
    return -1;
}

int FailFromErrno() { return Fail(TIdStackPosix::ErrorNumberFromErrno(errno)); }

class TIdStackVersionPosix : public TIdStackVersion {
public:
    TIdStackVersionPosix() {
        FMaxDatagramBytes = 65507;  // largest UDP payload over IPv4
        rlimit Limit{};
        FSocketLimit = getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<uint32_t>(Limit.rlim_cur)
                           : 0xFFFFFFFFu;
        FHighVersion = 0x0101;
        FActiveVersion = 0x0101;
        utsname Name{};
        FStackDescription = uname(&Name) == 0
                                ? std::string("BSD sockets on ") + Name.sysname + " " + Name.release
                                : std::string("BSD sockets");
        FSystemState = "Running";
        FStackName = "POSIX stack";
    }
};

int NativeFamily(int AFamily) {
    if (AFamily == Id_PF_INET6) return AF_INET6;
    if (AFamily == Id_PF_INET) return AF_INET;
    return AFamily;
}

int CallersFamily(int ANativeFamily) { return ANativeFamily == AF_INET6 ? Id_PF_INET6 : ANativeFamily; }

/// A socket address of either family, with the length the system is to be given.
struct TSocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    sockaddr* Address() { return reinterpret_cast<sockaddr*>(&Storage); }
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

TSocketAddress MakeIPv4Address(int AFamily, uint32_t AAddress, int APort) {
    TSocketAddress Result;
    auto& Address = reinterpret_cast<sockaddr_in&>(Result.Storage);
    Address.sin_family = static_cast<sa_family_t>(NativeFamily(AFamily));
    Address.sin_port = htons(static_cast<uint16_t>(APort));
    Address.sin_addr.s_addr = AAddress;
    Result.Length = sizeof(sockaddr_in);
    return Result;
}

/// IPv6 text to a socket address; false when it does not parse.
bool MakeIPv6Address(const std::string& AIP, int APort, TSocketAddress& VResult) {
    TIdIPv6Bytes Bytes{};
    if (!AIP.empty() && !TIdStack::ParseIPv6Address(AIP, Bytes)) return false;
    VResult = TSocketAddress();
    auto& Address = reinterpret_cast<sockaddr_in6&>(VResult.Storage);
    Address.sin6_family = AF_INET6;
    Address.sin6_port = htons(static_cast<uint16_t>(APort));
    std::memcpy(Address.sin6_addr.s6_addr, Bytes.data(), Bytes.size());
    VResult.Length = sizeof(sockaddr_in6);
    return true;
}

TIdIPv4Bytes BytesOf(const in_addr& AAddress) {
    TIdIPv4Bytes Bytes{};
    std::memcpy(Bytes.data(), &AAddress.s_addr, Bytes.size());
    return Bytes;
}

/// The text of a socket address the system filled in, and its port.
std::string TextOf(TIdStack& AStack, const sockaddr_storage& AStorage, int& VPort) {
    if (AStorage.ss_family == AF_INET6) {
        const auto& Address = reinterpret_cast<const sockaddr_in6&>(AStorage);
        TIdIPv6Bytes Bytes{};
        std::memcpy(Bytes.data(), Address.sin6_addr.s6_addr, Bytes.size());
        VPort = ntohs(Address.sin6_port);
        return TIdStack::FormatIPv6Address(Bytes);
    }
    const auto& Address = reinterpret_cast<const sockaddr_in&>(AStorage);
    VPort = ntohs(Address.sin_port);
    return AStack.FormatDottedAddress(BytesOf(Address.sin_addr));
}

/// Every address of a name, both families, in the system's order, or the lookup's
/// failure number.
int LookUp(TIdStack& AStack, const std::string& AHostName, std::vector<std::string>& VAddresses) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* List = nullptr;
    const int Result = getaddrinfo(AHostName.c_str(), nullptr, &Hints, &List);
    if (Result != 0) return TIdStackPosix::ErrorNumberFromLookup(Result);
    for (addrinfo* Entry = List; Entry != nullptr; Entry = Entry->ai_next) {
        if ((Entry->ai_family != AF_INET && Entry->ai_family != AF_INET6) || Entry->ai_addr == nullptr)
            continue;
        sockaddr_storage Storage{};
        std::memcpy(&Storage, Entry->ai_addr, std::min<size_t>(Entry->ai_addrlen, sizeof(Storage)));
        int Port = 0;
        VAddresses.push_back(TextOf(AStack, Storage, Port));
    }
    freeaddrinfo(List);
    return VAddresses.empty() ? 11004 : 0;
}

/// The service entry of a name or a port (network order), filled into the
/// caller's buffer; null when there is none.
servent* FindService(const char* AName, int APortNet, servent& VEntry, std::vector<char>& VBuffer) {
    VBuffer.resize(4096);
    for (;;) {
        servent* Found = nullptr;
        const int Result = AName != nullptr ? getservbyname_r(AName, nullptr, &VEntry, VBuffer.data(),
                                                              VBuffer.size(), &Found)
                                            : getservbyport_r(APortNet, nullptr, &VEntry, VBuffer.data(),
                                                              VBuffer.size(), &Found);
        if (Result == ERANGE && VBuffer.size() < (1u << 20)) {
            VBuffer.resize(VBuffer.size() * 2);
            continue;
        }
        return Result == 0 ? Found : nullptr;
    }
}

/// Native level and option for the numbering callers use; false when unknown.
bool NativeOption(int ALevel, int AOption, int& VLevel, int& VOption) {
    struct TMap {
        int Level, Option, NativeLevel, NativeOption;
    };
    static constexpr TMap Map[] = {
        {Id_SOL_SOCKET, 0x0004, SOL_SOCKET, SO_REUSEADDR},
        {Id_SOL_SOCKET, 0x0008, SOL_SOCKET, SO_KEEPALIVE},
        {Id_SOL_SOCKET, 0x0010, SOL_SOCKET, SO_DONTROUTE},
        {Id_SOL_SOCKET, 0x0020, SOL_SOCKET, SO_BROADCAST},
        {Id_SOL_SOCKET, 0x0100, SOL_SOCKET, SO_OOBINLINE},
        {Id_SOL_SOCKET, 0x1001, SOL_SOCKET, SO_SNDBUF},
        {Id_SOL_SOCKET, 0x1002, SOL_SOCKET, SO_RCVBUF},
        {Id_SOL_SOCKET, Id_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO},
        {Id_IPPROTO_TCP, Id_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
        {Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY},
        {0, 7, IPPROTO_IP, IP_TTL},
        {0, 8, IPPROTO_IP, IP_TOS},
    };
    for (const auto& Entry : Map) {
        if (Entry.Level == ALevel && Entry.Option == AOption) {
            VLevel = Entry.NativeLevel;
            VOption = Entry.NativeOption;
            return true;
        }
    }
    return false;
}

using TClock = std::chrono::steady_clock;

/// Whether a poll entry's hang-up may stand for a socket that was never connected
/// rather than a connection that ended. Both report a hang-up; only the ended one has
/// its receive side shut, so it reads as readable (and a peek gives 0, not "not
/// connected").
bool HangUpWithoutConnection(const pollfd& AEntry) {
    if ((AEntry.revents & POLLHUP) == 0 || (AEntry.revents & (POLLIN | POLLERR)) != 0) return false;
    if ((AEntry.events & POLLIN) != 0) return true;
    char Byte;
    return recv(AEntry.fd, &Byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && errno == ENOTCONN;
}

}  // namespace

TIdStackPosix::TIdStackPosix() { FStackVersion = std::make_unique<TIdStackVersionPosix>(); }

TIdStackPosix::~TIdStackPosix() = default;

int TIdStackPosix::ErrorNumberFromErrno(int AErrno) {
    switch (AErrno) {
        case EINTR: return 10004;
        case EACCES: return 10013;
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
        case ENFILE: return 10024;
        case EAGAIN: return 10035;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK: return 10035;
#endif
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        // A closed descriptor is "not a socket" to callers, as it always was.
        case EBADF: return 10038;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case ENOBUFS: return 10055;
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        // Writing after either side shut the connection down.
        case EPIPE: return 10058;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        case ENOTEMPTY: return 10066;
        default: return AErrno;
    }
}

int TIdStackPosix::ErrorNumberFromLookup(int ALookupResult) {
    switch (ALookupResult) {
        case 0: return 0;
        case EAI_NONAME: return 11001;
        case EAI_AGAIN: return 11002;
        case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
        case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return 11004;
#endif
        case EAI_MEMORY: return 10055;
        case EAI_SYSTEM: return ErrorNumberFromErrno(errno);
        default: return 11003;
    }
}

void TIdStackPosix::RefreshLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    FLocalAddressList->Clear();
    for (const std::string& Address : HostNameToAddresses(LocalHostName())) FLocalAddressList->Add(Address);
}

std::string TIdStackPosix::FirstLocalAddress() { return ListLocalAddresses()->Strings(0); }

TStringList* TIdStackPosix::ListLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<TStringList>();
    RefreshLocalAddresses();
    return FLocalAddressList.get();
}

int TIdStackPosix::AcceptSocket(int ADescriptor, std::string& VIP, int& VPort) {
    return AcceptWith(ADescriptor, SOCK_CLOEXEC, VIP, VPort);
}

int TIdStackPosix::AcceptNonBlocking(int ADescriptor, std::string& VIP, int& VPort) {
    // Accepted sockets here do not take the listening socket's mode, but the accept can
    // set it in the same call.
    return AcceptWith(ADescriptor, SOCK_CLOEXEC | SOCK_NONBLOCK, VIP, VPort);
}

int TIdStackPosix::AcceptWith(int ADescriptor, int AFlags, std::string& VIP, int& VPort) {
    sockaddr_storage Address{};
    int Result;
    do {
        socklen_t Length = sizeof(Address);
        Result = accept4(ADescriptor, reinterpret_cast<sockaddr*>(&Address), &Length, AFlags);
    } while (Result == -1 && errno == EINTR);
    if (Result == -1) return FailFromErrno();
    // The number may have been closed outside the stack since it was last shut down.
    ForgetShutdown(Result);
    VIP = TextOf(*this, Address, VPort);
    return Result;
}

bool TIdStackPosix::MakeSocketAddress(int AFamily, const std::string& AIP, int APort, void* VAddress,
                                      unsigned& VLength) {
    TSocketAddress Address;
    if (AFamily == Id_PF_INET6) {
        if (!MakeIPv6Address(AIP, APort, Address)) return false;
    } else {
        Address = MakeIPv4Address(AFamily, AIP.empty() ? htonl(INADDR_ANY) : AddressFromText(AIP), APort);
    }
    std::memcpy(VAddress, &Address.Storage, sizeof(Address.Storage));
    VLength = Address.Length;
    return true;
}

int TIdStackPosix::BindSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) {
    TSocketAddress Address;
    unsigned Length = 0;
    if (!MakeSocketAddress(AFamily, AIP, APort, &Address.Storage, Length)) return Fail(10022);
    if (bind(ADescriptor, Address.Address(), Length) == -1) return FailFromErrno();
    return 0;
}

int TIdStackPosix::CloseDescriptor(int ADescriptor) {
    // No retry on EINTR: the descriptor is gone either way on this platform,
    // and closing again could hit a descriptor another thread just opened.
    ForgetShutdown(ADescriptor);
    if (close(ADescriptor) == -1 && errno != EINTR) return FailFromErrno();
    return 0;
}

int TIdStackPosix::ConnectSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) {
    // Where IPv4 raises for empty text, the empty IPv6 text would mean "any" and reach
    // this machine: it is no peer.
    if (AFamily == Id_PF_INET6 && AIP.empty()) return Fail(10049);
    TSocketAddress Address;
    unsigned Length = 0;
    if (!MakeSocketAddress(AFamily, AIP, APort, &Address.Storage, Length)) return Fail(10022);
    if (connect(ADescriptor, Address.Address(), Length) == 0) return 0;
    if (errno != EINTR) return FailFromErrno();
    // An interrupted connect goes on by itself: wait for its outcome rather
    // than starting it again (which would fail with "already in progress").
    pollfd Entry{ADescriptor, POLLOUT, 0};
    int Ready;
    do {
        Ready = poll(&Entry, 1, -1);
    } while (Ready == -1 && errno == EINTR);
    if (Ready == -1) return FailFromErrno();
    int Error = 0;
    socklen_t ErrorLength = sizeof(Error);
    if (getsockopt(ADescriptor, SOL_SOCKET, SO_ERROR, &Error, &ErrorLength) == -1) return FailFromErrno();
    if (Error != 0) return Fail(ErrorNumberFromErrno(Error));
    return 0;
}

std::string TIdStackPosix::HostNameToAddress(const std::string& AHostName) {
    return PreferredAddress(HostNameToAddresses(AHostName));
}

std::vector<std::string> TIdStackPosix::HostNameToAddresses(const std::string& AHostName) {
    std::vector<std::string> Addresses;
    const int Result = LookUp(*this, AHostName, Addresses);
    if (Result != 0) {
        Fail(Result);
        CheckSocketResult(-1);
    }
    return Addresses;
}

std::string TIdStackPosix::LocalHostName() {
    char Name[251] = {};
    // A failure leaves the name empty; callers see that as an unknown host.
    if (gethostname(Name, 250) != 0) return std::string();
    Name[250] = '\0';
    return std::string(Name);
}

std::string TIdStackPosix::AddressToHostName(const std::string& AIP) {
    TSocketAddress Address = MakeIPv4Address(Id_PF_INET, inet_addr(AIP.c_str()), 0);
    if (TIdStack::FamilyOfAddress(AIP) == Id_PF_INET6 && !MakeIPv6Address(AIP, 0, Address)) {
        Fail(10022);
        CheckSocketResult(-1);
    }
    char Host[NI_MAXHOST] = {};
    const int Result = getnameinfo(Address.Address(), Address.Length, Host, sizeof(Host), nullptr, 0,
                                   NI_NAMEREQD);
    if (Result != 0) {
        Fail(ErrorNumberFromLookup(Result));
        CheckSocketResult(-1);
    }
    return std::string(Host);
}

int TIdStackPosix::ServiceToPort(const std::string& AService) {
    servent Entry{};
    std::vector<char> Buffer;
    if (const servent* Found = FindService(AService.c_str(), 0, Entry, Buffer)) {
        return ntohs(static_cast<uint16_t>(Found->s_port));
    }
    try {
        return StrToInt(AService);
    } catch (const EConvertError&) {
        throw EIdInvalidServiceName(Format("%s is not a valid service.", AService));
    }
}

std::unique_ptr<TStringList> TIdStackPosix::PortToServiceNames(int APort) {
    auto Names = std::make_unique<TStringList>();
    servent Entry{};
    std::vector<char> Buffer;
    if (const servent* Found = FindService(nullptr, htons(static_cast<uint16_t>(APort)), Entry, Buffer)) {
        Names->Add(Found->s_name);
        for (char** Alias = Found->s_aliases; Alias != nullptr && *Alias != nullptr; ++Alias) {
            Names->Add(*Alias);
        }
    }
    return Names;
}

uint16_t TIdStackPosix::HostToNetShort(uint16_t AValue) { return htons(AValue); }

int TIdStackPosix::ListenSocket(int ADescriptor, int ABacklog) {
    if (listen(ADescriptor, ABacklog) == -1) return FailFromErrno();
    return 0;
}

uint16_t TIdStackPosix::NetToHostShort(uint16_t AValue) { return ntohs(AValue); }

uint32_t TIdStackPosix::HostToNetLong(uint32_t AValue) { return htonl(AValue); }

uint32_t TIdStackPosix::NetToHostLong(uint32_t AValue) { return ntohl(AValue); }

int TIdStackPosix::ReceiveBytes(int ADescriptor, void* ABuffer, int ALength, int AFlags) {
    if (ALength < 0) return Fail(10022);
    ssize_t Result;
    do {
        Result = recv(ADescriptor, ABuffer, static_cast<size_t>(ALength), AFlags);
    } while (Result == -1 && errno == EINTR);
    if (Result == -1) return FailFromErrno();
    if (Result == 0 && ReceiveWasShut(ADescriptor)) return Fail(Id_WSAESHUTDOWN);
    return static_cast<int>(Result);
}

int TIdStackPosix::ReceiveDatagram(int ADescriptor, void* ABuffer, int ALength, int AFlags, std::string& VIP,
                                   int& VPort) {
    if (ALength < 0) return Fail(10022);
    sockaddr_storage Address{};
    ssize_t Result;
    do {
        socklen_t Length = sizeof(Address);
        Result = recvfrom(ADescriptor, ABuffer, static_cast<size_t>(ALength), AFlags,
                          reinterpret_cast<sockaddr*>(&Address), &Length);
    } while (Result == -1 && errno == EINTR);
    if (Result == -1) return FailFromErrno();
    VIP = TextOf(*this, Address, VPort);
    return static_cast<int>(Result);
}

int TIdStackPosix::SelectSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                                 int ATimeOut) {
    for (const TIdSocketList* List : {ARead, AWrite, AError}) {
        if (List != nullptr && List->size() > static_cast<size_t>(Id_SelectSetSize)) {
            throw EIdStackSetSizeExceeded("Set Size Exceeded.");
        }
    }
    return PollSockets(ARead, AWrite, AError, ATimeOut);
}

int TIdStackPosix::SelectReadable(TIdSocketList& ARead, int ATimeOut) {
    return PollSockets(&ARead, nullptr, nullptr, ATimeOut);
}

int TIdStackPosix::PollSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                               int ATimeOut) {
    TIdSocketList* Lists[3] = {ARead, AWrite, AError};
    // Built on poll: descriptor numbers above the fixed set limit of the
    // classic select are normal on a busy server.
    static constexpr short Asked[3] = {POLLIN, POLLOUT, POLLPRI};
    static constexpr short Counts[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};
    std::vector<pollfd> Entries;
    for (int Kind = 0; Kind < 3; ++Kind) {
        if (Lists[Kind] == nullptr) continue;
        for (int Descriptor : *Lists[Kind]) {
            // A descriptor that is no socket fails the whole call, as select does.
            if (Descriptor < 0) return Fail(10038);
            Entries.push_back(pollfd{Descriptor, Asked[Kind], 0});
        }
    }
    // Nothing to wait on is an invalid request, not a sleep.
    if (Entries.empty()) return Fail(10022);
    if (ATimeOut < 0 && ATimeOut != WaitForever) return Fail(10022);
    // poll ignores an entry with a negative descriptor; the caller's lists keep the numbers.
    std::vector<int> Descriptors;
    Descriptors.reserve(Entries.size());
    for (const pollfd& Entry : Entries) Descriptors.push_back(Entry.fd);

    const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeOut < 0 ? 0 : ATimeOut);
    int Ready = 0;
    for (;;) {
        int Wait = -1;
        if (ATimeOut != WaitForever) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            Wait = Left > 0 ? static_cast<int>(Left) : 0;
        }
        const int Result = poll(Entries.data(), Entries.size(), Wait);
        if (Result == -1) {
            if (errno == EINTR) continue;
            return FailFromErrno();
        }
        if (Result == 0) break;
        Ready = 0;
        size_t Index = 0;
        for (int Kind = 0; Kind < 3; ++Kind) {
            if (Lists[Kind] == nullptr) continue;
            for (size_t i = 0; i < Lists[Kind]->size(); ++i, ++Index) {
                const short Events = Entries[Index].revents;
                if ((Events & POLLNVAL) != 0) return Fail(10038);
                if (HangUpWithoutConnection(Entries[Index]) && !ReceiveWasShut(Entries[Index].fd)) {
                    // A socket never connected: Windows Sockets counts it ready for
                    // nothing and waits the time out over it; here it would end every
                    // poll at once, so it leaves the set. One this side shut down (a
                    // listening socket then looks the same) is ready: the shutdown is
                    // how a wait on it is ended.
                    Entries[Index].fd = -1;
                    Entries[Index].revents = 0;
                } else if ((Events & Counts[Kind]) != 0) {
                    ++Ready;
                }
            }
        }
        if (Ready > 0) break;
    }

    size_t Index = 0;
    for (int Kind = 0; Kind < 3; ++Kind) {
        if (Lists[Kind] == nullptr) continue;
        TIdSocketList Kept;
        for (size_t i = 0; i < Lists[Kind]->size(); ++i, ++Index) {
            if ((Entries[Index].revents & Counts[Kind]) != 0) Kept.push_back(Descriptors[Index]);
        }
        *Lists[Kind] = std::move(Kept);
    }
    return Ready;
}

int TIdStackPosix::SendBytes(int ADescriptor, const void* ABuffer, int ALength, int AFlags) {
    if (ALength < 0) return Fail(10022);
    ssize_t Result;
    do {
        Result = send(ADescriptor, ABuffer, static_cast<size_t>(ALength), AFlags | MSG_NOSIGNAL);
    } while (Result == -1 && errno == EINTR);
    if (Result == -1) return FailFromErrno();
    return static_cast<int>(Result);
}

int TIdStackPosix::SendDatagram(int ADescriptor, const void* ABuffer, int ALength, int AFlags,
                                const std::string& AIP, int APort) {
    if (ALength < 0) return Fail(10022);
    TSocketAddress Address;
    unsigned Length = 0;
    if (!MakeSocketAddress(FamilyOfAddress(AIP), AIP, APort, &Address.Storage, Length)) return Fail(10022);
    ssize_t Result;
    do {
        Result = sendto(ADescriptor, ABuffer, static_cast<size_t>(ALength), AFlags | MSG_NOSIGNAL,
                        Address.Address(), Length);
    } while (Result == -1 && errno == EINTR);
    if (Result == -1) return FailFromErrno();
    return static_cast<int>(Result);
}

int TIdStackPosix::SetSocketOption(int ADescriptor, int ALevel, int AOption, const void* AValue,
                                   int AValueLength) {
    int Level = 0;
    int Option = 0;
    if (!NativeOption(ALevel, AOption, Level, Option)) return Fail(10042);
    if (AValueLength < 0) return Fail(10014);
    timeval Interval{};
    if (Option == SO_SNDTIMEO && Level == SOL_SOCKET) {
        // Callers give milliseconds as a 32-bit count; the system wants an interval.
        if (AValueLength != sizeof(int32_t)) return Fail(10014);
        int32_t Ms = 0;
        std::memcpy(&Ms, AValue, sizeof(Ms));
        if (Ms < 0) return Fail(10022);
        Interval.tv_sec = Ms / 1000;
        Interval.tv_usec = static_cast<suseconds_t>(Ms % 1000) * 1000;
        AValue = &Interval;
        AValueLength = sizeof(Interval);
    }
    if (setsockopt(ADescriptor, Level, Option, AValue, static_cast<socklen_t>(AValueLength)) == -1) {
        return FailFromErrno();
    }
    return 0;
}

int TIdStackPosix::CreateSocket(int AFamily, int AType, int AProtocol) {
    // Descriptors must not leak into programs this process starts.
    const int Result = socket(NativeFamily(AFamily), AType | SOCK_CLOEXEC, AProtocol);
    if (Result == -1) return FailFromErrno();
    ForgetShutdown(Result);
    return Result;
}

int TIdStackPosix::ShutdownSocket(int ADescriptor, int ADirection) {
    // Remembered before the shutdown: a receive it wakes on another thread must
    // already find it.
    const bool ShutsReceive = ADirection == Id_SD_Recv || ADirection == Id_SD_Both;
    if (ShutsReceive) {
        std::scoped_lock Guard(FShutLock);
        FReceiveShut.insert(ADescriptor);
    }
    if (shutdown(ADescriptor, ADirection) == 0) return 0;
    // A socket that is not connected (any more) fails but is shut all the same; only a
    // number that is no socket keeps no record.
    const int Error = errno;
    if (ShutsReceive && (Error == EBADF || Error == ENOTSOCK)) ForgetShutdown(ADescriptor);
    return Fail(ErrorNumberFromErrno(Error));
}

void TIdStackPosix::ForgetShutdown(int ADescriptor) {
    std::scoped_lock Guard(FShutLock);
    FReceiveShut.erase(ADescriptor);
}

bool TIdStackPosix::ReceiveWasShut(int ADescriptor) {
    std::scoped_lock Guard(FShutLock);
    return FReceiveShut.count(ADescriptor) != 0;
}

int TIdStackPosix::LastSocketError() { return GLastError; }

void TIdStackPosix::PeerAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) {
    sockaddr_storage Address{};
    socklen_t Length = sizeof(Address);
    int Result = getpeername(ADescriptor, reinterpret_cast<sockaddr*>(&Address), &Length);
    if (Result == -1) Result = FailFromErrno();
    CheckSocketResult(Result);
    VFamily = CallersFamily(Address.ss_family);
    VIP = TextOf(*this, Address, VPort);
}

void TIdStackPosix::LocalAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) {
    sockaddr_storage Address{};
    socklen_t Length = sizeof(Address);
    int Result = getsockname(ADescriptor, reinterpret_cast<sockaddr*>(&Address), &Length);
    if (Result == -1) Result = FailFromErrno();
    CheckSocketResult(Result);
    VFamily = CallersFamily(Address.ss_family);
    VIP = TextOf(*this, Address, VPort);
}

int TIdStackPosix::SetNonBlocking(int ADescriptor) {
    // One call where reading and writing the flags takes two: every session and every
    // accepted connection without its listener's mode goes through here.
    int On = 1;
    if (ioctl(ADescriptor, FIONBIO, &On) == -1) return FailFromErrno();
    return 0;
}

void TIdStackPosix::SetLastSocketError(int AErrorNumber) { GLastError = AErrorNumber; }
