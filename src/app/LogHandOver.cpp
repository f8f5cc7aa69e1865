#include "app/LogHandOver.h"

#include <mutex>
#include <shared_mutex>

#include "app/MainView.h"
#include "platform/MainThread.h"

struct TLogHandOver::TTarget {
    explicit TTarget(TMainView& AView) : View(&AView), AnyThread(AView.AppendsOnAnyThread()) {}

    /// Cleared on the main thread; read there, and by the workers of a view that appends
    /// on any thread, under Lock.
    TMainView* View;
    const bool AnyThread;
    std::shared_mutex Lock;
};

TLogHandOver::TLogHandOver(TMainView& AView) : FTarget(std::make_shared<TTarget>(AView)) {}

TLogHandOver::~TLogHandOver() { Detach(); }

void TLogHandOver::Append(const std::string& ALine) {
    if (FTarget->AnyThread || IsMainThread()) {
        std::shared_lock Guard(FTarget->Lock);
        if (FTarget->View) FTarget->View->AppendLog(ALine);
        return;
    }
    PostToMainThread([Target = FTarget, ALine] {
        if (Target->View) Target->View->AppendLog(ALine);
    });
}

void TLogHandOver::Detach() {
    if (!FTarget->View) return;
    // Lines the workers queued before this point still belong in the log.
    CheckSynchronize(0);
    std::scoped_lock Guard(FTarget->Lock);
    FTarget->View = nullptr;
}
