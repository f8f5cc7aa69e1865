#include "platform/ProcessLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace {

/// Descriptors kept for everything but the served connections: standard streams, the
/// listening sockets (and the wake channel that ends the listener's wait), the softphone
/// session, the thread checker's and the window toolkit's own.
constexpr long OwnDescriptors = 64;
/// A served connection holds its socket and the wake channel that lets a close from
/// another thread end its waits.
constexpr long DescriptorsPerConnection = 2;
constexpr long LeastCapacity = 16;

}  // namespace

int ConnectionCapacity() {
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    const long Descriptors = static_cast<long>(std::min<rlim_t>(Limit.rlim_cur, INT_MAX));
    return static_cast<int>(std::max((Descriptors - OwnDescriptors) / DescriptorsPerConnection, LeastCapacity));
}

int ThreadCapacity() { return ConnectionCapacity(); }
