// fuzz_str_to_int.cpp - the text-to-integer conversion against its published rules, and
// every 32-bit value written out and read back.
//
// Input: the text to convert (its first four bytes also give a value to write out).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "platform/Exception.h"
#include "platform/SysUtils.h"

namespace {

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

/// The rules as published: leading blanks, an optional sign, then decimal digits that
/// fit a signed 32-bit value, or after "$", "x", "X", "0x" or "0X" hexadecimal digits
/// spelling at most 32 bits; nothing may follow.
bool Expected(const std::string& S, int32_t& AValue) {
    size_t I = 0;
    while (I < S.size() && (S[I] == ' ' || S[I] == '\t')) ++I;
    bool Negative = false;
    if (I < S.size() && (S[I] == '+' || S[I] == '-')) Negative = S[I++] == '-';
    bool Hex = false;
    if (I < S.size() && (S[I] == '$' || S[I] == 'x' || S[I] == 'X')) {
        Hex = true;
        ++I;
    } else if (I + 1 < S.size() && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
        Hex = true;
        I += 2;
    }
    if (I == S.size()) return false;
    uint64_t V = 0;
    for (; I < S.size(); ++I) {
        const int D = Hex ? HexValue(S[I]) : (S[I] >= '0' && S[I] <= '9' ? S[I] - '0' : -1);
        if (D < 0) return false;
        V = V * (Hex ? 16 : 10) + static_cast<uint64_t>(D);
        if (V > 0xFFFFFFFFull) return false;
    }
    if (Hex) {
        const uint32_t Bits = static_cast<uint32_t>(V);
        AValue = static_cast<int32_t>(Negative ? 0u - Bits : Bits);
        return true;
    }
    if (Negative ? V > 0x80000000ull : V > 0x7FFFFFFFull) return false;
    AValue = static_cast<int32_t>(Negative ? -static_cast<int64_t>(V) : static_cast<int64_t>(V));
    return true;
}

void CheckText(const std::string& S) {
    int32_t Want = 0;
    const bool Valid = Expected(S, Want);
    int32_t Got = 12345;
    const bool Converted = TryStrToInt(S, Got);
    FuzzCheck(Converted == Valid, "a text accepted or refused against the rules");
    if (!Valid) FuzzCheck(Got == 12345, "a refused text changed the value");
    if (Valid) FuzzCheck(Got == Want, "a text converted to the wrong value");
    FuzzCheck(StrToIntDef(S, -5) == (Valid ? Want : -5), "StrToIntDef disagrees");
    bool Raised = false;
    try {
        FuzzCheck(StrToInt(S) == Want, "StrToInt disagrees");
    } catch (const EConvertError& E) {
        Raised = true;
        FuzzCheck(E.Message() == "'" + S + "' is not a valid integer value", "the conversion error's text");
    }
    FuzzCheck(Raised == !Valid, "StrToInt raised for a valid text or not for an invalid one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    CheckText(Text);

    uint32_t Bits = 0;
    std::memcpy(&Bits, Data, Size < 4 ? Size : 4);
    const auto Value = static_cast<int32_t>(Bits);
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "$%X", Bits);
    for (const std::string& Written : {IntToStr(Value), std::string(" \t") + IntToStr(Value), std::string(Hex),
                                       std::string("0x") + (Hex + 1)}) {
        int32_t Read = 0;
        FuzzCheck(TryStrToInt(Written, Read) && Read == Value, "a value written out does not read back");
    }
    return 0;
}
