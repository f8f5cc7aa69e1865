// Elapsed.h - how long a step of a test took.
#pragma once

#include <chrono>

using TClock = std::chrono::steady_clock;

/// Milliseconds from AStart until now.
inline long long MsSince(TClock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}
