// CallOutcome.h - what became of a call, and how its HTTP answer says so.
#pragma once

#include <string>

/// Body of the answer to a call that was not placed, followed by the reason.
inline constexpr const char* CallNotPlacedText = "Call not placed: ";
/// The reason given when closing the program cut a call short.
inline constexpr const char* ClosingReason = "Quorvel is closing";

enum class TCallResult {
    crPlaced,       // the four command lines were written
    crUnreachable,  // no session could be opened (or the port setting is unusable)
    crBusy,         // another session is open, or being opened
    crLost,         // the session ended, or was closed, before the call was done
    crClosing,      // the program is closing and cut the call short
};

struct TCallOutcome {
    TCallResult Result = TCallResult::crPlaced;
    /// For a call not placed: the line that was logged, or for crClosing the reason.
    std::string Line;
};

/// The HTTP status of the answer: the caller's client must not take a call for
/// dialled when it was not, and may tell a softphone it cannot reach (or a program going
/// away) from one that is busy or lost the session half-way.
constexpr int AnswerStatus(TCallResult AResult) {
    switch (AResult) {
        case TCallResult::crPlaced: return 200;
        case TCallResult::crBusy: return 409;
        case TCallResult::crLost: return 502;
        case TCallResult::crUnreachable:
        case TCallResult::crClosing: break;
    }
    return 503;
}
