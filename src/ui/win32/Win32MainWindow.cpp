#include "ui/win32/Win32MainWindow.h"

#include <commctrl.h>

#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "ui/CloseSignals.h"

namespace {

/// Posted by the hand-over wake-up: run what other threads queued for the main thread.
constexpr UINT HandOverMessage = WM_APP + 1;

constexpr int OuterWidth = 444;
constexpr int OuterHeight = 194;
constexpr int LogRightMargin = 3;
constexpr int LogId = 1;
constexpr int StatusId = 2;
/// The HTTP port a window's bridge listens on, kept on the window so that a second start
/// of the program on that port can find it.
constexpr const char* ServingPortProperty = "QuorvelServingPort";

struct TServingSearch {
    int Port;
    HWND Found;
};

/// EnumWindows step: stops at the window of this program's class marked with the port.
BOOL CALLBACK FindServing(HWND AWindow, LPARAM AData) {
    auto* Search = reinterpret_cast<TServingSearch*>(AData);
    char Class[64] = {};
    ::GetClassNameA(AWindow, Class, sizeof Class);
    if (std::string(Class) != TWin32MainWindow::ClassName ||
        reinterpret_cast<intptr_t>(::GetPropA(AWindow, ServingPortProperty)) != Search->Port)
        return TRUE;
    Search->Found = AWindow;
    return FALSE;
}

}  // namespace

