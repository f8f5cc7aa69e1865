// CallOutcome.h - what became of a call, and how its HTTP answer says so.
#pragma once

#include <chrono>
#include <string>

/// Body of the answer to a call that was not placed, followed by the reason.
inline constexpr const char* CallNotPlacedText = "Call not placed: ";
/// Body of the answer to a call whose lines all went out, or at least the one that
/// dials, without the softphone showing that it took them; followed by the reason.
inline constexpr const char* CallNotConfirmedText = "Call sent, not confirmed: ";
/// The reason given when closing the program cut a call short.
inline constexpr const char* ClosingReason = "Quorvel is closing";

/// How long a call waits after "exit" for the softphone to end the session. That end is
/// the softphone's word that it read every line. A softphone on the same machine gives it
/// within milliseconds, unless it is still busy starting the call that "HookOff" asked
/// for; past the bound it is taken for stuck, and its caller (and every call refused as
/// busy meanwhile) waits no longer.
inline constexpr std::chrono::milliseconds SessionEndWait{2000};

enum class TCallResult {
    crPlaced,       // the four command lines went out and the softphone ended the session
    crUnconfirmed,  // "HookOff" went out, but the softphone did not show it took the lines
    crUnreachable,  // no session could be opened (or the port setting is unusable)
    crBusy,         // another session is open, or being opened
    crLost,         // the session ended, or was closed, before "HookOff" went out
    crClosing,      // the program is closing and cut the call short before "HookOff"
};

struct TCallOutcome {
    TCallResult Result = TCallResult::crPlaced;
    /// For a call not placed or not confirmed: the line that was logged, or for
    /// crClosing the reason.
    std::string Line;
};

/// The HTTP status of the answer: the caller's client must not take a call for
/// dialled when it was not, and may tell a softphone it cannot reach (or a program going
/// away) from one that is busy or lost the session half-way. A call that may be
/// dialling is accepted, not failed: asking again could dial twice.
constexpr int AnswerStatus(TCallResult AResult) {
    switch (AResult) {
        case TCallResult::crPlaced: return 200;
        case TCallResult::crUnconfirmed: return 202;
        case TCallResult::crBusy: return 409;
        case TCallResult::crLost: return 502;
        case TCallResult::crUnreachable:
        case TCallResult::crClosing: break;
    }
    return 503;
}

/// The body of the answer to a call that was not placed, or not confirmed.
inline std::string AnswerText(const TCallOutcome& AOutcome) {
    return (AOutcome.Result == TCallResult::crUnconfirmed ? CallNotConfirmedText : CallNotPlacedText) +
           AOutcome.Line;
}
