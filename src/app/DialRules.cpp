#include "app/DialRules.h"

#include <cstdio>

std::string EscapeForLog(const std::string& AText) {
    std::string Result;
    for (unsigned char C : AText) {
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
    for (unsigned char C : ANumber)
        if (C < 32 || C == 127 || C == 255 || C == '&')
            return false;
    return true;
}

bool IsValidPort(int32_t APort) {
    return APort >= 0 && APort <= 65535;
}
