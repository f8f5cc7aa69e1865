// FuzzInput.cpp - reading choices and texts off the front of a fuzz input.
#include "FuzzInput.h"

#include <algorithm>

// Reads consume FRest, a view into the caller's buffer, so their order decides what each one gets,
// and the view returned by Rest lasts no longer than that buffer.
uint8_t TFuzzInput::Byte() {
    if (FRest.empty()) return 0;
    const auto Result = static_cast<uint8_t>(FRest.front());
    FRest.remove_prefix(1);
    return Result;
}

std::string TFuzzInput::ShortText() {
    const size_t Length = std::min<size_t>(Byte(), FRest.size());
    std::string Result(FRest.substr(0, Length));
    FRest.remove_prefix(Length);
    return Result;
}

std::string TFuzzInput::TextToZero() {
    const size_t Zero = FRest.find('\0');
    const size_t Length = Zero == std::string_view::npos ? FRest.size() : Zero;
    std::string Result(FRest.substr(0, Length));
    // With "ab", a zero byte and "c", this returns "ab" and leaves "c".
    FRest.remove_prefix(Zero == std::string_view::npos ? Length : Length + 1);
    return Result;
}

std::string_view TFuzzInput::Rest() {
    const std::string_view Result = FRest;
    FRest = std::string_view();
    return Result;
}
