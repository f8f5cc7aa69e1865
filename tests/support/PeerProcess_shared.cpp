// The peer helpers that are the same on every platform.
#include "PeerProcess.h"
#include "PeerProcessPlatform.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

// True when a socket listens on Port at 127.0.0.1 or any address. Reads the
// kernel's socket table instead of connecting, because a probe connection
// would be served (and, by one-shot peers, taken as their only client). Wine's
// sockets are the kernel's too, so Windows and Linux listeners show alike.
bool ListeningOn(int Port) {
    char Want[8];
    std::snprintf(Want, sizeof Want, ":%04X", static_cast<unsigned>(Port));
    for (const char* Table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream Lines(ReadUnixFile(Table));
        std::string Line;
        std::getline(Lines, Line);  // header
        while (std::getline(Lines, Line)) {
            // "  sl  local_address rem_address   st ..."
            std::istringstream In(Line);
            std::string Slot, Local, Remote, State;
            if (!(In >> Slot >> Local >> Remote >> State)) continue;
            if (State != "0A") continue;  // LISTEN
            const size_t Colon = Local.find(':');
            if (Colon == std::string::npos || Local.compare(Colon, std::string::npos, Want) != 0) continue;
            const std::string Address = Local.substr(0, Colon);
            // 127.0.0.1 is 0100007F in the table's byte order; 0... is any address.
            if (Address == "0100007F" || Address.find_first_not_of('0') == std::string::npos ||
                Address == "0000000000000000FFFF00000100007F" || Address == "00000000000000000000000001000000")
                return true;
        }
    }
    return false;
}

}  // namespace

TPeerProcess::~TPeerProcess() {
    if (FPid > 0) Stop();
}

bool TPeerProcess::WaitListening(int Port, int TimeoutMs) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (ListeningOn(Port)) return true;
        if (!Running()) {
            FError = "peer exited before listening";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FError = "peer did not listen in time";
    return false;
}

bool TcpPortOpen(int Port) { return ConnectLoopback(Port); }

int CandidateTcpPort() {
    // Seeded once per process from the device and the clock, so that test programs
    // started at the same moment draw different sequences.
    static std::mutex Lock;
    static std::mt19937 Draw(
        std::random_device{}() ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> Guard(Lock);
    return std::uniform_int_distribution<int>(20000, 32767)(Draw);
}

TTempDir::~TTempDir() {
    std::error_code Error;
    std::filesystem::remove_all(FPath, Error);
}