// The box has no owner, so it also works before the window exists and after it is gone. Being task
// modal, it still blocks the thread's other top-level windows while it is open.
void ShowFailureBox(const std::string& AMessage) {
    ::MessageBoxA(nullptr, AMessage.c_str(), "Quorvel", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

TWin32MainWindow::TWin32MainWindow() {
    const HINSTANCE Instance = ::GetModuleHandleA(nullptr);
    INITCOMMONCONTROLSEX Controls{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&Controls);
    WNDCLASSEXA Class{};
    Class.cbSize = sizeof Class;
    Class.lpfnWndProc = &TWin32MainWindow::WindowProc;
    Class.hInstance = Instance;
    Class.hCursor = ::LoadCursorA(nullptr, IDC_ARROW);
    // The program's own icon (resource 1) for the title bar and the task bar; a program
    // without one (a test) gets the system's.
    Class.hIcon = ::LoadIconA(Instance, MAKEINTRESOURCEA(1));
    if (Class.hIcon == nullptr) Class.hIcon = ::LoadIconA(nullptr, IDI_APPLICATION);
    Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    Class.lpszClassName = ClassName;
    // A second window of the class in one process finds it registered already.
    if (::RegisterClassExA(&Class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw EPlatformError("The main window class cannot be registered");

    FWindow = ::CreateWindowExA(0, ClassName, Caption, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                OuterWidth, OuterHeight, nullptr, nullptr, Instance, this);
    if (FWindow == nullptr) throw EPlatformError("The main window cannot be created");

    const HDC Screen = ::GetDC(nullptr);
    const int PixelsPerInch = ::GetDeviceCaps(Screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, Screen);
    FFont = ::CreateFontA(-MulDiv(8, PixelsPerInch, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                          DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");

    // A record to read and copy from, never to edit; words wrap, and it scrolls.
    FLog = ::CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "",
                             WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
                             0, 0, 0, 0, FWindow, reinterpret_cast<HMENU>(LogId), Instance, nullptr);
    FStatus = ::CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, FWindow,
                                reinterpret_cast<HMENU>(StatusId), Instance, nullptr);
    if (FLog == nullptr || FStatus == nullptr) {
        ::DestroyWindow(FWindow);
        throw EPlatformError("The main window's controls cannot be created");
    }
    ::SendMessageA(FLog, EM_SETLIMITTEXT, 0, 0);
    ::SendMessageA(FStatus, SB_SIMPLE, TRUE, 0);
    if (FFont != nullptr) {
        ::SendMessageA(FLog, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
        ::SendMessageA(FStatus, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    }
    Layout();

    const HWND Target = FWindow;
    SetMainThreadWakeup([Target] { ::PostMessageA(Target, HandOverMessage, 0, 0); });
    // A close request of the system closes the window as the user's close does.
    SetCloseHandler([Target] { ::PostMessageA(Target, WM_CLOSE, 0, 0); });
}

TWin32MainWindow::~TWin32MainWindow() {
    SetCloseHandler({});
    SetMainThreadWakeup({});
    if (FWindow != nullptr) ::DestroyWindow(FWindow);
    if (FFont != nullptr) ::DeleteObject(FFont);
}

void TWin32MainWindow::AppendLog(const std::string& ALine) {
    if (FLog == nullptr) return;
    // As a memo adds a line: the text, then a line end. A zero byte would end the text
    // the control is given.
    std::string Line = ALine.substr(0, ALine.find('\0')) + "\r\n";
    FLineLengths.push_back(Line.size());
    // The oldest lines leave first; counted here, as the control counts wrapped lines.
    size_t Dropped = 0;
    while (FLineLengths.size() > MaxLogLines) {
        Dropped += FLineLengths.front();
        FLineLengths.pop_front();
    }
    if (Dropped > 0) {
        ::SendMessageA(FLog, EM_SETSEL, 0, static_cast<LPARAM>(Dropped));
        ::SendMessageA(FLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
    }
    const int End = ::GetWindowTextLengthA(FLog);
    ::SendMessageA(FLog, EM_SETSEL, End, End);
    ::SendMessageA(FLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Line.c_str()));
}

void TWin32MainWindow::MarkServing(int APort) {
    ::SetPropA(FWindow, ServingPortProperty, reinterpret_cast<HANDLE>(static_cast<intptr_t>(APort)));
}

bool TWin32MainWindow::BringServingToFront(int APort) {
    TServingSearch Search{APort, nullptr};
    ::EnumWindows(&FindServing, reinterpret_cast<LPARAM>(&Search));
    if (Search.Found == nullptr) return false;
    if (::IsIconic(Search.Found)) ::ShowWindow(Search.Found, SW_RESTORE);
    ::SetForegroundWindow(Search.Found);
    return true;
}

// The bar is in simple mode, so the text goes to its single part, SB_SIMPLEID.
void TWin32MainWindow::SetStatusLine(const std::string& AText) {
    if (FStatus == nullptr) return;
    ::SendMessageA(FStatus, SB_SETTEXTA, SB_SIMPLEID, reinterpret_cast<LPARAM>(AText.c_str()));
}

void TWin32MainWindow::Show() {
    RECT Bounds{};
    ::GetWindowRect(FWindow, &Bounds);
    const int Width = Bounds.right - Bounds.left, Height = Bounds.bottom - Bounds.top;
    // On a 1920 x 1080 primary screen a 444 x 194 window lands at 738, 443.
    const int Left = (::GetSystemMetrics(SM_CXSCREEN) - Width) / 2;
    const int Top = (::GetSystemMetrics(SM_CYSCREEN) - Height) / 2;
    ::SetWindowPos(FWindow, nullptr, Left, Top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ::ShowWindow(FWindow, SW_SHOWNORMAL);
    ::UpdateWindow(FWindow);
}

void TWin32MainWindow::RunMessageLoop() {
    MSG Message{};
    // FWindow is read again each round, so the loop stops as soon as a dispatched message has
    // destroyed the window. GetMessageA gives 0 for WM_QUIT and -1 on an error, and both end the
    // loop.
    while (FWindow != nullptr && ::GetMessageA(&Message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&Message);
        ::DispatchMessageA(&Message);
    }
}

// The status bar moves itself to the bottom when it gets WM_SIZE, so it is measured only after
// that. With a client area of 428 x 155 and a bar 20 high, the log becomes 425 x 135; a tiny or
// minimised window gives 0 instead of a negative size.
void TWin32MainWindow::Layout() {
    RECT Client{};
    ::GetClientRect(FWindow, &Client);
    ::SendMessageA(FStatus, WM_SIZE, 0, 0);
    RECT StatusBounds{};
    ::GetWindowRect(FStatus, &StatusBounds);
    const int StatusHeight = StatusBounds.bottom - StatusBounds.top;
    const int Width = Client.right - LogRightMargin;
    const int Height = Client.bottom - StatusHeight;
    ::MoveWindow(FLog, 0, 0, Width > 0 ? Width : 0, Height > 0 ? Height : 0, TRUE);
}

// Exceptions must stop here, since they may not unwind through the system code that calls a window
// procedure. An open message box runs its own loop, which still delivers timer and hand-over
// messages, so this method can be entered again meanwhile.
void TWin32MainWindow::RunHandOvers() {
    // As in any event loop of the program, a failing hand-over is shown and the loop goes on.
    try {
        CheckSynchronize(0);
    } catch (const Exception& E) {
        ShowFailureBox(E.Message());
    } catch (...) {
        ShowFailureBox("");
    }
}

LRESULT CALLBACK TWin32MainWindow::WindowProc(HWND AWindow, UINT AMessage, WPARAM AW, LPARAM AL) {
    if (AMessage == WM_NCCREATE) {
        auto* Create = reinterpret_cast<CREATESTRUCTA*>(AL);
        ::SetWindowLongPtrA(AWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Create->lpCreateParams));
        static_cast<TWin32MainWindow*>(Create->lpCreateParams)->FWindow = AWindow;
    }
    auto* Self = reinterpret_cast<TWin32MainWindow*>(::GetWindowLongPtrA(AWindow, GWLP_USERDATA));
    // Messages sent before WM_NCCREATE or after WM_NCDESTROY find no object and get the default
    // handling.
    if (Self == nullptr) return ::DefWindowProcA(AWindow, AMessage, AW, AL);
    return Self->HandleMessage(AMessage, AW, AL);
}

LRESULT TWin32MainWindow::HandleMessage(UINT AMessage, WPARAM AW, LPARAM AL) {
    const HWND Self = FWindow;
    switch (AMessage) {
        case WM_SIZE:
            if (FLog != nullptr && FStatus != nullptr) Layout();
            return 0;
        case HandOverMessage: RunHandOvers(); return 0;
        case WM_CTLCOLORSTATIC:
            // A read-only edit control is painted as a static one: the log keeps the
            // background of a text to read.
            if (reinterpret_cast<HWND>(AL) == FLog) {
                ::SetBkColor(reinterpret_cast<HDC>(AW), ::GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
            }
            break;
        case WM_DESTROY:
            ::RemovePropA(FWindow, ServingPortProperty);
            SetCloseHandler({});
            SetMainThreadWakeup({});
            ::PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            ::SetWindowLongPtrA(FWindow, GWLP_USERDATA, 0);
            FWindow = nullptr;
            FLog = nullptr;
            FStatus = nullptr;
            break;
        default: break;
    }
    return ::DefWindowProcA(Self, AMessage, AW, AL);
}
