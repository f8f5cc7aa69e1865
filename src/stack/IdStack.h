#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/StringList.h"
#include "util/IdException.h"

/// The wait time that means "no time limit"; every other wait time is in milliseconds.
constexpr int WaitForever = -2;

/// Address families IPv4 and IPv6, in the numbering callers use (the binding translates
/// them to the native ones).
constexpr int Id_PF_INET = 2;
constexpr int Id_PF_INET6 = 23;
/// Socket type "stream" (TCP) and "datagram" (UDP), as callers pass them.
constexpr int Id_SOCK_STREAM = 1;
constexpr int Id_SOCK_DGRAM = 2;
/// The socket-level option level and the options the system sets, in the
/// numbering callers use (the binding translates them to the native ones).
constexpr int Id_SOL_SOCKET = 0xFFFF;
constexpr int Id_SO_REUSEADDR = 4;
/// How long one blocked send may wait: a 32-bit count of milliseconds, 0 for no limit.
constexpr int Id_SO_SNDTIMEO = 0x1005;
constexpr int Id_IPPROTO_TCP = 6;
constexpr int Id_TCP_NODELAY = 1;
/// An IPv6 socket that takes IPv6 only (IPv4 has sockets of its own here).
constexpr int Id_IPPROTO_IPV6 = 41;
constexpr int Id_IPV6_V6ONLY = 27;
/// Shutdown directions.
constexpr int Id_SD_Recv = 0;
constexpr int Id_SD_Send = 1;
constexpr int Id_SD_Both = 2;
/// Receive flag: look at what has arrived without taking it.
constexpr int Id_MSG_PEEK = 2;
/// The most descriptors one list of SelectSockets may hold.
constexpr int Id_SelectSetSize = 64;

/// Socket error numbers the rest of the system tests for.
constexpr int Id_WSAEWOULDBLOCK = 10035;
constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEADDRINUSE = 10048;
constexpr int Id_WSAEADDRNOTAVAIL = 10049;
constexpr int Id_WSAECONNABORTED = 10053;
constexpr int Id_WSAECONNRESET = 10054;
constexpr int Id_WSAESHUTDOWN = 10058;
constexpr int Id_WSAETIMEDOUT = 10060;
constexpr int Id_WSAECONNREFUSED = 10061;
/// Further error numbers: those an accept may report for the one connection it takes.
constexpr int Id_WSAEACCES = 10013;
constexpr int Id_WSAEMFILE = 10024;
constexpr int Id_WSAENOPROTOOPT = 10042;
constexpr int Id_WSAEOPNOTSUPP = 10045;
constexpr int Id_WSAENETDOWN = 10050;
constexpr int Id_WSAENETUNREACH = 10051;
constexpr int Id_WSAENOBUFS = 10055;
constexpr int Id_WSAENOTCONN = 10057;
constexpr int Id_WSAEHOSTDOWN = 10064;
constexpr int Id_WSAEHOSTUNREACH = 10065;

/// A list of socket descriptors, as SelectSockets takes and returns them.
using TIdSocketList = std::vector<int>;
/// Four address bytes in network order (most significant part first).
using TIdIPv4Bytes = std::array<uint8_t, 4>;
/// Sixteen IPv6 address bytes in network order.
using TIdIPv6Bytes = std::array<uint8_t, 16>;

/// Root of the stack's own failures; never raised itself.
class EIdStackError : public EIdException {
public:
    using EIdException::EIdException;
};
/// "Set Size Exceeded.": a SelectSockets list holds more than 64 descriptors.
class EIdStackSetSizeExceeded : public EIdStackError {
public:
    using EIdStackError::EIdStackError;
};
/// "Winsock Initialization Error.": the socket library refused to start.
class EIdStackInitializationFailed : public EIdStackError {
public:
    using EIdStackError::EIdStackError;
};
/// "%s could not be loaded.": the socket library could not be loaded by name.
class EIdStackCanNotLoadWinsock : public EIdException {
public:
    using EIdException::EIdException;
};

