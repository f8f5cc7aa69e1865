// IdThread.cpp - the worker thread's guarded run loop.
#include "server/IdThread.h"

#include <exception>

#include "platform/SysUtils.h"

TIdThread::TIdThread(bool ACreateSuspended) : TThread(ACreateSuspended), FStopRequested(ACreateSuspended) {}

TIdThread::~TIdThread() {
    // The body may still be running one of our virtual hooks; it must be gone before
    // the attached object (or anything else of ours) is destroyed.
    try {
        if (Started() && !Finished() && ThreadID() != CurrentThreadId()) {
            Terminate();
            FStopRequested.store(true);
            WaitFor();
        }
    } catch (...) {
        // Destructors never throw; the platform destructor joins in any case.
    }
    FAttachedObject.reset();
}

void TIdThread::AfterRunLoop() {}

void TIdThread::BeforeRunLoop() {}

void TIdThread::TerminateAndWait() {
    Terminate();
    FStopRequested.store(true);
    WaitFor();
}

void TIdThread::StartThread() {
    if (IsStopped()) {
        FStopRequested.store(false);
        Resume();
    }
}

void TIdThread::StopThread() {
    if (!IsStopped()) {
        if (StopBehaviour() == StopByTerminating) Terminate();
        FStopRequested.store(true);
    }
}

std::string TIdThread::FailureMessage() const {
    std::scoped_lock Guard(FFailureLock);
    return FFailureMessage;
}

bool TIdThread::RunPass() {
    // Wakes may be spurious (or meant for an earlier park): re-check before going on.
    while (IsStopped()) {
        if (!Terminated() && TakeWorkInsteadOfParking()) continue;
        if (Terminated()) return false;
        if (OnPark)
            OnPark(this);
        else
            Suspend();
    }
    BeforeRunLoop();
    while (!IsStopped()) RunStep();
    return true;
}

void TIdThread::RecordFailure(const Exception& AException) {
    {
        std::scoped_lock Guard(FFailureLock);
        FFailureMessage = AException.Message();
    }
    if (OnRunException) OnRunException(this, AException);
}

void TIdThread::Execute() {
    // Everything is caught here: a worker's failure ends the worker, never the program.
    try {
        try {
            while (!Terminated()) {
                bool Continue;
                try {
                    Continue = RunPass();
                } catch (...) {
                    // The pass failed: AfterRunLoop still closes it. Should AfterRunLoop
                    // raise as well, its exception is the one that ends the thread.
                    AfterRunLoop();
                    throw;
                }
                AfterRunLoop();
                if (!Continue) break;
            }
        } catch (const Exception& E) {
            RecordFailure(E);
            Terminate();
        } catch (const std::exception& E) {
            RecordFailure(Exception(E.what()));
            Terminate();
        } catch (...) {
            RecordFailure(Exception("Unknown exception in thread."));
            Terminate();
        }
    } catch (...) {
        // OnRunException itself raised: nothing more can be reported from here.
        Terminate();
    }
}
