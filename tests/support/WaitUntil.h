// WaitUntil.h - waiting in a test for what another thread brings about.
#pragma once

#include <chrono>
#include <thread>

/// Looks at APred every millisecond until it holds (true) or ALimit has passed (false).
/// The default limit is generous: only a thread that hangs gets near it.
template <class Pred>
bool WaitUntil(Pred APred, std::chrono::milliseconds ALimit = std::chrono::milliseconds(10000)) {
    const auto Deadline = std::chrono::steady_clock::now() + ALimit;
    while (!APred()) {
        if (std::chrono::steady_clock::now() > Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
