// quorvel.exe: the bridge with its window. Reads no arguments; Options.ini comes from the
// working directory the program was started in.
#include <windows.h>

#include "app/Base.h"
#include "http/IdHTTPServer.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "platform/Thread.h"
#include "ui/CloseSignals.h"
#include "ui/win32/Win32MainWindow.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const TThreadsEndedAtExit ThreadsEnded;
    InitMainThread();
    InstallCloseSignals();
    try {
        OpenSettings();
        TWin32MainWindow Window;
        TMainForm Form(Window);
        MainForm = &Form;
        const int Port = Form.IdHTTPServer->DefaultPort();
        // Started again (from a shortcut, at log-in): the window already there is what the
        // user wants to see, not a second one that serves nothing.
        if (Form.AlreadyRunning() && TWin32MainWindow::BringServingToFront(Port)) {
            MainForm = nullptr;
            return 0;
        }
        if (Form.Listening()) Window.MarkServing(Port);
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
