#pragma once

#include <cstdint>

#include "util/IdBaseComponent.h"
#include "util/IdException.h"

/// "Only one TIdAntiFreeze can exist per application."
class EIdMoreThanOneTIdAntiFreeze : public EIdException {
public:
    using EIdException::EIdException;
};

/// Lets a main-thread caller blocked in a socket wait keep other work going:
/// while an active instance exists, waits are cut into slices of IdleTimeOut
/// milliseconds and ProcessPending runs between them, on the main thread only.
/// At most one exists; it is created and destroyed on the main thread.
class TIdAntiFreezeBase : public TIdBaseComponent {
public:
    /// Raises EIdMoreThanOneTIdAntiFreeze when one exists already.
    explicit TIdAntiFreezeBase(TComponent* AOwner);
    ~TIdAntiFreezeBase() override;

    /// The processing step itself.
    virtual void ProcessPending() = 0;

    bool Active() const noexcept { return FActive; }
    void SetActive(bool AValue) noexcept { FActive = AValue; }
    bool ApplicationHasPriority() const noexcept { return FApplicationHasPriority; }
    void SetApplicationHasPriority(bool AValue) noexcept { FApplicationHasPriority = AValue; }
    int32_t IdleTimeOut() const noexcept { return FIdleTimeOut; }
    void SetIdleTimeOut(int32_t AValue) noexcept { FIdleTimeOut = AValue; }
    bool OnlyWhenIdle() const noexcept { return FOnlyWhenIdle; }
    void SetOnlyWhenIdle(bool AValue) noexcept { FOnlyWhenIdle = AValue; }

private:
    bool FActive = true;
    bool FApplicationHasPriority = true;
    int32_t FIdleTimeOut = 250;
    bool FOnlyWhenIdle = true;
};

/// The one anti-freeze instance, or null.
extern TIdAntiFreezeBase* TheAntiFreeze;

/// Runs ProcessPending when called on the main thread with an active instance
/// and (AIdle or AForce or not OnlyWhenIdle); does nothing otherwise.
void AntiFreezeStep(bool AIdle = false, bool AForce = false);
