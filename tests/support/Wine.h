// Wine.h - whether a test runs under Wine, for the few cases Wine cannot show.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

/// True when the test program is a Windows program running under Wine (its ntdll says
/// so); such cases skip with the reason, on real Windows and elsewhere they run.
inline bool RunningUnderWine() {
#ifdef _WIN32
    const HMODULE Ntdll = ::GetModuleHandleA("ntdll.dll");
    return Ntdll != nullptr && ::GetProcAddress(Ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}
