#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "util/IdBaseComponent.h"

/// Connection status values reported through OnStatus.
enum TIdStatus { lsLookingUpHost, lsOpening, lsOpen, lsClosing, lsClosed, lsFreeText };
/// The direction of a unit of work.
enum TWorkMode { wkReceive, wkSend };

class TIdComponent;

using TIdStatusEvent =
    std::function<void(TComponent* axSender, TIdStatus axStatus, const std::string& asStatusText)>;
using TWorkBeginEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int32_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int32_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode)>;

/// The text template of each status, indexed by TIdStatus ("%s" takes the argument).
extern const std::array<const char*, 6> StatusTemplates;

/// Progress of one direction: bytes reported since the outermost unit began,
/// and how many units are open.
struct TIdWorkInfo {
    int32_t Count = 0;
    int32_t Level = 0;
};

/// Root of the connection-bearing components.
///
/// While at least one TIdComponent exists the process has a socket stack
/// (TheStack): the first one constructed creates it, the last one destroyed
/// frees it. The count and the create/free decision are made under one lock,
/// so components may be constructed and destroyed on any threads at once.
///
/// Status and work events run on the thread that did the work. The work state
/// belongs to the thread that reads or writes on this component.
class TIdComponent : public TIdBaseComponent {
public:
    /// Creates TheStack when none exists; a failure there propagates and
    /// nothing is counted.
    explicit TIdComponent(TComponent* AOwner);
    /// Frees TheStack when this was the last component.
    ~TIdComponent() override;

    /// Raises OnStatus with the status's template filled with AArgument; does
    /// nothing (not even formatting) without a handler.
    void ReportStatus(TIdStatus AStatus, const std::string& AArgument = std::string());

    /// Opens a unit; only the outermost one resets the count and raises OnWorkBegin.
    virtual void WorkStarted(TWorkMode AWorkMode, int32_t AWorkCountMax);
    /// Adds to the open unit's count and raises OnWork with the running total;
    /// ignored outside a unit.
    virtual void WorkProgress(TWorkMode AWorkMode, int32_t ACount);
    /// Closes a unit; the outermost one raises OnWorkEnd (before the level drops).
    virtual void WorkFinished(TWorkMode AWorkMode);

    const TIdWorkInfo& WorkState(TWorkMode AWorkMode) const noexcept { return FWorkState[AWorkMode]; }

    TIdStatusEvent OnStatus;
    TWorkEvent OnWork;
    TWorkBeginEvent OnWorkBegin;
    TWorkEndEvent OnWorkEnd;

private:
    std::array<TIdWorkInfo, 2> FWorkState{};
};

/// The number of TIdComponent instances constructed and not yet destroyed.
int32_t StackUsers();
