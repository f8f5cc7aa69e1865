// CoderRun.h - feeds a coder its input piece by piece and gathers what it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TIdCoder;

/// What one run of a coder handed out: the coded data joined, and the notices in order.
struct TCoderOutput {
    std::string Data;
    std::string Notices;  // each notice item followed by "\n"
    /// The coder raised EIdTableNotFound (what it had queued before is still gathered).
    bool Raised = false;

    bool operator==(const TCoderOutput&) const = default;
};

/// Feeds AText in pieces whose sizes follow APattern (0: all at once; else
/// 1 to 64 bytes), finishes the input and takes every item. A character
/// outside the alphabet ends the run (Raised); other exceptions propagate.
TCoderOutput RunCoder(TIdCoder& ACoder, std::string_view AText, uint8_t APattern);
