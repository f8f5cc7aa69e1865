// ProbeThread.h - a worker thread that counts its hooks, for the thread and manager tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "WaitUntil.h"
#include "server/IdThread.h"
#include "util/IdException.h"

/// What a probe thread did; kept outside the thread so it can be read after the thread
/// object has destroyed itself.
struct TProbeLog {
    std::atomic<int> Before{0};
    std::atomic<int> Steps{0};
    std::atomic<int> After{0};
    std::atomic<int> StepsAtFirstAfter{-1};
    std::atomic<bool> Destroyed{false};
    std::atomic<bool> StepAfterAfter{false};
};

enum class TFailAt { Nowhere, Before, FirstStep, After, StepStd };

/// Counts its hooks; can raise in one of them. Steps sleep a little so the loop does not
/// spin while a test waits.
class TProbeThread : public TIdThread {
public:
    TProbeThread(std::shared_ptr<TProbeLog> ALog, TFailAt AFailAt = TFailAt::Nowhere,
                 bool ACreateSuspended = true)
        : TIdThread(ACreateSuspended), FLog(std::move(ALog)), FFailAt(AFailAt) {}
    ~TProbeThread() override {
        if (Started() && !Finished() && !IsCallingThisThread()) TerminateAndWait();
        FLog->Destroyed = true;
    }

    void BeforeRunLoop() override {
        ++FLog->Before;
        if (FFailAt == TFailAt::Before) throw EIdException("before failed");
    }
    void RunStep() override {
        if (FLog->After > 0 && FLog->After >= FLog->Before) FLog->StepAfterAfter = true;
        ++FLog->Steps;
        if (FFailAt == TFailAt::FirstStep) throw EIdException("step failed");
        if (FFailAt == TFailAt::StepStd) throw std::runtime_error("plain failure");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void AfterRunLoop() override {
        if (FLog->After == 0) FLog->StepsAtFirstAfter = FLog->Steps.load();
        ++FLog->After;
        if (FFailAt == TFailAt::After) throw EIdException("after failed");
    }

private:
    bool IsCallingThisThread() const { return ThreadID() == CurrentThreadId(); }
    std::shared_ptr<TProbeLog> FLog;
    TFailAt FFailAt;
};
