// FuzzInput.h - takes a fuzz input apart into the choices and texts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Reads a fuzz input from the front. Past the end every read gives zero or
/// an empty text, so a target never has to check what is left.
class TFuzzInput {
public:
    TFuzzInput(const uint8_t* AData, size_t ASize) : FRest(reinterpret_cast<const char*>(AData), ASize) {}

    bool Empty() const noexcept { return FRest.empty(); }
    /// The next byte, 0 past the end.
    uint8_t Byte();
    /// The next byte as a choice among ACount values (ACount > 0).
    unsigned Choice(unsigned ACount) { return Byte() % ACount; }
    /// A text led by its length byte (at most 255 bytes).
    std::string ShortText();
    /// The text up to the next zero byte (which is dropped), or everything left.
    std::string TextToZero();
    /// Everything not read yet.
    std::string_view Rest();

private:
    std::string_view FRest;
};
