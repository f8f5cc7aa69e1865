#pragma once

#include <string>

/// Reads a settings file in the private-profile (INI) format:
/// "[Section]" lines and "Key=Value" lines below them.
///
/// - Sections and keys are matched without regard to (ASCII) case; blanks
///   around section names, keys and values are trimmed.
/// - One pair of matching enclosing quotes (" or ') is removed from a value.
/// - The first matching section and, inside it, the first matching key win.
/// - Lines whose first non-blank character is ';' are comments; there are no
///   comments after a value.
/// - A value is returned up to 2047 characters.
/// - Every read consults the file at that moment; a missing or unreadable file
///   behaves as an empty one. The file is never written.
/// - On POSIX a '\' in the file name is taken as a path separator.
/// Thread-safe (no state besides the name).
class TIniFile {
public:
    explicit TIniFile(std::string AFileName);

    const std::string& FileName() const noexcept { return FFileName; }

    /// The value, or Default when the section or key is missing. A key present
    /// with an empty value gives "".
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    /// ReadString converted with StrToIntDef: a missing key, an empty value or a
    /// text that does not convert gives Default.
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;

    /// Longest value text returned.
    static constexpr size_t MaxValueLength = 2047;

private:
    /// Platform part: the value of Ident in Section as the file is now; false when
    /// the key is missing.
    bool Lookup(const std::string& Section, const std::string& Ident, std::string& Value) const;
    /// POSIX part: the whole file as it is now; false when it cannot be read.
    bool ReadFileText(std::string& Text) const;

    std::string FFileName;
};
