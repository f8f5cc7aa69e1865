#include "app/DialRules.h"

#include <cstdio>

std::string EscapeForLog(const std::string& AText) {
    std::string Result;
    for (const char Char : AText) {
        const auto C = static_cast<unsigned char>(Char);
        if (C == '\\') {
            Result += "\\\\";
        } else if (C < 32 || C == 127 || C == 255) {
            char Buf[5];
            std::snprintf(Buf, sizeof Buf, "\\x%02X", C);
            Result += Buf;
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
    return true;
}

bool IsValidPort(int32_t APort) { return APort >= 0 && APort <= 65535; }

bool IsCallPath(const std::string& APath) {
    const std::string::size_type P = APath.find("make_call=");
    return P != std::string::npos && P >= 1;
}

bool DialsOnMethod(const std::string& AMethod) { return AMethod == "GET"; }

namespace {
int HexDigit(char AChar) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    return -1;
}
}  // namespace

std::string DecodeNumber(const std::string& AText) {
    std::string Result;
    for (std::string::size_type I = 0; I < AText.size(); ++I) {
        const int High = AText[I] == '%' && I + 2 < AText.size() ? HexDigit(AText[I + 1]) : -1;
        const int Low = High >= 0 ? HexDigit(AText[I + 2]) : -1;
        if (Low < 0) {
            Result += AText[I];
            continue;
        }
        Result += static_cast<char>(High * 16 + Low);
        I += 2;
    }
    return Result;
}
