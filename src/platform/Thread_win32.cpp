#include "platform/Thread.h"

#include <windows.h>
#include <pthread.h>

TThreadID TThread::NativeId(std::thread& T) {
    // The run-time's thread object sits on a kernel thread; callers compare
    // the kernel's identifier (the one GetCurrentThreadId gives that thread).
    const HANDLE Handle = reinterpret_cast<HANDLE>(pthread_gethandle(T.native_handle()));
    return static_cast<TThreadID>(Handle != nullptr ? ::GetThreadId(Handle) : 0);
}

void TThread::ApplyPriority() {
    static const int PriorityOf[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                     THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                     THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                     THREAD_PRIORITY_TIME_CRITICAL};
    (void)::SetThreadPriority(::GetCurrentThread(), PriorityOf[static_cast<int>(FPriority.load())]);
}
