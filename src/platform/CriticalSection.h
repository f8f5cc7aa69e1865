#pragma once

#include <mutex>

/// A re-enterable lock: the owning thread may enter it again; each Enter needs
/// one Leave. Meets the standard Lockable requirements, so std::scoped_lock
/// works on it too. Prefer TCriticalSectionGuard over Enter/Leave pairs.
class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    bool TryEnter() { return FMutex.try_lock(); }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex FMutex;
};

/// Holds a TCriticalSection for its lifetime.
class [[nodiscard]] TCriticalSectionGuard {
public:
    explicit TCriticalSectionGuard(TCriticalSection& ALock) : FLock(ALock) { FLock.Enter(); }
    ~TCriticalSectionGuard() { FLock.Leave(); }
    TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
    TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

private:
    TCriticalSection& FLock;
};
