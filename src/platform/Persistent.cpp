/*
 * Provides the fallback ends of assignment between objects. The base Assign passes the request to
 * the source's AssignTo, whose base version makes the target raise the error naming both classes.
 */
#include "platform/Persistent.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "platform/Exception.h"

TPersistent::~TPersistent() = default;

void TPersistent::Assign(const TPersistent& Source) { Source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& Dest) const { Dest.AssignError(this); }

std::string TPersistent::ClassName() const {
    const char* raw = typeid(*this).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, so std::free must release it; if it fails, the
    // raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(raw);
}

void TPersistent::AssignError(const TPersistent* Source) const {
    std::string sourceName = Source ? Source->ClassName() : std::string("nil");
    throw EConvertError("Cannot assign a " + sourceName + " to a " + ClassName());
}
