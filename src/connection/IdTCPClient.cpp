// IdTCPClient.cpp - the outgoing TCP connection, direct or through a SOCKS 4, 4A or 5 proxy.
#include "connection/IdTCPClient.h"

#include <cstring>
#include <string>

#include "connection/IdIntercept.h"
#include "stack/IdStack.h"

namespace {

constexpr size_t MaxFieldLength = 255;

void AppendPort(std::string& ARequest, int32_t APort) {
    const uint16_t PortNet = TheStack->HostToNetShort(static_cast<uint16_t>(APort));
    ARequest.append(reinterpret_cast<const char*>(&PortNet), 2);
}

/// A field that the request carries behind a one-byte length must fit in 255 bytes;
/// cutting it would reach a different user, password or host.
void RequireLengthField(const std::string& AValue, const char* AWhat) {
    if (AValue.size() > MaxFieldLength) {
        throw EIdSocksInvalidField(std::string(AWhat) +
                                   " is longer than 255 bytes and cannot be sent to the SOCKS server.");
    }
}

/// A field that the request ends with a zero byte must not hold one: the proxy would take
/// what follows it for the next field or for data to the target.
void RequireNoZeroByte(const std::string& AValue, const char* AWhat) {
    if (AValue.find('\0') != std::string::npos) {
        throw EIdSocksInvalidField(std::string(AWhat) +
                                   " contains a zero byte and cannot be sent to the SOCKS server.");
    }
}

}  // namespace

TIdTCPClient::TIdTCPClient(TComponent* AOwner)
    : TIdTCPConnection(AOwner), FSocksInfo(std::make_unique<TSocksInfo>()) {
    FUseNagle = true;
}

TIdTCPClient::~TIdTCPClient() = default;

void TIdTCPClient::SetSocksInfo(const TSocksInfo* AValue) {
    if (AValue != nullptr) {
        FSocksInfo->Assign(*AValue);
    }
}

void TIdTCPClient::NotifyConnected() {
    if (OnConnected) {
        OnConnected(this);
    }
}

void TIdTCPClient::OpenConnection() {
    {
        std::scoped_lock OpenGuard(FOpenLock);
        // A socket already closed by a teardown still running elsewhere counts as open.
        if (SocketHandle()->SocketOpen() || TearingDownElsewhere()) {
            throw EIdAlreadyConnected("Already connected.");
        }
        ClearConnectionState();
        SocketHandle()->OpenSocket(Id_SOCK_STREAM, 0);
    }

    const TSocksVersion Version = FSocksInfo->Version();
    const bool ViaProxy = Version == svSocks4 || Version == svSocks4A || Version == svSocks5;
    try {
        TIdSocketHandle* Handle = SocketHandle();
        const std::string HopHost = ViaProxy ? FSocksInfo->Host() : FHost;
        const int32_t HopPort = ViaProxy ? FSocksInfo->Port() : FPort;
        if (!TIdStack::IsIPAddress(HopHost)) {
            ReportStatus(lsLookingUpHost, HopHost);
        }
        const std::string HopAddress = TheStack->LookupHostAddress(HopHost);
        // The socket claimed above is an IPv4 one; the peer's family is known only now,
        // so the bind to a local address comes after the lookup.
        const int Family = TIdStack::FamilyOfAddress(HopAddress);
        Handle->SwitchFamily(Family);
        Handle->SetPeerAddress(HopAddress, HopPort);

        // With no local address asked for, the connect picks one as a bind to every
        // address and port 0 would: the bind would only cost two calls per open.
        if (!FBoundIP.empty()) {
            Handle->SetIP(FBoundIP);
            Handle->BindLocal();
        }

        if (!FUseNagle) {
            const int32_t NoDelay = 1;
            Handle->SetOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &NoDelay, sizeof(NoDelay));
        }
        ReportStatus(lsOpening, Handle->PeerAddress());
        TheStack->CheckSocketResult(Handle->ConnectToPeer(Family));
    } catch (...) {
        // Whatever failed (a bind address that does not parse raises a conversion error,
        // a status handler may raise anything), a half-opened socket must not stay behind:
        // the client would refuse every later open as already connected.
        try {
            DropConnection();
        } catch (...) {
            // The open already failed; its own exception is the one the caller must see.
        }
        throw;
    }

    if (InterceptEnabled() && Intercept() != nullptr) {
        Intercept()->AttachSocket(SocketHandle());
    }
    if (Version == svSocks4 || Version == svSocks4A) {
        NegotiateSocks4();
    } else if (Version == svSocks5) {
        NegotiateSocks5();
    }
    ReportStatus(lsOpen, SocketHandle()->PeerAddress());
    NotifyConnected();
}

std::string TIdTCPClient::OpenAndReadAll() {
    OpenConnection();
    std::string Result;
    try {
        Result = ReadAll();
    } catch (...) {
        DropConnection();
        throw;
    }
    DropConnection();
    return Result;
}

