/*
 * Gathers text formatting, number parsing, ASCII case and trimming, time stamps, random numbers
 * and sleeping. FormatV checks each conversion against the kind recorded in its argument before
 * handing it to snprintf, so a mismatch raises EConvertError instead of reading the wrong type.
 * The integer parsers share TryStrToInt and differ only in how they report failure. The random
 * functions share one generator behind a lock; the text functions keep no state between calls.
 */
#include "platform/SysUtils.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace {

[[noreturn]] void FormatError(const std::string& Fmt) {
    throw EConvertError("Format '" + Fmt + "' invalid or incompatible with argument");
}

// snprintf for one conversion whose format text we built ourselves.
template <class V>
void AppendPrintf(std::string& Out, const std::string& Conversion, V Value) {
    // Most results fit here; snprintf returns the full length needed, so a longer one is formatted
    // again at the exact size. A length of 127 still fits with its terminator, 128 does not.
    char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(small, sizeof small, Conversion.c_str(), Value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        // Appends by length and not up to a zero, so a formatted character 0 is kept.
        Out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), Conversion.c_str(), Value);
#pragma GCC diagnostic pop
    Out.append(big.data(), static_cast<size_t>(n));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Copies plain text, turns "%%" into "%" and uses one argument per conversion, in order. Too few
// arguments raise EConvertError, surplus ones are ignored. Length modifiers are not accepted: in
// "%ld" the "l" is taken as the conversion and rejected.
std::string FormatV(const std::string& Fmt, const std::vector<TFormatArg>& Args) {
    std::string out;
    size_t argIndex = 0;
    size_t i = 0;
    while (i < Fmt.size()) {
        char c = Fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < Fmt.size() && Fmt[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[flags][width][.precision]conversion; '*' is not supported.
        size_t start = i++;
        while (i < Fmt.size() && std::string_view("-+ 0#").find(Fmt[i]) != std::string_view::npos) ++i;
        while (i < Fmt.size() && std::isdigit(static_cast<unsigned char>(Fmt[i]))) ++i;
        if (i < Fmt.size() && Fmt[i] == '.') {
            ++i;
            while (i < Fmt.size() && std::isdigit(static_cast<unsigned char>(Fmt[i]))) ++i;
        }
        // The format ended inside a conversion, as in "50%" or "%-8".
        if (i >= Fmt.size()) FormatError(Fmt);
        char conv = Fmt[i++];
        // Holds everything before the conversion letter, including the percent sign: "%-08.3f"
        // leaves "%-08.3". The cases below add the length prefix and letter that match the C++
        // type they pass, which snprintf relies on.
        std::string flags = Fmt.substr(start, i - 1 - start);  // "%-08.3" part
        if (argIndex >= Args.size()) FormatError(Fmt);
        const TFormatArg& a = Args[argIndex++];
        switch (conv) {
            case 'd':
            case 'i':
                // An unsigned argument is printed with "llu" even under %d, so large values do not
                // turn negative.
                if (a.FKind == TFormatArg::fkInt)
                    AppendPrintf(out, flags + "lld", a.FInt);
                else if (a.FKind == TFormatArg::fkUInt)
                    AppendPrintf(out, flags + "llu", a.FUInt);
                else
                    FormatError(Fmt);
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                // A negative value is converted to 64 bits first, so -1 under %x prints sixteen
                // "f" digits.
                if (a.FKind == TFormatArg::fkInt)
                    AppendPrintf(out, flags + "ll" + conv, static_cast<unsigned long long>(a.FInt));
                else if (a.FKind == TFormatArg::fkUInt)
                    AppendPrintf(out, flags + "ll" + conv, a.FUInt);
                else
                    FormatError(Fmt);
                break;
            case 'c':
                // Only the low 8 bits count: 321 is 256 + 65 and prints "A".
                if (a.FKind == TFormatArg::fkInt)
                    AppendPrintf(out, flags + "c", static_cast<int>(static_cast<unsigned char>(a.FInt)));
                else if (a.FKind == TFormatArg::fkUInt)
                    AppendPrintf(out, flags + "c", static_cast<int>(static_cast<unsigned char>(a.FUInt)));
                else
                    FormatError(Fmt);
                break;
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                double v;
                if (a.FKind == TFormatArg::fkFloat)
                    v = a.FFloat;
                else if (a.FKind == TFormatArg::fkInt)
                    v = static_cast<double>(a.FInt);
                else if (a.FKind == TFormatArg::fkUInt)
                    v = static_cast<double>(a.FUInt);
                else
                    FormatError(Fmt);
                AppendPrintf(out, flags + conv, v);
                break;
            }
            case 's': {
                if (a.FKind != TFormatArg::fkText) FormatError(Fmt);
                std::string text = a.FText ? *a.FText : std::string(a.FCText);
                // A plain %s is appended directly. With a width or precision the text goes through
                // snprintf and ends at its first zero byte; both are counted in bytes, so a
                // precision can cut a multi-byte character.
                if (flags == "%") {
                    out += text;  // keeps embedded zero bytes
                } else {
                    AppendPrintf(out, flags + "s", text.c_str());
                }
                break;
            }
            case 'p':
                if (a.FKind != TFormatArg::fkPointer) FormatError(Fmt);
                AppendPrintf(out, flags + "p", a.FPointer);
                break;
            default: FormatError(Fmt);
        }
    }
    return out;
}

