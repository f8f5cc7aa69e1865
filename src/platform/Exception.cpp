#include "platform/Exception.h"

Exception::Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}

// Out of line so the class has one home for its vtable and type information.
Exception::~Exception() = default;