void TIdTCPClient::NegotiateSocks4() {
    const bool Is4A = FSocksInfo->Version() == svSocks4A;
    // The user id travels zero-terminated and is cut to 255 bytes.
    const std::string UserID = FSocksInfo->UserID().substr(0, MaxFieldLength);
    RequireNoZeroByte(UserID, "The SOCKS user id");
    if (Is4A) {
        RequireLengthField(FHost, "The host name");
        RequireNoZeroByte(FHost, "The host name");
    }

    std::string Request;
    Request.push_back('\x04');
    Request.push_back('\x01');
    AppendPort(Request, FPort);
    // svSocks4 resolves the target here (silently); 4A leaves it to the proxy.
    const std::string Address = Is4A ? std::string("0.0.0.1") : TheStack->LookupHostAddress(FHost);
    const uint32_t AddressBytes = TheStack->AddressFromText(Address);
    Request.append(reinterpret_cast<const char*>(&AddressBytes), 4);
    Request += UserID;
    Request.push_back('\0');
    if (Is4A) {
        Request += FHost;
        Request.push_back('\0');
    }
    WriteBlock(Request.data(), static_cast<int32_t>(Request.size()));

    unsigned char Reply[8];
    ReadExactly(Reply, 8);
    switch (Reply[1]) {
        case 90: return;
        case 91: throw EIdSocksRequestFailed("Request rejected or failed.");
        case 92: throw EIdSocksRequestServerFailed("Request rejected because SOCKS server cannot connect.");
        case 93:
            throw EIdSocksRequestIdentFailed(
                "Request rejected because the client program and identd report different user-ids.");
        default: throw EIdSocksUnknownError("Unknown socks error.");
    }
}

namespace {

/// Reads a proxy answer; any failure of the family while reading means the proxy did not
/// answer as it should.
void ReadProxyAnswer(TIdTCPConnection& AConnection, void* ADest, int32_t ACount) {
    try {
        AConnection.ReadExactly(ADest, ACount);
    } catch (const EIdException&) {
        throw EIdSocksServerRespondError("Socks server did not respond.");
    }
}

}  // namespace

void TIdTCPClient::NegotiateSocks5() {
    const bool WithPassword = FSocksInfo->Authentication() == saUsernamePassword;
    if (WithPassword) {
        RequireLengthField(FSocksInfo->UserID(), "The SOCKS user name");
        RequireLengthField(FSocksInfo->Password(), "The SOCKS password");
    }
    RequireLengthField(FHost, "The host name");

    const unsigned char Method = WithPassword ? 2 : 0;
    const unsigned char Greeting[3] = {5, 1, Method};
    WriteBlock(Greeting, 3);
    unsigned char Answer[2];
    ReadProxyAnswer(*this, Answer, 2);
    if (Answer[1] != Method || Answer[1] == 255) {
        throw EIdSocksAuthMethodError("Invalid socks authentication method.");
    }

    if (WithPassword) {
        const std::string& User = FSocksInfo->UserID();
        const std::string& Password = FSocksInfo->Password();
        std::string Auth;
        Auth.push_back('\x01');
        Auth.push_back(static_cast<char>(User.size()));
        Auth += User;
        Auth.push_back(static_cast<char>(Password.size()));
        Auth += Password;
        WriteBlock(Auth.data(), static_cast<int32_t>(Auth.size()));
        ReadProxyAnswer(*this, Answer, 2);
        if (Answer[1] != 0) {
            throw EIdSocksAuthError("Authentication error to socks server.");
        }
    }

    // The target always goes as a name; the proxy resolves it.
    std::string Request("\x05\x01\x00\x03", 4);
    Request.push_back(static_cast<char>(FHost.size()));
    Request += FHost;
    AppendPort(Request, FPort);
    WriteBlock(Request.data(), static_cast<int32_t>(Request.size()));

    unsigned char Head[5];
    ReadProxyAnswer(*this, Head, 5);
    switch (Head[1]) {
        case 0: break;
        case 1: throw EIdSocksServerGeneralError("General SOCKS server failure.");
        case 2: throw EIdSocksServerPermissionError("Connection not allowed by ruleset.");
        case 3: throw EIdSocksServerNetUnreachableError("Network unreachable.");
        case 4: throw EIdSocksServerHostUnreachableError("Host unreachable.");
        case 5: throw EIdSocksServerConnectionRefusedError("Connection refused.");
        case 6: throw EIdSocksServerTTLExpiredError("TTL expired.");
        case 7: throw EIdSocksServerCommandError("Command not supported.");
        case 8: throw EIdSocksServerAddressError("Address type not supported.");
        default: throw EIdSocksUnknownError("Unknown socks error.");
    }

    // What is left of the bound address and port; nothing of it may stay queued.
    int32_t Rest;
    switch (Head[3]) {
        case 1: Rest = 5; break;
        case 3: Rest = Head[4] + 2; break;
        case 4: Rest = 17; break;
        default: Rest = 2; break;
    }
    unsigned char Tail[257];
    ReadProxyAnswer(*this, Tail, Rest);
}
