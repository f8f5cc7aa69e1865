#include "util/IdGlobal.h"

#include <algorithm>

#include "platform/MainThread.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Thread.h"

namespace {

using TFirstPosFn = int (*)(const std::string&, const std::string&);

int FirstPosWithPlatformLeadBytes(const std::string& ASubStr, const std::string& AText) {
    static const TLeadByteSet leadBytes = LeadBytes();
    return FirstPosLeadByteAware(ASubStr, AText, leadBytes);
}

// Chosen once, during static initialisation (before any thread exists),
// from the code page's lead bytes.
const TFirstPosFn GFirstPos = LeadBytes().any() ? &FirstPosWithPlatformLeadBytes : &FirstPosPlain;

}  // namespace

int FirstPosPlain(const std::string& ASubStr, const std::string& AText) {
    // Without this test find would match an empty text at offset 0 and the result would be 1.
    if (ASubStr.empty()) return 0;
    size_t p = AText.find(ASubStr);
    return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

int FirstPosLeadByteAware(const std::string& ASubStr, const std::string& AText,
                          const TLeadByteSet& ALeadBytes) {
    // The size test also keeps the unsigned subtraction below from wrapping round.
    if (ASubStr.empty() || ASubStr.size() > AText.size()) return 0;
    const size_t last = AText.size() - ASubStr.size();
    size_t i = 0;
    // With 0x81 as a lead byte, a search for "A" in the bytes 81 41 41 steps from offset 0 to 2
    // and returns 3; the 41 at offset 1 belongs to the first character.
    while (i <= last) {
        if (AText.compare(i, ASubStr.size(), ASubStr) == 0) return static_cast<int>(i) + 1;
        // A lead byte and its trail byte are one character: never start inside it.
        i += ALeadBytes.test(static_cast<unsigned char>(AText[i])) ? 2 : 1;
    }
    return 0;
}

int FirstPos(const std::string& ASubStr, const std::string& AText) { return GFirstPos(ASubStr, AText); }

std::string CutToken(std::string& AInput, const std::string& ADelim, bool ARemove) {
    int p;
    // A zero-byte delimiter is searched for directly, so it is found even right after a lead byte,
    // where the aware search would step over it.
    if (ADelim.size() == 1 && ADelim[0] == '\0') {
        size_t q = AInput.find('\0');
        p = q == std::string::npos ? 0 : static_cast<int>(q) + 1;
    } else {
        p = FirstPos(ADelim, AInput);
    }
    // An empty ADelim ends up here too, because FirstPos gives 0 for it.
    if (p == 0) {
        std::string whole = AInput;
        if (ARemove) AInput.clear();
        return whole;
    }
    std::string token = AInput.substr(0, static_cast<size_t>(p) - 1);
    if (ARemove) AInput.erase(0, static_cast<size_t>(p) - 1 + ADelim.size());
    return token;
}

int LastPos(const std::string& ASubStr, const std::string& AText, int AStart) {
    const int textLen = static_cast<int>(AText.size());
    const int subLen = static_cast<int>(ASubStr.size());
    if (AStart == -1) AStart = textLen;
    // The last start at which ASubStr still fits: 4 for a text of 5 and a search text of 2. When
    // ASubStr is longer by a byte or more the start drops to 0 or below, and the loop does not
    // run.
    if (AStart >= textLen - subLen + 1) AStart = textLen - subLen + 1;
    for (int i = AStart; i >= 1; --i) {
        if (EqualsIgnoreCase(AText.substr(static_cast<size_t>(i) - 1, static_cast<size_t>(subLen)), ASubStr))
            return i;
    }
    return 0;
}

bool EqualsIgnoreCase(const std::string& A, const std::string& B) { return CompareTextLocale(A, B) == 0; }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DecodeUrlText(const std::string& AText) {
    std::string out;
    out.reserve(AText.size());
    const size_t n = AText.size();
    size_t i = 0;
    while (i < n) {
        char c = AText[i];
        if (c == '+') {
            out += ' ';
            ++i;
            continue;
        }
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // Up to two characters follow the '%'; all of them must be hex digits.
        size_t take = std::min<size_t>(2, n - i - 1);
        int value = 0;
        bool ok = take > 0;
        for (size_t k = 1; k <= take; ++k) {
            int d = HexDigitValue(AText[i + k]);
            if (d < 0) {
                ok = false;
                break;
            }
            value = value * 16 + d;
        }
        // A '+' among them has already become a blank, which is no hex digit.
        if (ok && value >= 1 && value <= 255) out += static_cast<char>(value);
        i += 1 + take;
    }
    return out;
}

bool IsDigitChar(char C) { return C >= '0' && C <= '9'; }

int32_t MinInt(int32_t A, int32_t B) { return A < B ? A : B; }

int32_t FileSizeByPath(const std::string& APath) {
    TFileStream f(APath, fmOpenRead | fmShareDenyNone);
    return static_cast<int32_t>(f.Size());
}

void PauseMs(uint32_t AMs) { Sleep(static_cast<int64_t>(AMs)); }

bool OnMainThread() { return IsMainThread(); }

bool IsCallingThread(const TThread* AThread) {
    return AThread != nullptr && AThread->ThreadID() == CurrentThreadId();
}
