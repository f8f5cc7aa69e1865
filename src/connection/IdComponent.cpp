#include "connection/IdComponent.h"

#include <memory>
#include <mutex>

#include "stack/IdStack.h"

const std::array<const char*, 6> StatusTemplates = {
    "Resolving hostname %s.", "Connecting to %s.", "Connected.",
    "Disconnecting from %s.", "Not connected.",    "%s",
};

namespace {

// One lock covers the count and the stack's existence together, so the stack
// is created once, never freed while counted, and no update is lost when
// components come and go on several threads.
std::mutex GStackLock;
int32_t GStackUsers = 0;           // guarded by GStackLock
std::unique_ptr<TIdStack> GStack;  // guarded by GStackLock; TheStack mirrors it

}  // namespace

int32_t StackUsers() {
    std::scoped_lock Guard(GStackLock);
    return GStackUsers;
}

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    std::scoped_lock Guard(GStackLock);
    if (!GStack) {
        GStack = CreatePlatformStack();
        TheStack = GStack.get();
    }
    ++GStackUsers;
}

TIdComponent::~TIdComponent() {
    std::scoped_lock Guard(GStackLock);
    if (--GStackUsers == 0) {
        TheStack = nullptr;
        GStack.reset();
    }
}

void TIdComponent::ReportStatus(TIdStatus AStatus, const std::string& AArgument) {
    if (!OnStatus) return;
    // The templates hold at most one placeholder, and the argument is taken as
    // it is: a "%" in a host name must not be read as formatting.
    std::string Text = StatusTemplates[AStatus];
    const auto At = Text.find("%s");
    if (At != std::string::npos) Text.replace(At, 2, AArgument);
    OnStatus(this, AStatus, Text);
}

void TIdComponent::WorkStarted(TWorkMode AWorkMode, int32_t AWorkCountMax) {
    TIdWorkInfo& Work = FWorkState[AWorkMode];
    ++Work.Level;
    if (Work.Level == 1) {
        Work.Count = 0;
        if (OnWorkBegin) OnWorkBegin(this, AWorkMode, AWorkCountMax);
    }
}

void TIdComponent::WorkProgress(TWorkMode AWorkMode, int32_t ACount) {
    TIdWorkInfo& Work = FWorkState[AWorkMode];
    if (Work.Level <= 0) return;
    Work.Count += ACount;
    if (OnWork) OnWork(this, AWorkMode, Work.Count);
}

void TIdComponent::WorkFinished(TWorkMode AWorkMode) {
    TIdWorkInfo& Work = FWorkState[AWorkMode];
    if (Work.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
    --Work.Level;
}
