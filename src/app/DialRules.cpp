/*
 * Stateless checks on a call's number and port, plus the escaping that keeps log text unambiguous.
 */
#include "app/DialRules.h"

#include <cstdio>

std::string EscapeForLog(const std::string& AText) {
    std::string Result;
    for (const char Char : AText) {
        // Unsigned first: where char is signed, bytes from 128 up would be negative and count as
        // below 32.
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
    // An empty number passes as well.
    return true;
}

bool IsValidPort(int32_t APort) { return APort >= 0 && APort <= 65535; }
