/*
 * Blocks the close signals so they stay pending, then polls for them and latches the first one
 * taken.
 */
#include "ui/CloseSignals.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace {

sigset_t CloseSet() {
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGTERM);
    return Set;
}

bool GCloseSeen = false;  // main thread only

}  // namespace

void InstallCloseSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t Set = CloseSet();
    pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

bool CloseRequested() {
    if (GCloseSeen) return true;
    const sigset_t Set = CloseSet();
    const timespec NoWait{0, 0};
    // Returns -1 when nothing is pending; a signal taken here is consumed, so only the flag
    // remembers it.
    if (sigtimedwait(&Set, nullptr, &NoWait) > 0) GCloseSeen = true;
    return GCloseSeen;
}
