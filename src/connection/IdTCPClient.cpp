// IdTCPClient.cpp - the outgoing TCP connection, direct or through a SOCKS 4, 4A or 5 proxy.
#include "connection/IdTCPClient.h"

#include <cstring>
#include <string>

#include "connection/IdIntercept.h"
#include "stack/IdStack.h"

namespace {

constexpr int32_t SockStream = 1;
constexpr int32_t AfInet = 2;
constexpr int32_t IpProtoTcp = 6;
constexpr int32_t TcpNoDelay = 1;
constexpr size_t MaxFieldLength = 255;

void AppendPort(std::string& ARequest, int32_t APort) {
    const uint16_t port = TheStack->HostToNetShort(static_cast<uint16_t>(APort));
    ARequest.append(reinterpret_cast<const char*>(&port), 2);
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
        SocketHandle()->OpenSocket(SockStream, 0);
    }

    const TSocksVersion version = FSocksInfo->Version();
    const bool viaProxy = version == svSocks4 || version == svSocks4A || version == svSocks5;
    try {
        TIdSocketHandle* handle = SocketHandle();
        // With no local address asked for, the connect picks one as a bind to every
        // address and port 0 would: the bind would only cost two calls per open.
        if (!FBoundIP.empty()) {
            handle->SetIP(FBoundIP);
            handle->BindLocal();
        }

        const std::string hopHost = viaProxy ? FSocksInfo->Host() : FHost;
        const int32_t hopPort = viaProxy ? FSocksInfo->Port() : FPort;
        if (!TheStack->IsDottedQuad(hopHost)) {
            ReportStatus(lsLookingUpHost, hopHost);
        }
        handle->SetPeerAddress(TheStack->LookupHostAddress(hopHost), hopPort);

        if (!FUseNagle) {
            const int32_t on = 1;
            handle->SetOption(IpProtoTcp, TcpNoDelay, &on, sizeof(on));
        }
        ReportStatus(lsOpening, handle->PeerAddress());
        TheStack->CheckSocketResult(handle->ConnectToPeer(AfInet));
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
    if (version == svSocks4 || version == svSocks4A) {
        NegotiateSocks4();
    } else if (version == svSocks5) {
        NegotiateSocks5();
    }
    ReportStatus(lsOpen, SocketHandle()->PeerAddress());
    NotifyConnected();
}

std::string TIdTCPClient::OpenAndReadAll() {
    OpenConnection();
    std::string result;
    try {
        result = ReadAll();
    } catch (...) {
        DropConnection();
        throw;
    }
    DropConnection();
    return result;
}

void TIdTCPClient::NegotiateSocks4() {
    const bool is4A = FSocksInfo->Version() == svSocks4A;
    // The user id travels zero-terminated and is cut to 255 bytes.
    const std::string userID = FSocksInfo->UserID().substr(0, MaxFieldLength);
    RequireNoZeroByte(userID, "The SOCKS user id");
    if (is4A) {
        RequireLengthField(FHost, "The host name");
        RequireNoZeroByte(FHost, "The host name");
    }

    std::string request;
    request.push_back('\x04');
    request.push_back('\x01');
    AppendPort(request, FPort);
    // svSocks4 resolves the target here (silently); 4A leaves it to the proxy.
    const std::string address = is4A ? std::string("0.0.0.1") : TheStack->LookupHostAddress(FHost);
    const uint32_t addr = TheStack->AddressFromText(address);
    request.append(reinterpret_cast<const char*>(&addr), 4);
    request += userID;
    request.push_back('\0');
    if (is4A) {
        request += FHost;
        request.push_back('\0');
    }
    WriteBlock(request.data(), static_cast<int32_t>(request.size()));

    unsigned char reply[8];
    ReadExactly(reply, 8);
    switch (reply[1]) {
    case 90:
        return;
    case 91:
        throw EIdSocksRequestFailed("Request rejected or failed.");
    case 92:
        throw EIdSocksRequestServerFailed("Request rejected because SOCKS server cannot connect.");
    case 93:
        throw EIdSocksRequestIdentFailed(
            "Request rejected because the client program and identd report different user-ids.");
    default:
        throw EIdSocksUnknownError("Unknown socks error.");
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
    const bool withPassword = FSocksInfo->Authentication() == saUsernamePassword;
    if (withPassword) {
        RequireLengthField(FSocksInfo->UserID(), "The SOCKS user name");
        RequireLengthField(FSocksInfo->Password(), "The SOCKS password");
    }
    RequireLengthField(FHost, "The host name");

    const unsigned char method = withPassword ? 2 : 0;
    const unsigned char greeting[3] = {5, 1, method};
    WriteBlock(greeting, 3);
    unsigned char answer[2];
    ReadProxyAnswer(*this, answer, 2);
    if (answer[1] != method || answer[1] == 255) {
        throw EIdSocksAuthMethodError("Invalid socks authentication method.");
    }

    if (withPassword) {
        const std::string& user = FSocksInfo->UserID();
        const std::string& password = FSocksInfo->Password();
        std::string auth;
        auth.push_back('\x01');
        auth.push_back(static_cast<char>(user.size()));
        auth += user;
        auth.push_back(static_cast<char>(password.size()));
        auth += password;
        WriteBlock(auth.data(), static_cast<int32_t>(auth.size()));
        ReadProxyAnswer(*this, answer, 2);
        if (answer[1] != 0) {
            throw EIdSocksAuthError("Authentication error to socks server.");
        }
    }

    // The target always goes as a name; the proxy resolves it.
    std::string request("\x05\x01\x00\x03", 4);
    request.push_back(static_cast<char>(FHost.size()));
    request += FHost;
    AppendPort(request, FPort);
    WriteBlock(request.data(), static_cast<int32_t>(request.size()));

    unsigned char head[5];
    ReadProxyAnswer(*this, head, 5);
    switch (head[1]) {
    case 0:
        break;
    case 1:
        throw EIdSocksServerGeneralError("General SOCKS server failure.");
    case 2:
        throw EIdSocksServerPermissionError("Connection not allowed by ruleset.");
    case 3:
        throw EIdSocksServerNetUnreachableError("Network unreachable.");
    case 4:
        throw EIdSocksServerHostUnreachableError("Host unreachable.");
    case 5:
        throw EIdSocksServerConnectionRefusedError("Connection refused.");
    case 6:
        throw EIdSocksServerTTLExpiredError("TTL expired.");
    case 7:
        throw EIdSocksServerCommandError("Command not supported.");
    case 8:
        throw EIdSocksServerAddressError("Address type not supported.");
    default:
        throw EIdSocksUnknownError("Unknown socks error.");
    }

    // What is left of the bound address and port; nothing of it may stay queued.
    int32_t rest;
    switch (head[3]) {
    case 1:
        rest = 5;
        break;
    case 3:
        rest = head[4] + 2;
        break;
    case 4:
        rest = 17;
        break;
    default:
        rest = 2;
        break;
    }
    unsigned char tail[257];
    ReadProxyAnswer(*this, tail, rest);
}
