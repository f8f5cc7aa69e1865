#pragma once

#include <exception>
#include <string>

/// Root of every exception the system raises. Carries one message text;
/// what() returns the same bytes so standard handlers show it too.
/// Copyable; safe to hand between threads (the main-thread hand-over does).
class Exception : public std::exception {
public:
    explicit Exception(std::string AMessage = std::string());
    ~Exception() override;

    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

/// A text that does not convert to a number, or an assignment between
/// unrelated persistent types.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

/// A misuse of a platform class that the caller could have avoided
/// (an index out of range, waiting for a thread on itself, ...).
class EPlatformError : public Exception {
public:
    using Exception::Exception;
};

/// List index out of range ("List index out of bounds (%d)").
class EListError : public EPlatformError {
public:
    using EPlatformError::EPlatformError;
};

/// Thread misuse (waiting on itself, starting twice).
class EThread : public EPlatformError {
public:
    using EPlatformError::EPlatformError;
};
