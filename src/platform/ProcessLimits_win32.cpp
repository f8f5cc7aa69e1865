#include "platform/ProcessLimits.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace {

/// What one thread takes of the address space, at most: the emulator the program is
/// tested under rounds every stack reservation up to 1 MiB and adds 1 MiB of its own
/// (measured: 955 threads in 2 GiB, 1,922 in 4 GiB, whatever the reservation asked for).
/// A Windows thread keeps to the program's own 256 KiB reservation and takes less, so
/// there the bound errs on the safe side.
constexpr uint64_t ThreadAddressSpace = 2u << 20;
constexpr int LeastCapacity = 16;
/// Sockets the program allows itself: the system has no fixed bound, but every socket
/// costs kernel memory, and a connection held without a thread costs little else.
constexpr int SocketBudget = 16384;
/// Sockets kept for the listening sockets, the softphone session and the like.
constexpr int OwnSockets = 64;
/// A connection's socket and the wake channel that ends its waits.
constexpr int SocketsPerConnection = 2;

}  // namespace

int ThreadCapacity() {
    MEMORYSTATUSEX Status{};
    Status.dwLength = sizeof(Status);
    if (!GlobalMemoryStatusEx(&Status)) return 1000;
    // A quarter of what is free is left for everything else the program allocates.
    const uint64_t Threads = Status.ullAvailVirtual / ThreadAddressSpace * 3 / 4;
    return static_cast<int>(std::max<uint64_t>(std::min<uint64_t>(Threads, 100000), LeastCapacity));
}

int ConnectionCapacity() { return (SocketBudget - OwnSockets) / SocketsPerConnection; }
