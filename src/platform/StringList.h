#pragma once

#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Persistent.h"

/// An ordered, unsorted list of byte strings, indexed from 0, duplicates allowed.
///
/// Name=value access treats each line as name, separator, value with the name
/// ending at the first separator character ('=' by default) and names matched
/// without regard to (ASCII) case. Index errors raise EListError
/// "List index out of bounds (%d)". Not thread-safe.
///
/// The editing operations are virtual so that derived lists (header lists) can
/// observe or refine them; Text/SetText and the name=value helpers are built on
/// Count/Get/Put/Insert/Delete.
class TStringList : public TPersistent {
public:
    TStringList() = default;
    ~TStringList() override;

    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    /// The line at Index (reference valid until the list changes).
    const std::string& operator[](int Index) const { return Get(Index); }
    const std::string& Strings(int Index) const { return Get(Index); }
    virtual const std::string& Get(int Index) const;

    /// Appends S; returns its index.
    virtual int Add(const std::string& S);
    /// Inserts S before Index (Index == Count appends).
    virtual void Insert(int Index, const std::string& S);
    /// Replaces the line at Index.
    virtual void Put(int Index, const std::string& S);
    virtual void Delete(int Index);
    virtual void Clear();
    void AddStrings(const TStringList& Source);

    /// First index of a line equal to S (case-insensitive, ASCII), or -1.
    int IndexOf(const std::string& S) const;

    /// All lines, each followed by CR LF.
    std::string Text() const;
    /// Replaces the content by the lines of AText, split at CR LF, CR or LF;
    /// a final line break does not make an extra empty line.
    void SetText(const std::string& AText);
    /// Lines joined by Delimiter (no trailing delimiter).
    std::string Join(const std::string& Delimiter) const;

    char NameValueSeparator() const noexcept { return FNameValueSeparator; }
    void SetNameValueSeparator(char C) noexcept { FNameValueSeparator = C; }

    /// Text before the first separator; "" when the line has none.
    std::string Names(int Index) const;
    /// Text after the first separator; "" when the line has none.
    std::string ValueFromIndex(int Index) const;
    /// Value of the first line whose name matches AName, or "".
    std::string Values(const std::string& AName) const;
    /// Sets the value of the first line named AName, appending a line when there
    /// is none; an empty AValue removes that line.
    void SetValues(const std::string& AName, const std::string& AValue);
    /// Index of the first line whose name matches AName, or -1.
    int IndexOfName(const std::string& AName) const;

    void Assign(const TPersistent& Source) override;

    const std::vector<std::string>& Items() const noexcept { return FItems; }

protected:
    [[noreturn]] void IndexError(int Index) const;

private:
    std::vector<std::string> FItems;
    char FNameValueSeparator = '=';
};
