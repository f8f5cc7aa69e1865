// TestClient_win32.cpp - handle counts of the test process on Windows.
#include "TestClient.h"

#include <windows.h>

int OpenDescriptorCount() {
    // Sockets are kernel handles here; the handle count moves with them.
    DWORD Count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &Count)) return -1;
    return static_cast<int>(Count);
}

int RaiseOpenFileLimit(int AWanted) {
    // A process may hold millions of handles: there is no lower limit to raise.
    return AWanted;
}
