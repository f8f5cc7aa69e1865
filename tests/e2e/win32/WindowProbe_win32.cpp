// qv-window-probe.exe: looks at a running window program from outside, as a user would.
//
//   qv-window-probe find CAPTION      exit 0 when a top-level window has exactly that caption
//   qv-window-probe log CAPTION       prints the text of its edit control (the log)
//   qv-window-probe status CAPTION    prints the text of its status bar
//   qv-window-probe close CAPTION     posts it WM_CLOSE, as the close button does
//   qv-window-probe count CAPTION     prints how many top-level windows have that caption
//   qv-window-probe front CAPTION     exit 0 when the foreground window has that caption
//
// Exit code 1 when the window is not there, 2 on bad arguments.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

HWND ChildOfClass(HWND AParent, const char* AClass) {
    return ::FindWindowExA(AParent, nullptr, AClass, nullptr);
}

void Print(const std::string& AText) {
    std::fwrite(AText.data(), 1, AText.size(), stdout);
    std::fflush(stdout);
}

std::string EditText(HWND AEdit) {
    const LRESULT Length = ::SendMessageA(AEdit, WM_GETTEXTLENGTH, 0, 0);
    std::vector<char> Text(static_cast<size_t>(Length) + 1);
    const LRESULT Got = ::SendMessageA(AEdit, WM_GETTEXT, Text.size(), reinterpret_cast<LPARAM>(Text.data()));
    return std::string(Text.data(), static_cast<size_t>(Got));
}

// The status bar's text lives in the other process: read it through memory of that process.
std::string StatusText(HWND AStatus) {
    DWORD Pid = 0;
    ::GetWindowThreadProcessId(AStatus, &Pid);
    const HANDLE Process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, Pid);
    if (Process == nullptr) return "";
    // Room for any status line; the answer's low word is the length of the text.
    constexpr size_t Room = 4096;
    std::string Result;
    void* Remote = ::VirtualAllocEx(Process, nullptr, Room, MEM_COMMIT, PAGE_READWRITE);
    if (Remote != nullptr) {
        // Wine answers for the simple part under index 0, Windows under its own index.
        LRESULT Info = ::SendMessageA(AStatus, SB_GETTEXTA, SB_SIMPLEID, reinterpret_cast<LPARAM>(Remote));
        if (LOWORD(Info) == 0) Info = ::SendMessageA(AStatus, SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(Remote));
        std::vector<char> Local(Room);
        SIZE_T Read = 0;
        if (::ReadProcessMemory(Process, Remote, Local.data(), Room, &Read)) {
            const size_t Length = std::min<size_t>(LOWORD(Info), Read);
            Result.assign(Local.data(), strnlen(Local.data(), Length));
        }
        ::VirtualFreeEx(Process, Remote, 0, MEM_RELEASE);
    }
    ::CloseHandle(Process);
    return Result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv-window-probe find|log|status|close|count|front CAPTION\n");
        return 2;
    }
    const std::string Command = argv[1];
    if (Command == "count") {
        int Count = 0;
        for (HWND W = ::FindWindowExA(nullptr, nullptr, nullptr, argv[2]); W != nullptr;
             W = ::FindWindowExA(nullptr, W, nullptr, argv[2]))
            ++Count;
        Print(std::to_string(Count) + "\n");
        return 0;
    }
    const HWND Window = ::FindWindowA(nullptr, argv[2]);
    if (Window == nullptr) return 1;
    if (Command == "find") return 0;
    if (Command == "log") {
        const HWND Edit = ChildOfClass(Window, "Edit");
        if (Edit == nullptr) return 1;
        Print(EditText(Edit));
        return 0;
    }
    if (Command == "status") {
        const HWND Status = ChildOfClass(Window, STATUSCLASSNAMEA);
        if (Status == nullptr) return 1;
        Print(StatusText(Status));
        return 0;
    }
    if (Command == "front") return ::GetForegroundWindow() == Window ? 0 : 1;
    if (Command == "close") return ::PostMessageA(Window, WM_CLOSE, 0, 0) ? 0 : 1;
    return 2;
}
