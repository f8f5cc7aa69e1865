// IdSocks.h - proxy settings of a TCP client and the proxy failure family.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Persistent.h"
#include "util/IdException.h"

/// Which proxy protocol a client speaks, if any.
enum TSocksVersion : uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };

/// How a client authenticates to a version 5 proxy.
enum TSocksAuthentication : uint8_t { saNoAuthentication = 0, saUsernamePassword = 1 };

/// Root of the proxy failures.
class EIdSocksError : public EIdException {
public:
    using EIdException::EIdException;
};

#define QV_SOCKS_ERROR(Name)                \
    class Name : public EIdSocksError {     \
    public:                                 \
        using EIdSocksError::EIdSocksError; \
    }

/// "Request rejected or failed."
QV_SOCKS_ERROR(EIdSocksRequestFailed);
/// "Request rejected because SOCKS server cannot connect."
QV_SOCKS_ERROR(EIdSocksRequestServerFailed);
/// "Request rejected because the client program and identd report different user-ids."
QV_SOCKS_ERROR(EIdSocksRequestIdentFailed);
/// "Unknown socks error."
QV_SOCKS_ERROR(EIdSocksUnknownError);
/// "Socks server did not respond."
QV_SOCKS_ERROR(EIdSocksServerRespondError);
/// "Invalid socks authentication method."
QV_SOCKS_ERROR(EIdSocksAuthMethodError);
/// "Authentication error to socks server."
QV_SOCKS_ERROR(EIdSocksAuthError);
/// "General SOCKS server failure."
QV_SOCKS_ERROR(EIdSocksServerGeneralError);
/// "Connection not allowed by ruleset."
QV_SOCKS_ERROR(EIdSocksServerPermissionError);
/// "Network unreachable."
QV_SOCKS_ERROR(EIdSocksServerNetUnreachableError);
/// "Host unreachable."
QV_SOCKS_ERROR(EIdSocksServerHostUnreachableError);
/// "Connection refused."
QV_SOCKS_ERROR(EIdSocksServerConnectionRefusedError);
/// "TTL expired."
QV_SOCKS_ERROR(EIdSocksServerTTLExpiredError);
/// "Command not supported."
QV_SOCKS_ERROR(EIdSocksServerCommandError);
/// "Address type not supported."
QV_SOCKS_ERROR(EIdSocksServerAddressError);
/// A user id, password or host name that the request cannot carry (too long for its
/// length field, or holding a byte the request uses as a terminator). Raised before
/// anything is sent to the proxy.
QV_SOCKS_ERROR(EIdSocksInvalidField);

#undef QV_SOCKS_ERROR

/// The proxy settings a TCP client owns. Plain data; copied with Assign.
class TSocksInfo : public TPersistent {
public:
    TSocksInfo() = default;

    /// Copies the six fields from another TSocksInfo; any other source goes to the
    /// platform's default copy, which raises "Cannot assign a %s to a %s".
    void Assign(const TPersistent& Source) override;

    TSocksAuthentication Authentication() const { return FAuthentication; }
    void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue) { FPort = AValue; }
    const std::string& UserID() const { return FUserID; }
    void SetUserID(const std::string& AValue) { FUserID = AValue; }
    TSocksVersion Version() const { return FVersion; }
    void SetVersion(TSocksVersion AValue) { FVersion = AValue; }

private:
    TSocksAuthentication FAuthentication = saNoAuthentication;
    std::string FHost;
    std::string FPassword;
    int32_t FPort = 0;
    std::string FUserID;
    TSocksVersion FVersion = svNoSocks;
};
