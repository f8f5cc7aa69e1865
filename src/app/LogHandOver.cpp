#include "app/LogHandOver.h"

#include "app/MainView.h"
#include "platform/MainThread.h"

/// Only the main thread reads or clears View, so it needs no lock.
struct TLogHandOver::TTarget {
    TMainView* View;
};

TLogHandOver::TLogHandOver(TMainView& AView) : FTarget(std::make_shared<TTarget>(TTarget{&AView})) {}

TLogHandOver::~TLogHandOver() { Detach(); }

void TLogHandOver::Append(const std::string& ALine) {
    if (IsMainThread()) {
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
    FTarget->View = nullptr;
}
