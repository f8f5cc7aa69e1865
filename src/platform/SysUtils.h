#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Exception.h"

/// Operating-system thread identifier (comparable across threads).
using TThreadID = uint64_t;
/// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;
/// The set of lead-byte values of the current code page.
using TLeadByteSet = std::bitset<256>;

// ---- Formatting -------------------------------------------------------------

/// One argument of Format, captured by kind so the format text is checked
/// against it at run time.
class TFormatArg {
public:
    enum TKind { fkInt, fkUInt, fkFloat, fkText, fkPointer };

    template <class T>
    requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char>) TFormatArg(T V)
        : FKind(fkInt), FInt(V) {}
    template <class T>
    requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) TFormatArg(T V)
        : FKind(fkUInt), FUInt(V) {}
    TFormatArg(bool V) : FKind(fkInt), FInt(V ? 1 : 0) {}
    TFormatArg(char V) : FKind(fkInt), FInt(static_cast<unsigned char>(V)) {}
    TFormatArg(double V) : FKind(fkFloat), FFloat(V) {}
    TFormatArg(float V) : FKind(fkFloat), FFloat(V) {}
    TFormatArg(const std::string& V) : FKind(fkText), FText(&V) {}
    TFormatArg(const char* V) : FKind(fkText), FCText(V ? V : "") {}
    TFormatArg(const void* V) : FKind(fkPointer), FPointer(V) {}

    TKind FKind;
    long long FInt = 0;
    unsigned long long FUInt = 0;
    double FFloat = 0;
    const std::string* FText = nullptr;
    const char* FCText = nullptr;
    const void* FPointer = nullptr;
};

/// printf-style formatting into a byte string: %[-+ 0#][width][.prec] with
/// d i u x X o c s f e E g G p and %%. %d/%u/%x accept any integer, %s any
/// text (std::string may hold zero bytes), %f/%e/%g any number. A conversion
/// that does not fit its argument, or a missing argument, raises EConvertError
/// "Format '%s' invalid or incompatible with argument". Thread-safe.
std::string FormatV(const std::string& Fmt, const std::vector<TFormatArg>& Args);

template <class... A>
std::string Format(const std::string& Fmt, const A&... Args) {
    return FormatV(Fmt, std::vector<TFormatArg>{TFormatArg(Args)...});
}

// ---- Text and numbers -------------------------------------------------------

/// The standard text-to-integer conversion: leading blanks, an optional sign,
/// then decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or
/// "0X"; nothing may follow. Decimal must fit a signed 32-bit integer;
/// hexadecimal may use all 32 bits ("$FFFFFFFF" is -1). Anything else raises
/// EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(const std::string& S);
/// As StrToInt, but returns Default instead of raising.
int32_t StrToIntDef(const std::string& S, int32_t Default);
/// As StrToInt; returns false (Value untouched) instead of raising.
bool TryStrToInt(const std::string& S, int32_t& Value);
std::string IntToStr(int64_t Value);

/// Compares two whole texts (full lengths, zero bytes included) ignoring case
/// under the user's locale: ASCII case folding on POSIX. <0, 0 or >0.
int CompareTextLocale(const std::string& A, const std::string& B);
/// ASCII-only upper/lower case.
std::string UpperCaseAscii(std::string S);
std::string LowerCaseAscii(std::string S);
/// Blanks and control characters (code <= 32) removed from both ends / one end.
std::string Trim(const std::string& S);
std::string TrimLeft(const std::string& S);
std::string TrimRight(const std::string& S);

/// Lead bytes of the current code page: empty on POSIX (UTF-8 / single-byte).
TLeadByteSet LeadBytes();

// ---- Time, random numbers, threads ------------------------------------------

/// The current local date and time.
TDateTime Now();
/// A moment of local time in its parts; OffsetMinutes is local time minus UTC.
struct TLocalTime {
    int Year, Month, Day, Hour, Minute, Second, Millisecond, OffsetMinutes;
};
/// The current local time in parts.
TLocalTime LocalTimeNow();
/// ISO 8601 with milliseconds and the offset from UTC: "2026-12-25T02:05:56.123+01:00".
std::string FormatTimeStamp(const TLocalTime& ATime);
/// FormatTimeStamp(LocalTimeNow()).
std::string LocalTimeStamp();
/// Pseudo-random integer in [0, Range) (0 when Range <= 0). Thread-safe.
int32_t Random(int32_t Range);
/// Reseeds Random from the clock and the OS random source.
void Randomize();
/// Platform part of Randomize: a word from the OS random source, taken without
/// waiting for it; 0 when the source has none ready.
uint32_t OsRandomWord();
/// Bytes from the operating system's cryptographic random source; raises
/// EPlatformError when that source fails. Thread-safe.
std::string CryptoRandomBytes(size_t Count);
/// Blocks the calling thread for Ms milliseconds (nothing happens for Ms <= 0).
void Sleep(int64_t Ms);
/// Monotonic milliseconds since an arbitrary start.
uint64_t TickCountMs();
/// Identifier of the calling thread.
TThreadID CurrentThreadId();

// ---- Files ------------------------------------------------------------------

/// The process's current working directory (no trailing separator).
std::string GetCurrentDir();
/// The character that separates path elements ('/' on POSIX).
char PathDelim();
/// The platform's line end for text files ("\n" on POSIX, "\r\n" on Windows).
const char* LineBreak();
bool FileExists(const std::string& FileName);
/// False when FileName names its place on its own: from the root on POSIX; from a
/// drive or a root ("C:\x", "C:x", "\x", "\\server\x", "/x") on Windows.
bool IsRelativePath(const std::string& FileName);
/// The directory part of FileName with its trailing separator ("" when it has none).
std::string ExtractFilePath(const std::string& FileName);
/// The system's own words for an error number of its file calls (errno on POSIX,
/// GetLastError on Windows), for messages that must say why.
std::string SystemErrorText(int AError);
/// The error number of the calling thread's last failed file call.
int LastSystemError();
/// Renames OldName to NewName, replacing NewName when it exists. False when the system
/// refuses (the reason is lost: callers only need to know that it did not happen).
bool RenameFile(const std::string& OldName, const std::string& NewName);
