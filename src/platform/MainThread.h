#pragma once

#include <cstddef>
#include <functional>

#include "platform/SysUtils.h"

/// The main thread is the thread that started the program. Work handed over
/// to it waits in one process-wide queue, in order, until the main thread
/// pumps the queue with CheckSynchronize (front ends do that from their event
/// loop, TThread::WaitFor does it while the main thread waits).

/// Records the calling thread as the main thread. Call at the top of main();
/// before that, the thread that ran static initialisation counts as main.
void InitMainThread();
bool IsMainThread();
TThreadID MainThreadId();

/// Runs Fn on the main thread and waits until it has run. On the main thread
/// itself Fn runs at once. Returns false, without running Fn, when the
/// hand-over was cancelled for Owner (CancelSynchronize), either before it was
/// queued or while it waited in the queue. An exception thrown by Fn is
/// carried back and re-thrown here. Owner may be null (never cancelled).
bool Synchronize(const std::function<void()>& Fn, const void* Owner = nullptr);

/// Queues Fn for the main thread without waiting. Order is kept with respect
/// to every other queued hand-over. On the main thread it is queued too (it
/// runs at the next pump), so order holds for all callers. An exception thrown
/// by Fn leaves CheckSynchronize; the rest of the queue stays for the next pump.
void PostToMainThread(std::function<void()> Fn);

/// Main thread only: runs every hand-over queued so far. When none is queued,
/// waits up to TimeoutMs (0: not at all; below 0: without a limit) for one to
/// arrive or for a thread to end (so waiting loops can re-check). Returns true
/// if anything ran.
/// Called on another thread it does nothing and returns false.
bool CheckSynchronize(int TimeoutMs = 0);

/// Wake-up hook of a front end, called (from any thread, with no lock held)
/// whenever something is queued, so that its event loop schedules
/// CheckSynchronize. Pass an empty function to remove it.
void SetMainThreadWakeup(std::function<void()> Fn);

/// Cancels the hand-overs of Owner: every Synchronize of Owner waiting in the
/// queue returns false at once, and every later Synchronize of Owner returns
/// false without queuing, until ResetSynchronize(Owner). A hand-over already
/// running on the main thread completes (its caller gets true). Posted work is
/// not affected. Any thread; when called on the main thread it never waits.
///
/// Use: an object whose worker thread may be blocked in Synchronize(.., this)
/// cancels before waiting for that worker on the main thread, and resets once
/// the worker has ended (before the address can be reused by another object).
void CancelSynchronize(const void* Owner);
/// Lifts CancelSynchronize(Owner).
void ResetSynchronize(const void* Owner);

/// Number of hand-overs queued and not yet taken by the main thread.
size_t PendingMainThreadWork();

/// Wakes a main thread waiting in CheckSynchronize(timeout) without queuing
/// anything (used when a thread ends so that WaitFor re-checks).
void WakeMainThreadWaiters();