// Accepts leading spaces and tabs, one sign, then decimal digits or hexadecimal after "$", "x" or
// "0x". Anything after the digits, even a space, makes it fail. Value is written only on success,
// so callers can preset it.
bool TryStrToInt(const std::string& S, int32_t& Value) {
    size_t i = 0;
    const size_t n = S.size();
    while (i < n && (S[i] == ' ' || S[i] == '\t')) ++i;
    bool negative = false;
    if (i < n && (S[i] == '+' || S[i] == '-')) {
        negative = S[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < n && (S[i] == '$' || S[i] == 'x' || S[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Nothing is left after the sign or prefix, as in "", "-" or "0x".
    if (i >= n) return false;
    uint64_t v = 0;
    for (; i < n; ++i) {
        if (hex) {
            int d = HexDigit(S[i]);
            if (d < 0) return false;
            v = v * 16 + static_cast<uint64_t>(d);
            // Testing after every digit keeps v small enough that the next step cannot overflow 64
            // bits, however long the input is.
            if (v > 0xFFFFFFFFull) return false;
        } else {
            if (S[i] < '0' || S[i] > '9') return false;
            v = v * 10 + static_cast<uint64_t>(S[i] - '0');
            // The limit is one above the largest int32_t so that "-2147483648" gets through; the
            // same digits without the minus are refused once the sign is applied.
            if (v > 0x80000000ull) return false;
        }
    }
    int64_t r;
    if (hex) {
        // Hexadecimal spells the 32 bits directly.
        r = static_cast<int32_t>(static_cast<uint32_t>(v));
        // Negates in unsigned arithmetic, which wraps instead of overflowing: "$FFFFFFFF" is -1,
        // and "-$FFFFFFFF" is 1.
        if (negative) r = static_cast<int32_t>(0u - static_cast<uint32_t>(r));
    } else {
        r = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        if (r > std::numeric_limits<int32_t>::max()) return false;
    }
    Value = static_cast<int32_t>(r);
    return true;
}

int32_t StrToInt(const std::string& S) {
    int32_t v = 0;
    // For input where a bad number is an error; StrToIntDef takes the default instead, and its
    // caller cannot tell that apart from the same number given as text.
    if (!TryStrToInt(S, v)) throw EConvertError("'" + S + "' is not a valid integer value");
    return v;
}

int32_t StrToIntDef(const std::string& S, int32_t Default) {
    int32_t v = 0;
    return TryStrToInt(S, v) ? v : Default;
}

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

// Changes only the letters a to z and ignores the locale, so the bytes of UTF-8 characters pass
// through unchanged.
std::string UpperCaseAscii(std::string S) {
    for (char& c : S)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return S;
}

std::string LowerCaseAscii(std::string S) {
    for (char& c : S)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return S;
}

// Drops every byte up to 32, so tabs, line breaks and other control characters go as well as
// spaces. The cast to unsigned keeps bytes from 128 up, which a signed char would make negative
// and so trim.
std::string TrimLeft(const std::string& S) {
    size_t i = 0;
    while (i < S.size() && static_cast<unsigned char>(S[i]) <= 32) ++i;
    return S.substr(i);
}

std::string TrimRight(const std::string& S) {
    size_t n = S.size();
    while (n > 0 && static_cast<unsigned char>(S[n - 1]) <= 32) --n;
    return S.substr(0, n);
}

std::string Trim(const std::string& S) { return TrimLeft(TrimRight(S)); }

// ---- Random numbers and sleeping: the same on every platform ---------------

namespace {

std::mutex GRandomLock;  // guards GRandom
// With this fixed seed the sequence is the same in every run until Randomize is called.
std::mt19937 GRandom{12345u};

}  // namespace

std::string FormatTimeStamp(const TLocalTime& ATime) {
    // The sign is printed separately because the division would lose it for offsets under an hour:
    // -30 gives "-00:30", and -330 gives "-05:30".
    const int Offset = ATime.OffsetMinutes < 0 ? -ATime.OffsetMinutes : ATime.OffsetMinutes;
    return Format("%04d-%02d-%02dT%02d:%02d:%02d.%03d%s%02d:%02d", ATime.Year, ATime.Month, ATime.Day,
                  ATime.Hour, ATime.Minute, ATime.Second, ATime.Millisecond,
                  ATime.OffsetMinutes < 0 ? "-" : "+", Offset / 60, Offset % 60);
}

std::string LocalTimeStamp() { return FormatTimeStamp(LocalTimeNow()); }

int32_t Random(int32_t Range) {
    // Leaves the generator untouched for an empty range, and keeps the distribution below from
    // getting an upper bound under its lower one.
    if (Range <= 0) return 0;
    std::scoped_lock guard(GRandomLock);
    // Both bounds are inclusive, hence the minus 1: Range 6 gives 0 to 5.
    std::uniform_int_distribution<int32_t> d(0, Range - 1);
    return d(GRandom);
}

void Randomize() {
    // The cast keeps the low 32 bits of the clock, the part that changes fastest. The seed is
    // worked out before the lock is taken, so other threads wait only for the reseeding.
    uint32_t seed = static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    seed ^= OsRandomWord();
    std::scoped_lock guard(GRandomLock);
    GRandom.seed(seed);
}

void Sleep(int64_t Ms) {
    // Zero or a negative time returns at once.
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}
