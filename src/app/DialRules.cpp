#include "app/DialRules.h"

#include <cstdio>

#include "util/IdGlobal.h"

namespace {

/// The length of the UTF-8 sequence at AText[I] when it encodes a character that shows
/// nothing or reorders the text around it: a C1 control (U+0080 to U+009F), a
/// direction mark or embedding, override or isolate (U+061C, U+200E, U+200F, U+202A to
/// U+202E, U+2066 to U+2069), or a line or paragraph separator (U+2028, U+2029); else 0.
size_t HiddenSequenceLength(const std::string& AText, size_t I) {
    const auto Byte = [&AText](size_t J) -> unsigned char {
        return J < AText.size() ? static_cast<unsigned char>(AText[J]) : static_cast<unsigned char>(0);
    };
    const unsigned char A = Byte(I), B = Byte(I + 1), C = Byte(I + 2);
    if (A == 0xC2 && B >= 0x80 && B <= 0x9F) return 2;
    if (A == 0xD8 && B == 0x9C) return 2;
    if (A == 0xE2 && B == 0x80 && (C == 0x8E || C == 0x8F || (C >= 0xA8 && C <= 0xAE))) return 3;
    if (A == 0xE2 && B == 0x81 && C >= 0xA6 && C <= 0xA9) return 3;
    return 0;
}

void AppendHexEscape(std::string& AResult, unsigned char C) {
    char Buf[5];
    std::snprintf(Buf, sizeof Buf, "\\x%02X", C);
    AResult += Buf;
}

}  // namespace

std::string EscapeForLog(const std::string& AText) {
    std::string Result;
    for (size_t I = 0; I < AText.size(); ++I) {
        const auto C = static_cast<unsigned char>(AText[I]);
        if (const size_t Hidden = HiddenSequenceLength(AText, I); Hidden > 0) {
            for (size_t J = 0; J < Hidden; ++J)
                AppendHexEscape(Result, static_cast<unsigned char>(AText[I + J]));
            I += Hidden - 1;
        } else if (C == '\\') {
            Result += "\\\\";
        } else if (C < 32 || C == 127 || C == 255) {
            AppendHexEscape(Result, C);
        } else {
            Result += static_cast<char>(C);
        }
    }
    return Result;
}

bool IsSafeNumber(const std::string& ANumber) {
    for (const char Char : ANumber) {
        const auto C = static_cast<unsigned char>(Char);
        if (C < 32 || C == 127 || C == 255 || C == '&') return false;
    }
    // An empty number passes as well.
    return true;
}

bool IsValidPort(int32_t APort) { return APort >= 0 && APort <= 65535; }

bool IsCallPath(const std::string& APath) {
    const std::string::size_type P = APath.find("make_call=");
    return P != std::string::npos && P >= 1;
}

bool DialsOnMethod(const std::string& AMethod) { return AMethod == "GET"; }

std::string DecodeNumber(const std::string& AText) {
    std::string Result;
    for (std::string::size_type I = 0; I < AText.size(); ++I) {
        const int High = AText[I] == '%' && I + 2 < AText.size() ? HexDigitValue(AText[I + 1]) : -1;
        const int Low = High >= 0 ? HexDigitValue(AText[I + 2]) : -1;
        if (Low < 0) {
            Result += AText[I];
            continue;
        }
        Result += static_cast<char>(High * 16 + Low);
        I += 2;
    }
    return Result;
}
