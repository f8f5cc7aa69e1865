#pragma once

#include <mutex>
#include <unordered_set>

#include "stack/IdStack.h"

/// The stack over the POSIX (BSD) socket interface.
///
/// Keeps the results callers of the stack rely on whatever the platform: -1
/// for failure with the error numbers of the stack's fixed table (native
/// error codes are translated), name-lookup failures numbered 11001 (host not
/// found), 11002 (try again), 11003 (no recovery) and 11004 (no data), the
/// last error kept per thread, at most 64 descriptors per select list, and no
/// signal when writing to a connection the peer has closed; a receive after this
/// side shut its receiving direction down fails with 10058.
/// Sockets it creates or accepts are not inherited by child processes.
class TIdStackPosix : public TIdStack {
public:
    TIdStackPosix();
    ~TIdStackPosix() override;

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

    /// The socket error number a native errno value stands for (unknown
    /// values are passed through unchanged).
    static int ErrorNumberFromErrno(int AErrno);
    /// The socket error number of a failed name lookup (getaddrinfo result).
    static int ErrorNumberFromLookup(int ALookupResult);

private:
    /// The native socket address for AIP (empty: any) and APort in AFamily, into a
    /// buffer of a socket address storage's size; false when IPv6 text does not parse.
    bool MakeSocketAddress(int AFamily, const std::string& AIP, int APort, void* VAddress, unsigned& VLength);
    /// Whether this side shut ADescriptor's receiving direction down.
    bool ReceiveWasShut(int ADescriptor);
    /// Drops the record of a closed (or new) descriptor number.
    void ForgetShutdown(int ADescriptor);

    /// The system reports a receive after this side's own receive shutdown as an orderly
    /// close (0 bytes); callers are promised the failure Windows Sockets gives (10058),
    /// so the shutdowns are remembered until the descriptor is closed.
    std::mutex FShutLock;
    std::unordered_set<int> FReceiveShut;  // guarded by FShutLock

    /// accept4 with AFlags, restarted after a signal.
    int AcceptWith(int ADescriptor, int AFlags, std::string& VIP, int& VPort);

    /// SelectSockets without its bound on the lists' length.
    int PollSockets(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError, int ATimeOut);
};
