#include "connection/IdAntiFreezeBase.h"

#include "stack/IdSocketHandle.h"
#include "util/IdGlobal.h"

// Written and read on the main thread only: AntiFreezeStep looks at it only
// after making sure it runs there.
TIdAntiFreezeBase* TheAntiFreeze = nullptr;

namespace {

/// How the socket handles' main-thread waits reach the one instance: slices of its
/// IdleTimeOut while it is active, and its step after each.
class TAntiFreezeWaitHook : public TIdMainThreadWaitHook {
public:
    int WaitSliceMs() const override {
        return TheAntiFreeze != nullptr && TheAntiFreeze->Active() ? TheAntiFreeze->IdleTimeOut() : 0;
    }
    void AfterWaitSlice(bool AIdle) override { AntiFreezeStep(AIdle); }
};

TAntiFreezeWaitHook GWaitHook;

}  // namespace

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    if (TheAntiFreeze != nullptr) {
        throw EIdMoreThanOneTIdAntiFreeze("Only one TIdAntiFreeze can exist per application.");
    }
    TheAntiFreeze = this;
    MainThreadWaitHook = &GWaitHook;
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
    if (TheAntiFreeze != this) return;
    TheAntiFreeze = nullptr;
    MainThreadWaitHook = nullptr;
}

void AntiFreezeStep(bool AIdle, bool AForce) {
    if (!OnMainThread() || TheAntiFreeze == nullptr) return;
    if ((AIdle || !TheAntiFreeze->OnlyWhenIdle() || AForce) && TheAntiFreeze->Active()) {
        TheAntiFreeze->ProcessPending();
    }
}
