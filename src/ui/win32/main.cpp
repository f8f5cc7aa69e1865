// quorvel.exe: the bridge with its window. Reads no arguments; Options.ini comes from the
// working directory the program was started in.
#include <windows.h>

#include "app/Base.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "ui/CloseSignals.h"
#include "ui/win32/Win32MainWindow.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    InitMainThread();
    InstallCloseSignals();
    try {
        OpenSettings();
        TWin32MainWindow Window;
        TMainForm Form(Window);
        MainForm = &Form;
        Window.Show();
        Window.RunMessageLoop();
        MainForm = nullptr;
    } catch (const Exception& E) {
        MainForm = nullptr;
        ShowFailureBox(E.Message());
    } catch (...) {
        MainForm = nullptr;
        ShowFailureBox("");
    }
    return 0;
}
