// TelnetTestSupport.h - helpers shared by the Telnet client tests.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "connection/IdIntercept.h"
#include "platform/MainThread.h"

inline std::string Bytes(std::initializer_list<int> AValues) {
    std::string S;
    for (int V : AValues) S += static_cast<char>(V);
    return S;
}

/// Runs the main thread's hand-over queue until APredicate holds or the time
/// is up. Tests run on the main thread, so this is what delivers the client's
/// data to OnDataAvailable.
inline bool PumpUntil(const std::function<bool()>& APredicate,
                      std::chrono::milliseconds ATimeout = std::chrono::seconds(5)) {
    const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() > Deadline) return false;
        CheckSynchronize(10);
    }
    return true;
}

/// Records every byte the connection sends, answers and application text
/// alike, in the order they left.
class TSentRecorder : public TIdConnectionIntercept {
public:
    explicit TSentRecorder(TComponent* AOwner) : TIdConnectionIntercept(AOwner) {}
    void NoteSent(const void* AData, int32_t ACount) override {
        std::scoped_lock Guard(FLock);
        FSent.append(static_cast<const char*>(AData), static_cast<size_t>(ACount));
    }
    std::string Sent() const {
        std::scoped_lock Guard(FLock);
        return FSent;
    }
    void Clear() {
        std::scoped_lock Guard(FLock);
        FSent.clear();
    }

private:
    mutable std::mutex FLock;  // guards FSent
    std::string FSent;
};
