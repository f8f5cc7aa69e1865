// Win32MainWindow.h - the main window of the Windows program: a log above a status line.
#pragma once

#include <windows.h>

#include <deque>
#include <string>

#include "app/MainView.h"

/// The window "HTTP -> Telnet -> PhonerLite": a read-only, scrolling multi-line edit control
/// as the log (the last MaxLogLines lines), filling the client area above a one-part status
/// bar, centred on the screen.
///
/// Threading: created, used and destroyed on the main thread, which runs the message loop.
/// Work other threads hand to the main thread (log lines among it) is run from that loop:
/// while the window exists, every hand-over posts the window a message that drains the
/// queue. Once the window is gone, AppendLog and SetStatusLine do nothing.
class TWin32MainWindow : public TMainView {
public:
    static constexpr const char* Caption = "HTTP -> Telnet -> PhonerLite";
    static constexpr const char* ClassName = "QuorvelMainWindow";

    /// Creates the window (not yet shown). Raises EPlatformError when it cannot.
    TWin32MainWindow();
    ~TWin32MainWindow() override;
    TWin32MainWindow(const TWin32MainWindow&) = delete;
    TWin32MainWindow& operator=(const TWin32MainWindow&) = delete;

    void AppendLog(const std::string& ALine) override;
    void SetStatusLine(const std::string& AText) override;

    /// Lines the log keeps; older ones leave it as new ones come.
    static constexpr size_t MaxLogLines = 10000;

    /// Marks the window as the one whose bridge listens on APort.
    void MarkServing(int APort);
    /// Brings the window of this program that listens on APort (in any process) to the
    /// front; false when there is none.
    static bool BringServingToFront(int APort);

    /// Centres the window on the screen and shows it.
    void Show();
    /// Runs the message loop until the window has been destroyed. A failure raised by
    /// work run from the loop is shown in a message box and the loop goes on.
    void RunMessageLoop();

    /// Null once the window has been destroyed.
    HWND Handle() const noexcept { return FWindow; }

private:
    static LRESULT CALLBACK WindowProc(HWND AWindow, UINT AMessage, WPARAM AW, LPARAM AL);
    LRESULT HandleMessage(UINT AMessage, WPARAM AW, LPARAM AL);
    void Layout();
    void RunHandOvers();

    HWND FWindow = nullptr;
    HWND FLog = nullptr;              // the edit control
    HWND FStatus = nullptr;           // the status bar
    HFONT FFont = nullptr;            // owned
    std::deque<size_t> FLineLengths;  // of the lines the log holds, line ends included
};

/// Shows a failure the way the program reports one: a message box titled "Quorvel".
void ShowFailureBox(const std::string& AMessage);