/// What the loaded socket library says about itself. Filled once by the
/// binding when the stack is constructed; read-only afterwards.
class TIdStackVersion {
public:
    virtual ~TIdStackVersion() = default;
    TIdStackVersion(const TIdStackVersion&) = delete;
    TIdStackVersion& operator=(const TIdStackVersion&) = delete;

    uint32_t MaxDatagramBytes() const noexcept { return FMaxDatagramBytes; }
    uint32_t SocketLimit() const noexcept { return FSocketLimit; }
    /// Major number in the low byte, minor in the high byte.
    uint16_t HighVersion() const noexcept { return FHighVersion; }
    uint16_t ActiveVersion() const noexcept { return FActiveVersion; }
    const std::string& StackDescription() const noexcept { return FStackDescription; }
    const std::string& SystemState() const noexcept { return FSystemState; }
    const std::string& StackName() const noexcept { return FStackName; }

protected:
    /// Only bindings construct one, from whatever their library reports.
    TIdStackVersion() = default;

    uint32_t FMaxDatagramBytes = 0;
    uint32_t FSocketLimit = 0;
    uint16_t FHighVersion = 0;
    uint16_t FActiveVersion = 0;
    std::string FStackDescription;
    std::string FSystemState;
    std::string FStackName;
};

/// The one way into the operating system's sockets.
///
/// Socket calls return -1 on failure; the failure's number (a number of the
/// fixed table that SocketErrorText knows, whatever the platform) is then read
/// with LastSocketError on the same thread. Descriptors are 32-bit integers, -1
/// meaning none; addresses are text, dotted for IPv4 and in the standard form for IPv6
/// ("2001:db8::1", no brackets); ports are host-order integers.
///
/// Thread safe: every operation may be called from any thread at once, except
/// the three local-address operations, which share LocalAddressList and are
/// meant for one thread at a time.
class TIdStack {
public:
    virtual ~TIdStack();
    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;

    // The virtual operations, in their fixed order.

