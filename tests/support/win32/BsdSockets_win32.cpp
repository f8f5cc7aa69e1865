/*
 * Gives the tests' BSD-style calls a Windows body over Winsock, the C runtime and Wine's Unix
 * shell. An int descriptor is either a socket handle cut to an int or, from pipe2, a runtime
 * descriptor wrapped around a socket; GPipeFds records the second kind, so that poll and
 * QvBsdClose can tell them apart. QvBsdPopen runs a command to its end and parks its status and
 * folder in GPopened, where QvBsdPclose picks them up. One lock guards both tables.
 */
#include "BsdSockets.h"

#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PeerProcess.h"

namespace {

std::once_flag GStarted;

std::mutex GPipeLock;    // guards GPipeFds and GPopened
std::set<int> GPipeFds;  // descriptors made by pipe2, over sockets
/// A command's exit status and the folder holding its output, until pclose.
struct TPopened {
    // Stays negative when no status is known, so WIFEXITED is false for it.
    int Status = -1;
    std::unique_ptr<TTempDir> Dir;
};
std::map<FILE*, TPopened> GPopened;

/// The socket a poll entry stands for: a pipe end is a descriptor over one.
SOCKET SocketOf(int AFd) {
    {
        std::scoped_lock Guard(GPipeLock);
        if (GPipeFds.count(AFd) != 0) return static_cast<SOCKET>(::_get_osfhandle(AFd));
    }
    // Going through unsigned keeps a handle above 0x7FFFFFFF from being sign-extended on 64-bit
    // Windows.
    return static_cast<SOCKET>(static_cast<unsigned>(AFd));
}

// "/proc/self/task" becomes "Z:\proc\self\task".
std::string WindowsPathOf(const std::string& AUnixPath) {
    std::string Result = "Z:" + AUnixPath;
    for (char& C : Result)
        if (C == '/') C = '\\';
    return Result;
}

/// The command line with each Windows path in it ("C:\\dir\\file", up to a blank or a
/// quote) replaced by the Unix path Wine maps it to.
std::string WithUnixPaths(const std::string& ACommand) {
    using TConvert = char*(CDECL*)(const WCHAR*);
    // Null where kernel32 lacks the Wine export; the command is then copied unchanged.
    static const auto Convert = reinterpret_cast<TConvert>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    std::string Out;
    size_t I = 0;
    while (I < ACommand.size()) {
        // The character before the letter must not be alphanumeric, so the "c:\" inside "abc:\"
        // does not count as a drive.
        const bool Drive = I + 2 < ACommand.size() && std::isalpha(static_cast<unsigned char>(ACommand[I])) &&
                           ACommand[I + 1] == ':' && ACommand[I + 2] == '\\' &&
                           (I == 0 || !std::isalnum(static_cast<unsigned char>(ACommand[I - 1])));
        if (!Drive || Convert == nullptr) {
            Out += ACommand[I++];
            continue;
        }
        // In "sh C:\t\a.sh -x" the path starts at 3 and End is 12, so nine characters are
        // converted and the blank is copied by the next pass.
        const size_t End = ACommand.find_first_of(" '\"", I);
        const std::string Path = ACommand.substr(I, End == std::string::npos ? std::string::npos : End - I);
        const std::wstring Wide = std::filesystem::path(Path).wstring();
        char* Unix = Convert(Wide.c_str());
        if (Unix != nullptr) {
            Out += Unix;
            ::HeapFree(::GetProcessHeap(), 0, Unix);
        } else {
            Out += Path;
        }
        I += Path.size();
    }
    return Out;
}

}  // namespace

void QvBsdSocketsStart() {
    // Every caller may come here first; call_once makes the others wait until the start-up is
    // done.
    std::call_once(GStarted, [] {
        WSADATA Data{};
        ::WSAStartup(MAKEWORD(2, 2), &Data);
    });
}

int poll(pollfd* AEntries, nfds_t ACount, int ATimeoutMs) {
    std::vector<WSAPOLLFD> Native(ACount);
    for (nfds_t I = 0; I < ACount; ++I) {
        Native[I].fd = SocketOf(AEntries[I].fd);
        Native[I].events = AEntries[I].events;
        Native[I].revents = 0;
    }
    const int Result = ::WSAPoll(Native.data(), static_cast<ULONG>(ACount), ATimeoutMs);
    // Copied back after a time-out or failure too, so no revents from an earlier call survive.
    for (nfds_t I = 0; I < ACount; ++I) AEntries[I].revents = Native[I].revents;
    return Result;
}

int setsockopt(SOCKET ASocket, int ALevel, int AOption, const void* AValue, int ALength) {
    if (ALevel == SOL_SOCKET && (AOption == SO_RCVTIMEO || AOption == SO_SNDTIMEO) &&
        ALength == static_cast<int>(sizeof(timeval))) {
        // Windows takes these in milliseconds.
        const auto* Time = static_cast<const timeval*>(AValue);
        // 1 s and 500000 us give 1500; a remainder below a millisecond is dropped.
        const DWORD Ms = static_cast<DWORD>(Time->tv_sec * 1000 + Time->tv_usec / 1000);
        return ::setsockopt(ASocket, ALevel, AOption, reinterpret_cast<const char*>(&Ms), sizeof Ms);
    }
    // The char pointer selects Winsock's own overload; passing the void pointer on would call this
    // function again.
    return ::setsockopt(ASocket, ALevel, AOption, static_cast<const char*>(AValue), ALength);
}

