#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/// The stack every thread gets, as on Windows, where threads reserve 1 MiB. The system
/// default here (8 MiB) makes a thread per connection expensive: the C library keeps
/// only a few such stacks for reuse, so under load most threads map a fresh stack and
/// unmap it again when they end.
constexpr size_t ThreadStackSize = 1024 * 1024;

struct TThreadStackDefault {
    TThreadStackDefault() {
        pthread_attr_t Attr;
        if (pthread_getattr_default_np(&Attr) != 0) return;
        size_t Current = 0;
        if (pthread_attr_getstacksize(&Attr, &Current) == 0 && Current > ThreadStackSize &&
            pthread_attr_setstacksize(&Attr, ThreadStackSize) == 0) {
            (void)pthread_setattr_default_np(&Attr);
        }
        pthread_attr_destroy(&Attr);
    }
};

// Set while the program starts, before any thread of ours exists.
const TThreadStackDefault SetThreadStackDefault;

}  // namespace

TThreadID TThread::NativeId(std::thread& T) { return static_cast<TThreadID>(T.native_handle()); }

void TThread::ApplyPriority() {
    // Ordinary Linux threads have one scheduling priority; the nice value of
    // the thread is the knob that works without privileges (lowering only).
    static const int niceOf[] = {19, 10, 5, 0, -5, -10, -20};
    int nice = niceOf[static_cast<int>(FPriority.load())];
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}
