#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
/// - The text is UTF-8 (with or without its byte-order mark) or UTF-16 with its
///   byte-order mark in either byte order, as editors save "Unicode" files.
/// - Every read consults the file at that moment; a missing or unreadable file
///   behaves as an empty one, and a file that is there but cannot be read is
///   remembered (ReadFailure), so that a caller can refuse to go on with
///   defaults it did not ask for. The file is never written.
/// - On POSIX a '\' in the file name is taken as a path separator.
/// Thread-safe.
class TIniFile {
public:
    enum TFileState { fsMissing, fsRead, fsUnreadable };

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

    /// Looks at the file now: missing, read, or there but not readable as text (VReason
    /// then holds the system's reason, and ReadFailure remembers it).
    TFileState Probe(std::string& VReason) const;
    /// Why the first read that found the file but could not read it failed; empty while
    /// none did.
    std::string ReadFailure() const;
    /// The names of the file's sections in the order written, repeated ones included.
    std::vector<std::string> ReadSections() const;
    /// The keys of the first section named Section, in the order written.
    std::vector<std::string> ReadSectionKeys(const std::string& Section) const;
    /// Every (section, key) pair the reads above have asked for so far, as asked: what the
    /// program knows, against which a file's entries can be checked for misspellings.
    std::vector<std::pair<std::string, std::string>> AskedKeys() const;

    /// Longest value text returned.
    static constexpr size_t MaxValueLength = 2047;

private:
    /// Platform part: the value of Ident in Section as the file is now; false when
    /// the key is missing.
    bool Lookup(const std::string& Section, const std::string& Ident, std::string& Value) const;
    /// Platform part of Probe, without remembering.
    TFileState ProbeFile(std::string& VReason) const;
    /// POSIX part: the whole file as UTF-8 text as it is now; false when it is missing or
    /// cannot be read (a failure is remembered).
    bool ReadFileText(std::string& Text) const;
    void Asked(const std::string& Section, const std::string& Ident) const;
    void Failed(const std::string& AReason) const;

    std::string FFileName;
    mutable std::mutex FLock;  // guards the two below
    mutable std::set<std::pair<std::string, std::string>> FAsked;
    mutable std::string FReadFailure;
};
