#include "ui/CloseSignals.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> GCloseSeen{false};

// Runs on a thread the system creates for the console event; the main loop
// only polls the flag. Returning TRUE keeps the default handler (which ends
// the process at once) from running, so the loop can shut down in order.
BOOL WINAPI OnConsoleControl(DWORD AEvent) {
    switch (AEvent) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: GCloseSeen.store(true); return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void InstallCloseSignals() { ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }

bool CloseRequested() { return GCloseSeen.load(); }