    /// Refills LocalAddressList with the local host's addresses of both families, in
    /// the order of HostNameToAddresses; raises EIdSocketError when the lookup fails.
    virtual void RefreshLocalAddresses() = 0;
    /// The first entry of ListLocalAddresses (EListError when there is none).
    virtual std::string FirstLocalAddress() = 0;
    /// Refreshes and returns LocalAddressList (still owned by the stack).
    virtual TStringList* ListLocalAddresses() = 0;
    /// Accepts one pending connection; VIP and VPort receive the peer's address.
    virtual int AcceptSocket(int ADescriptor, std::string& VIP, int& VPort) = 0;
    /// An empty AIP binds to every local address of AFamily; port 0 lets the system
    /// choose. A non-empty AIP must be an address of AFamily (dotted text: parsing
    /// errors propagate; IPv6 text that does not parse fails with 10022).
    virtual int BindSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) = 0;
    virtual int CloseDescriptor(int ADescriptor) = 0;
    /// AIP must be an address of AFamily; it is not looked up.
    virtual int ConnectSocket(int ADescriptor, int AFamily, const std::string& AIP, int APort) = 0;
    /// The name's first IPv4 address, or its first IPv6 address when it has none (the
    /// softphone and most peers of a desktop bridge listen on IPv4, where a connect to
    /// the name's IPv6 address first would be refused); raises EIdSocketError when it
    /// cannot be resolved.
    virtual std::string HostNameToAddress(const std::string& AHostName) = 0;
    /// The local host's name (at most 250 characters).
    virtual std::string LocalHostName() = 0;
    /// Reverse lookup; raises EIdSocketError when it fails.
    virtual std::string AddressToHostName(const std::string& AIP) = 0;
    /// Port of a named service, or the text as a number; raises
    /// EIdInvalidServiceName "%s is not a valid service." when it is neither.
    virtual int ServiceToPort(const std::string& AService) = 0;
    /// Official name and aliases of the service on a port (empty when none).
    virtual std::unique_ptr<TStringList> PortToServiceNames(int APort) = 0;
    virtual uint16_t HostToNetShort(uint16_t AValue) = 0;
    virtual int ListenSocket(int ADescriptor, int ABacklog) = 0;
    virtual uint16_t NetToHostShort(uint16_t AValue) = 0;
    virtual uint32_t HostToNetLong(uint32_t AValue) = 0;
    virtual uint32_t NetToHostLong(uint32_t AValue) = 0;
    /// Count received, 0 when the peer closed its side in order, -1 on failure.
    virtual int ReceiveBytes(int ADescriptor, void* ABuffer, int ALength, int AFlags) = 0;
    virtual int ReceiveDatagram(int ADescriptor, void* ABuffer, int ALength, int AFlags, std::string& VIP,
                                int& VPort) = 0;
    /// Waits until a descriptor of a present list is ready or ATimeOut
    /// milliseconds pass (WaitForever: no limit). Each present list keeps only
    /// its ready descriptors. Returns the number ready, 0 on time-out, -1 on
    /// failure (not raised). A list of more than 64 descriptors raises
    /// EIdStackSetSizeExceeded "Set Size Exceeded." before anything waits.
    virtual int SelectSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError,
                              int ATimeOut) = 0;
    /// Never raises a signal when the peer has gone: the failure is returned.
    virtual int SendBytes(int ADescriptor, const void* ABuffer, int ALength, int AFlags) = 0;
    virtual int SendDatagram(int ADescriptor, const void* ABuffer, int ALength, int AFlags,
                             const std::string& AIP, int APort) = 0;
    /// ALevel and AOption in the numbering of the Id_ constants above.
    virtual int SetSocketOption(int ADescriptor, int ALevel, int AOption, const void* AValue,
                                int AValueLength) = 0;
    virtual int CreateSocket(int AFamily, int AType, int AProtocol) = 0;
    /// ADirection: 0 receiving, 1 sending, 2 both.
    virtual int ShutdownSocket(int ADescriptor, int ADirection) = 0;
    /// "Socket Error # %d\r\n%s" with the number's fixed description (empty
    /// for numbers outside the table).
    virtual std::string SocketErrorText(int AErrorNumber);
    /// The error of the last failed socket call made on the calling thread.
    virtual int LastSocketError() = 0;
    /// Raise EIdSocketError for LastSocketError on failure.
    virtual void PeerAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) = 0;
    virtual void LocalAddressOf(int ADescriptor, int& VFamily, std::string& VIP, int& VPort) = 0;
    /// From now on calls on the socket that would wait fail with 10035 at once (the
    /// socket handles wait themselves, so that another thread can end the wait).
    virtual int SetNonBlocking(int ADescriptor) = 0;
    /// Sets the number LastSocketError reports on the calling thread.
    virtual void SetLastSocketError(int AErrorNumber) = 0;
    /// Each byte in decimal, joined by ".".
    virtual std::string FormatDottedAddress(const TIdIPv4Bytes& AAddress);
    /// Four parts converted by the standard conversion, low 8 bits each, no
    /// range check; extra parts are ignored; a bad part raises EConvertError.
    virtual TIdIPv4Bytes ParseDottedAddress(const std::string& AIP);
    /// SelectSockets for reading alone and without its bound of 64 descriptors, for a
    /// server that watches many quiet connections at once.
    virtual int SelectReadable(TIdSocketList& ARead, int ATimeOut) = 0;
    /// AcceptSocket on a listening socket that SetNonBlocking made non-blocking: fails with
    /// 10035 at once when no client waits, and the socket it gives is non-blocking as well
    /// (where an accepted socket takes its mode from the listening one, at no extra call).
    virtual int AcceptNonBlocking(int ADescriptor, std::string& VIP, int& VPort) = 0;
    /// Every address of the name, both families, in the order the system gives them;
    /// raises EIdSocketError when it cannot be resolved.
    virtual std::vector<std::string> HostNameToAddresses(const std::string& AHostName) = 0;

    // Helpers built on the operations above.

    /// "127.0.0.1" for localhost in any case, a dotted quad unchanged, an IPv6 address
    /// (in brackets or not) in its standard form, else HostNameToAddress.
    std::string LookupHostAddress(const std::string& AHost);
    /// Four dot-separated numbers from 0 to 255 (standard conversion per part).
    static bool IsDottedQuad(const std::string& AText);
    /// Whether the text is an IPv6 address (hexadecimal groups, "::" once, optionally a
    /// dotted quad at the end; no brackets, no zone).
    static bool IsIPv6Address(const std::string& AText);
    /// A dotted quad, or an IPv6 address in brackets or not: text LookupHostAddress gives
    /// back without a lookup (localhost aside).
    static bool IsIPAddress(const std::string& AText);
    /// The address's sixteen bytes; false when the text is no IPv6 address.
    static bool ParseIPv6Address(const std::string& AText, TIdIPv6Bytes& VAddress);
    /// The standard text form: lower case, no leading zeros, the longest run of two or
    /// more zero groups as "::" (the first of equal runs), an IPv4-mapped address as
    /// "::ffff:" and its dotted quad.
    static std::string FormatIPv6Address(const TIdIPv6Bytes& AAddress);
    /// Id_PF_INET6 for IPv6 text (it holds a colon), else Id_PF_INET.
    static int FamilyOfAddress(const std::string& AIP);
    /// "127.0.0.1:8080", "[::1]:8080": an address with the port that follows it.
    static std::string AddressWithPort(const std::string& AIP, int APort);
    /// What counts as one client for per-address bounds: an IPv4 address itself; for
    /// IPv6 the /64 prefix ("2001:db8:1:2::/64"), since one host is given a whole /64
    /// and could otherwise spread over its 2^64 addresses; an IPv4-mapped IPv6 address
    /// as its IPv4 address. Any other text is its own key.
    static std::string ClientAddressKey(const std::string& AIP);
    /// ParseDottedAddress as one 32-bit value in network order (memory order).
    uint32_t AddressFromText(const std::string& AIP);
    /// CreateSocket (IPv4 unless asked otherwise); -1 raises EIdInvalidSocket "Cannot
    /// allocate socket.".
    int NewSocket(int AType, int AProtocol, int AFamily = Id_PF_INET);
    /// False for any result but -1; for -1, true when LastSocketError is in
    /// AIgnored, else raises EIdSocketError.
    bool CheckSocketResult(int AResult, std::initializer_list<int> AIgnored = {});
    /// Raises EIdSocketError with the number and its text.
    [[noreturn]] void RaiseSocketFailure(int AErrorNumber);

    /// The loaded library's description (owned by the stack).
    const TIdStackVersion* StackVersion() const noexcept { return FStackVersion.get(); }
    /// Null until ListLocalAddresses is first called.
    TStringList* LocalAddressList() const noexcept { return FLocalAddressList.get(); }

protected:
    TIdStack();

    /// HostNameToAddress's pick among a name's addresses: the first IPv4 one, else the
    /// first; empty for an empty list.
    static std::string PreferredAddress(const std::vector<std::string>& AAddresses);

    /// Set by the binding's constructor.
    std::unique_ptr<TIdStackVersion> FStackVersion;
    /// Created on the first ListLocalAddresses; one thread at a time.
    std::unique_ptr<TStringList> FLocalAddressList;
};

/// The one stack of the process, or null. Written only by the component count
/// (IdComponent) under its lock; readers are components, which keep it alive.
extern TIdStack* TheStack;

/// Constructs the binding for this platform. Used only when TheStack is null.
std::unique_ptr<TIdStack> CreatePlatformStack();

/// Sends a whole named file over a connected socket by itself; returns the
/// bytes sent, 0 on any failure.
using TIdFastFileSender = uint32_t (*)(int ADescriptor, const std::string& AFileName);
/// Installed once before any connection exists, or left null (files are then
/// copied through the connection). Never changed afterwards.
extern TIdFastFileSender FastFileSender;
