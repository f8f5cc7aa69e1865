#include "PeerProcess.h"
#include "PeerProcessPlatform.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// The Windows tests run under Wine, and their peers are the same Linux
// programs the Linux tests use. Wine starts a Unix program named by its Unix
// path as a process of its own, but gives back no handle that tracks it, so
// a peer is started through the shell with a small script that records the
// peer's PID, and it is watched and stopped by that PID through /proc and kill.

namespace {

constexpr const char* UnixProgramDirs[] = {"/usr/local/bin",  "/usr/bin",  "/bin",
                                           "/usr/local/sbin", "/usr/sbin", "/sbin"};

std::once_flag GSocketsStarted;

void StartSockets() {
    std::call_once(GSocketsStarted, [] {
        WSADATA Data{};
        ::WSAStartup(MAKEWORD(2, 2), &Data);
    });
}

/// The Unix path Wine maps a Windows path to ("" when it has none).
std::string UnixPathOf(const std::string& AWindowsPath) {
    using TConvert = char*(CDECL*)(const WCHAR*);
    static const auto Convert = reinterpret_cast<TConvert>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (Convert == nullptr) return "";
    const std::wstring Wide = std::filesystem::path(AWindowsPath).wstring();
    char* Unix = Convert(Wide.c_str());
    if (Unix == nullptr) return "";
    std::string Result(Unix);
    ::HeapFree(::GetProcessHeap(), 0, Unix);
    return Result;
}

/// The Windows path under which Wine shows a Unix path.
std::string WindowsPathOf(const std::string& AUnixPath) {
    std::string Result = "Z:" + AUnixPath;
    for (char& C : Result)
        if (C == '/') C = '\\';
    return Result;
}

bool IsWindowsPath(const std::string& AText) {
    return AText.size() >= 3 && AText[1] == ':' && (AText[2] == '\\' || AText[2] == '/');
}

/// A shell word that stands for AText exactly.
std::string ShellQuoted(const std::string& AText) {
    std::string Result = "'";
    for (char C : AText) {
        if (C == '\'')
            Result += "'\\''";
        else
            Result += C;
    }
    return Result + "'";
}

bool StartUnix(const std::string& ACommandLine) {
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Info{};
    std::string Line = ACommandLine;
    if (!::CreateProcessA(nullptr, Line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Startup, &Info))
        return false;
    if (Info.hProcess != nullptr) ::CloseHandle(Info.hProcess);
    if (Info.hThread != nullptr) ::CloseHandle(Info.hThread);
    return true;
}

std::string ReadWhole(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

/// The state letter of a Unix process, or 0 when there is none.
char ProcessState(pid_t APid) {
    const std::string Stat = ReadUnixFile("/proc/" + std::to_string(APid) + "/stat");
    const size_t Close = Stat.rfind(')');
    if (Close == std::string::npos || Close + 2 >= Stat.size()) return 0;
    return Stat[Close + 2];
}

}  // namespace

std::string ReadUnixFile(const std::string& AUnixPath) { return ReadWhole(WindowsPathOf(AUnixPath)); }

bool ConnectLoopback(int Port) {
    StartSockets();
    SOCKET S = ::socket(AF_INET, SOCK_STREAM, 0);
    if (S == INVALID_SOCKET) return false;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<u_short>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool Ok = ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    ::closesocket(S);
    return Ok;
}

bool TPeerProcess::Start(const std::vector<std::string>& Argv, const std::string& WorkDir,
                         const std::string& LogPath) {
    if (FPid > 0) {
        FError = "already started";
        return false;
    }
    if (Argv.empty()) {
        FError = "no program";
        return false;
    }
    TTempDir Control;
    const std::string ControlUnix = UnixPathOf(Control.Path());
    if (ControlUnix.empty()) {
        FError = "no Unix side to start a peer on";
        return false;
    }
    // Windows paths in the arguments (whole, or inside one such as "EXEC:prog C:\\x,opt")
    // are handed over as the Unix paths they stand for. A script the Windows side wrote
    // cannot carry the Unix execute bit: such files among them get it on the way.
    std::vector<std::string> Files;
    auto Translated = [&Files](const std::string& AText) {
        std::string Out;
        size_t I = 0;
        while (I < AText.size()) {
            const bool Starts = (I == 0 || std::string(" =:,'\"").find(AText[I - 1]) != std::string::npos) &&
                                IsWindowsPath(AText.substr(I, 3));
            if (!Starts) {
                Out += AText[I++];
                continue;
            }
            size_t End = AText.find_first_of(" ,'\"", I);
            if (End == std::string::npos) End = AText.size();
            const std::string Path = AText.substr(I, End - I);
            const std::string Unix = UnixPathOf(Path);
            Out += Unix.empty() ? Path : Unix;
            if (!Unix.empty()) Files.push_back(Unix);
            I = End;
        }
        return Out;
    };
    std::string Script;
    if (!WorkDir.empty()) Script += "cd " + ShellQuoted(Translated(WorkDir)) + " || exit 127\n";
    Script += "command -v " + ShellQuoted(Argv[0]) + " >/dev/null 2>&1 || { echo missing > " +
              ShellQuoted(ControlUnix + "/failed") + "; exit 127; }\n";
    Script += "echo $$ > " + ShellQuoted(ControlUnix + "/pid.tmp") + " && mv " +
              ShellQuoted(ControlUnix + "/pid.tmp") + " " + ShellQuoted(ControlUnix + "/pid") + "\n";
    std::string Command = "exec";
    for (const auto& A : Argv) Command += " " + ShellQuoted(Translated(A));
    for (const auto& F : Files)
        Script += "case \"$(head -c 2 " + ShellQuoted(F) + " 2>/dev/null)\" in '#!') chmod +x " +
                  ShellQuoted(F) + ";; esac\n";
    Script += Command;
    Script += " < /dev/null > " + ShellQuoted(LogPath.empty() ? "/dev/null" : Translated(LogPath)) + " 2>&1\n";
    Control.WriteFile("start.sh", Script);

    if (!StartUnix("/bin/sh " + ControlUnix + "/start.sh")) {
        FError = "cannot start /bin/sh";
        return false;
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (std::filesystem::exists(Control.Path() + "\\failed")) {
            FError = "cannot start " + Argv[0] + ": No such file or directory";
            return false;
        }
        const std::string Pid = ReadWhole(Control.Path() + "\\pid");
        if (!Pid.empty()) {
            FPid = static_cast<pid_t>(std::stol(Pid));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FError = "cannot start " + Argv[0] + ": the shell did not run";
    return false;
}

bool TPeerProcess::Running() {
    if (FPid <= 0) return false;
    const char State = ProcessState(FPid);
    // A zombie has ended; nobody of ours reaps it (Wine leaves it to init).
    if (State == 0 || State == 'Z' || State == 'X') {
        FStatus = 0;
        FPid = -1;
        return false;
    }
    return true;
}

int TPeerProcess::Stop(int GraceMs) {
    if (FPid <= 0) return FStatus;
    const std::string Pid = std::to_string(FPid);
    StartUnix("/bin/kill -TERM " + Pid);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GraceMs);
    bool Killed = false;
    while (Running()) {
        if (!Killed && std::chrono::steady_clock::now() >= Deadline) {
            StartUnix("/bin/kill -KILL " + Pid);
            Killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FPid = -1;
    return FStatus;
}

int FreeTcpPort() {
    StartSockets();
    for (int Attempt = 0; Attempt < 200; ++Attempt) {
        int Port = CandidateTcpPort();
        SOCKET S = ::socket(AF_INET, SOCK_STREAM, 0);
        if (S == INVALID_SOCKET) return -1;
        // Without exclusive use another socket could share the port and the test would
        // not know.
        BOOL On = TRUE;
        ::setsockopt(S, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&On), sizeof On);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<u_short>(Port));
        A.sin_addr.s_addr = htonl(INADDR_ANY);
        bool Free = ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
        ::closesocket(S);
        if (Free) return Port;
    }
    return -1;
}

TTempDir::TTempDir() {
    const std::filesystem::path Base = std::filesystem::temp_directory_path();
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
        char Name[64];
        std::snprintf(Name, sizeof Name, "qvtest-%lu-%lu-%d", ::GetCurrentProcessId(),
                      static_cast<unsigned long>(::GetTickCount()), Attempt);
        const std::filesystem::path Candidate = Base / Name;
        std::error_code Error;
        if (std::filesystem::create_directory(Candidate, Error)) {
            FPath = Candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

std::string TTempDir::WriteFile(const std::string& Name, const std::string& Content) const {
    std::string P = FPath + "\\" + Name;
    std::ofstream F(P, std::ios::binary | std::ios::trunc);
    F.write(Content.data(), static_cast<std::streamsize>(Content.size()));
    return P;
}

std::string FindProgram(const std::string& Name) {
    for (const char* Dir : UnixProgramDirs) {
        const std::string Unix = std::string(Dir) + "/" + Name;
        const DWORD Attributes = ::GetFileAttributesA(WindowsPathOf(Unix).c_str());
        if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Unix;
    }
    return "";
}
