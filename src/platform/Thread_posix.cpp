#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

TThreadID TThread::NativeId(std::thread& T) { return static_cast<TThreadID>(T.native_handle()); }

void TThread::ApplyPriority() {
    // Ordinary Linux threads have one scheduling priority; the nice value of
    // the thread is the knob that works without privileges (lowering only).
    static const int niceOf[] = {19, 10, 5, 0, -5, -10, -20};
    int nice = niceOf[static_cast<int>(FPriority.load())];
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}
