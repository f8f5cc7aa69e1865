// FuzzCheck.h - the one way a fuzz target reports a broken promise of the code it runs.
#pragma once

#include <cstdio>
#include <cstdlib>

/// Aborts with AWhat when ACondition is false; the fuzzer records the input
/// that did it as a crash.
inline void FuzzCheck(bool ACondition, const char* AWhat) {
    if (ACondition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", AWhat);
    std::abort();
}
