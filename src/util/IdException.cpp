/*
 * Passes messages on to Exception by way of EIdException; the reply and socket variants also store
 * the number they were raised with.
 */
#include "util/IdException.h"

EIdException::EIdException(std::string AMessage) : Exception(std::move(AMessage)) {}

EIdException::~EIdException() = default;

EIdProtocolReplyError::EIdProtocolReplyError(int32_t AReplyNumber, std::string AMessage)
    : EIdException(std::move(AMessage)), FReplyNumber(AReplyNumber) {}

EIdSocketError::EIdSocketError(int32_t AErrorNumber, std::string AMessage)
    : EIdException(std::move(AMessage)), FErrorNumber(AErrorNumber) {}
