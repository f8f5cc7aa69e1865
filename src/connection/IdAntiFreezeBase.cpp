#include "connection/IdAntiFreezeBase.h"

#include "util/IdGlobal.h"

// Written and read on the main thread only: AntiFreezeStep looks at it only
// after making sure it runs there.
TIdAntiFreezeBase* TheAntiFreeze = nullptr;

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    if (TheAntiFreeze != nullptr) {
        throw EIdMoreThanOneTIdAntiFreeze("Only one TIdAntiFreeze can exist per application.");
    }
    TheAntiFreeze = this;
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
    if (TheAntiFreeze == this) TheAntiFreeze = nullptr;
}

void AntiFreezeStep(bool AIdle, bool AForce) {
    if (!OnMainThread() || TheAntiFreeze == nullptr) return;
    if ((AIdle || !TheAntiFreeze->OnlyWhenIdle() || AForce) && TheAntiFreeze->Active()) {
        TheAntiFreeze->ProcessPending();
    }
}
