#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/StringList.h"

/// The header lines of one HTTP message: one header per line as name,
/// separator, value, where a long header may go on over following lines that
/// begin with a space or a tab (continuation lines).
///
/// Names are looked up without regard to case; reading a value joins its
/// continuation lines, writing a value wraps it into continuation lines.
/// Lines may also be added with the plain list operations (the request
/// reader appends each received line as it is).
///
/// Belongs to one request or response and is used by one thread at a time;
/// it has no lock.
class TIdHeaderList : public TStringList {
public:
    TIdHeaderList();
    ~TIdHeaderList() override;

    /// Written between name and value (": "); its right-trimmed form (":")
    /// ends the name when a line is read.
    const std::string& HeaderSeparator() const noexcept { return FHeaderSeparator; }
    void SetHeaderSeparator(const std::string& AValue) { FHeaderSeparator = AValue; }
    /// When false (the default), names read from lines come back upper-cased
    /// (ASCII letters only).
    bool NamesCaseSensitive() const noexcept { return FNamesCaseSensitive; }
    void SetNamesCaseSensitive(bool AValue) noexcept { FNamesCaseSensitive = AValue; }
    /// Reading a value joins the continuation lines that follow (default true).
    bool JoinContinuations() const noexcept { return FJoinContinuations; }
    void SetJoinContinuations(bool AValue) noexcept { FJoinContinuations = AValue; }
    /// Writing a value wraps it and drops the old continuation lines (default true).
    bool WrapLongLines() const noexcept { return FWrapLongLines; }
    void SetWrapLongLines(bool AValue) noexcept { FWrapLongLines = AValue; }
    /// Column limit of the wrapping (78).
    int32_t WrapWidth() const noexcept { return FWrapWidth; }
    void SetWrapWidth(int32_t AValue) noexcept { FWrapWidth = AValue; }

    /// The name part of the line at Index: everything before the name
    /// separator, untrimmed; "" when the line has no separator.
    std::string HeaderNameAt(int Index) const;
    /// The value of the line at Index with its continuation lines joined and
    /// leading blanks removed; "" for Index -1.
    std::string HeaderValueAt(int Index) const;
    /// Index of the first line whose name matches AName (case ignored), or -1.
    int FindHeader(const std::string& AName) const;
    /// The value of the first header named AName; "" when there is none.
    std::string HeaderValue(const std::string& AName) const;
    /// Replaces the first header named AName in place, appends it when absent,
    /// or deletes it (with its continuation lines while wrapping) when AValue
    /// is empty. The name is written as given.
    void SetHeaderValue(const std::string& AName, const std::string& AValue);
    /// Appends the value of every header named AName to ADest, in list order.
    /// A null ADest is ignored.
    void CollectHeaderValues(const std::string& AName, TStringList* ADest) const;
    /// Deletes the continuation lines directly after Index.
    void RemoveContinuationLines(int Index);
    /// AText wrapped at WrapWidth into lines: the first is the start of the
    /// header, every further one begins with a blank. Empty text, empty list.
    std::unique_ptr<TStringList> WrapIntoLines(const std::string& AText) const;
    /// Replaces the line at Index by the wrapped lines of AText, in order.
    void ReplaceWithWrapped(const std::string& AText, int Index);

    /// ALine with ABreakStr inserted where it must be broken to stay within
    /// AMaxCol columns. Breaks come only after a character of ABreakChars that
    /// lies outside double quotes, or at a break text already in the line; a
    /// line without such a place is never broken. Lead bytes of the code page
    /// and the byte after them are one unit.
    static std::string WrapHeaderText(const std::string& ALine, const std::string& ABreakStr,
                                      const std::string& ABreakChars, int32_t AMaxCol);

private:
    static bool IsContinuationLine(const std::string& ALine);

    std::string FHeaderSeparator = ": ";
    bool FNamesCaseSensitive = false;
    bool FJoinContinuations = true;
    bool FWrapLongLines = true;
    int32_t FWrapWidth = 78;
};