int getsockopt(SOCKET ASocket, int ALevel, int AOption, void* AValue, int* ALength) {
    return ::getsockopt(ASocket, ALevel, AOption, static_cast<char*>(AValue), ALength);
}

int accept4(SOCKET ASocket, sockaddr* AAddress, int* ALength, int /*AFlags*/) {
    // INVALID_SOCKET becomes -1 in the cast, the failure value BSD callers test for.
    return static_cast<int>(::accept(ASocket, AAddress, ALength));
}

int pipe2(int AFds[2], int /*AFlags*/) {
    QvBsdSocketsStart();
    // The header's socket macro applies here as well: a failure comes back as int -1 and widens to
    // INVALID_SOCKET again.
    const SOCKET Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one, which getsockname then reads back for the
    // connect.
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Length = sizeof A;
    SOCKET Ends[2] = {INVALID_SOCKET, INVALID_SOCKET};
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && ::listen(Listener, 1) == 0 &&
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Length) == 0) {
        Ends[1] = ::socket(AF_INET, SOCK_STREAM, 0);
        // One thread can do both ends because the listen backlog completes the connection before
        // accept is called.
        if (::connect(Ends[1], reinterpret_cast<sockaddr*>(&A), sizeof A) == 0)
            Ends[0] = ::accept(Listener, nullptr, nullptr);
    }
    ::closesocket(Listener);
    if (Ends[0] == INVALID_SOCKET || Ends[1] == INVALID_SOCKET) {
        // Ends[0] is only set once Ends[1] has connected, so on failure at most Ends[1] is open.
        if (Ends[1] != INVALID_SOCKET) ::closesocket(Ends[1]);
        errno = EMFILE;
        return -1;
    }
    std::scoped_lock Guard(GPipeLock);
    for (int I = 0; I < 2; ++I) {
        // From here the runtime descriptor owns the socket handle, and _close releases both.
        AFds[I] = ::_open_osfhandle(static_cast<intptr_t>(Ends[I]), I == 0 ? _O_RDONLY : _O_WRONLY);
        GPipeFds.insert(AFds[I]);
    }
    return 0;
}

// Blocks until the command has ended, and the stream can only be read, whatever mode was asked
// for. The command goes into a script file, so its own quotes need no escaping; the outer shell
// gets the script as $0 and the output file as $1, and writes the exit status beside the output.
FILE* QvBsdPopen(const char* ACommand, const char* /*AMode*/) {
    auto Dir = std::make_unique<TTempDir>();
    const std::string Output = Dir->WriteFile("output", "");
    Dir->WriteFile("command.sh", WithUnixPaths(ACommand) + "\n");
    TPeerProcess Shell;
    // The peer helper hands Windows paths over as Unix ones.
    if (!Shell.Start({"sh", "-c", "sh \"$0\" > \"$1\" 2>/dev/null; echo $? > \"$1.status\"",
                      Dir->Path() + "\\command.sh", Output}))
        return nullptr;
    while (Shell.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int Status = -1;
    {
        std::ifstream StatusFile(Output + ".status");
        // A failed number parse stores 0, which would pass for a successful exit, hence the reset.
        if (!(StatusFile >> Status)) Status = -1;
    }
    // The output is read where the shell wrote it; its folder goes at pclose. (The
    // runtime's own tmpfile fails now and then, with "Permission denied", while other
    // test programs make theirs: 8% of 3,000 calls each in 16 programs side by side.)
    FILE* Stream = std::fopen(Output.c_str(), "rb");
    if (Stream == nullptr) return nullptr;
    std::scoped_lock Guard(GPipeLock);
    // Moving the folder's owner into the table keeps the output file alive while the caller reads
    // it.
    GPopened[Stream] = {Status, std::move(Dir)};
    return Stream;
}

int QvBsdPclose(FILE* AStream) {
    TPopened Popened;
    {
        std::scoped_lock Guard(GPipeLock);
        auto It = GPopened.find(AStream);
        if (It != GPopened.end()) {
            Popened = std::move(It->second);
            // Must go before fclose: afterwards the runtime may hand the same FILE pointer to
            // another thread's popen. Popened itself is destroyed after fclose, so the folder goes
            // when the file is no longer open.
            GPopened.erase(It);
        }
    }
    std::fclose(AStream);
    return Popened.Status;
}

#undef opendir
DIR* QvBsdOpenDir(const char* APath) {
    if (APath != nullptr && APath[0] == '/') return ::opendir(WindowsPathOf(APath).c_str());
    return ::opendir(APath);
}

int QvBsdClose(int AFd) {
    {
        std::scoped_lock Guard(GPipeLock);
        // Looked up first, since a small descriptor number could also be a socket handle's value.
        // Erasing it keeps a later reuse of the number from being taken for a pipe end.
        if (GPipeFds.erase(AFd) != 0) return ::_close(AFd);
    }
    const SOCKET Socket = static_cast<SOCKET>(static_cast<unsigned>(AFd));
    int Type = 0;
    int Length = sizeof Type;
    // Asking for the socket type is only a probe: it fails on anything that is not a socket, which
    // leaves _close for plain files.
    if (::getsockopt(Socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&Type), &Length) == 0) {
        return ::closesocket(Socket);
    }
    return ::_close(AFd);
}
