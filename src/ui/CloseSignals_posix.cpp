#include "ui/CloseSignals.h"

#include <csignal>
#include <pthread.h>

#include <thread>

namespace {

sigset_t CloseSet() {
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGTERM);
    return Set;
}

}  // namespace

void InstallCloseSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t Set = CloseSet();
    pthread_sigmask(SIG_BLOCK, &Set, nullptr);
    // Asleep until a request comes; it lives as long as the process, which ends while it
    // still waits for the next one.
    std::thread([Set] {
        for (;;) {
            int Signal = 0;
            if (sigwait(&Set, &Signal) == 0) NoteCloseRequest();
        }
    }).detach();
}
