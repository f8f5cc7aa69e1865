#include "ui/CloseSignals.h"

#include <windows.h>

namespace {

// Runs on a thread the system creates for the console event. Returning TRUE keeps the
// default handler (which ends the process at once) from running, so the main thread can
// shut down in order.
BOOL WINAPI OnConsoleControl(DWORD AEvent) {
    switch (AEvent) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: NoteCloseRequest(); return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void InstallCloseSignals() { ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }
