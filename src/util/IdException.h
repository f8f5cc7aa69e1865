#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"

/// Root of the network subsystems' exception family.
class EIdException : public Exception {
public:
    explicit EIdException(std::string AMessage = std::string());
    ~EIdException() override;
};

class EIdAlreadyConnected : public EIdException {
public:
    using EIdException::EIdException;
};

/// Reports a normal condition (a peer closing, say) in the form of an
/// exception; never raised itself.
class EIdSilentException : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdInvalidServiceName : public EIdException {
public:
    using EIdException::EIdException;
};

/// A protocol reply that signals failure; carries the reply number.
class EIdProtocolReplyError : public EIdException {
public:
    EIdProtocolReplyError(int32_t AReplyNumber, std::string AMessage);
    static EIdProtocolReplyError CreateWithCode(int32_t AReplyNumber, std::string AMessage) {
        return EIdProtocolReplyError(AReplyNumber, std::move(AMessage));
    }
    int32_t ReplyNumber() const noexcept { return FReplyNumber; }

private:
    int32_t FReplyNumber;
};

class EIdInvalidSocket : public EIdException {
public:
    using EIdException::EIdException;
};

/// A failed socket call; carries the socket error number.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int32_t AErrorNumber, std::string AMessage);
    static EIdSocketError CreateWithCode(int32_t AErrorNumber, std::string AMessage) {
        return EIdSocketError(AErrorNumber, std::move(AMessage));
    }
    int32_t ErrorNumber() const noexcept { return FErrorNumber; }

private:
    int32_t FErrorNumber;
};

class EIdConnClosedGracefully : public EIdSilentException {
public:
    using EIdSilentException::EIdSilentException;
};

class EIdClosedSocket : public EIdException {
public:
    using EIdException::EIdException;
};
