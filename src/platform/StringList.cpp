/*
 * Keeps lines in a vector and offers text, delimiter and name=value views of them. Changes go
 * through the virtual Insert, Put, Delete and Clear, with Add itself calling Insert, so a
 * descendant that overrides these sees bulk loads and value edits too. Names and values are not
 * stored apart: each lookup scans the lines in order and splits at the first separator.
 */
#include "platform/StringList.h"

#include "platform/Exception.h"
#include "platform/SysUtils.h"

TStringList::~TStringList() = default;

void TStringList::IndexError(int Index) const {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

const std::string& TStringList::Get(int Index) const {
    if (Index < 0 || Index >= Count()) IndexError(Index);
    return FItems[static_cast<size_t>(Index)];
}

int TStringList::Add(const std::string& S) {
    // Goes through Insert, so an override of Insert also sees appended lines.
    Insert(Count(), S);
    return Count() - 1;
}

void TStringList::Insert(int Index, const std::string& S) {
    // Index equal to Count is allowed here, unlike in Put and Delete, and means appending.
    if (Index < 0 || Index > Count()) IndexError(Index);
    FItems.insert(FItems.begin() + Index, S);
}

void TStringList::Put(int Index, const std::string& S) {
    if (Index < 0 || Index >= Count()) IndexError(Index);
    FItems[static_cast<size_t>(Index)] = S;
}

void TStringList::Delete(int Index) {
    if (Index < 0 || Index >= Count()) IndexError(Index);
    FItems.erase(FItems.begin() + Index);
}

void TStringList::Clear() { FItems.clear(); }

void TStringList::AddStrings(const TStringList& Source) {
    // Copy first: Source may be this list.
    std::vector<std::string> lines = Source.FItems;
    for (const auto& s : lines) Add(s);
}

int TStringList::IndexOf(const std::string& S) const {
    for (int i = 0; i < Count(); ++i)
        if (CompareTextLocale(FItems[static_cast<size_t>(i)], S) == 0) return i;
    return -1;
}

std::string TStringList::Text() const {
    std::string out;
    for (const auto& s : FItems) {
        out += s;
        out += "\r\n";
    }
    return out;
}

void TStringList::SetText(const std::string& AText) {
    // "a\r\n\r\nb" gives "a", "" and "b". "a\r\n" gives only "a", because the loop ends once the
    // break has used up the text; an empty text gives no lines.
    Clear();
    size_t i = 0;
    const size_t n = AText.size();
    while (i < n) {
        size_t start = i;
        while (i < n && AText[i] != '\r' && AText[i] != '\n') ++i;
        Add(AText.substr(start, i - start));
        if (i < n && AText[i] == '\r') {
            ++i;
            if (i < n && AText[i] == '\n') ++i;  // CR LF is one break
        } else if (i < n) {
            ++i;  // a lone LF
        }
    }
}

std::string TStringList::Join(const std::string& Delimiter) const {
    std::string out;
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (i) out += Delimiter;
        out += FItems[i];
    }
    return out;
}

std::string TStringList::Names(int Index) const {
    const std::string& s = Get(Index);
    size_t p = s.find(FNameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int Index) const {
    const std::string& s = Get(Index);
    size_t p = s.find(FNameValueSeparator);
    // Only the first separator splits, so "a=b=c" has the value "b=c".
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(const std::string& AName) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = FItems[static_cast<size_t>(i)];
        size_t p = s.find(FNameValueSeparator);
        // Lines without a separator are passed over, even when the whole line equals AName.
        if (p != std::string::npos && CompareTextLocale(s.substr(0, p), AName) == 0) return i;
    }
    return -1;
}

std::string TStringList::Values(const std::string& AName) const {
    int i = IndexOfName(AName);
    // The result is "" both for a missing name and for a line such as "a="; IndexOfName tells the
    // two apart.
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& AName, const std::string& AValue) {
    int i = IndexOfName(AName);
    if (AValue.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    // The line is rebuilt with AName as given, so setting "HOST" over "host=x" also changes the
    // spelling of the stored name.
    std::string line = AName + FNameValueSeparator + AValue;
    if (i >= 0)
        Put(i, line);
    else
        Add(line);
}

void TStringList::Assign(const TPersistent& Source) {
    if (auto* src = dynamic_cast<const TStringList*>(&Source)) {
        if (src == this) return;
        std::vector<std::string> lines = src->FItems;
        Clear();
        // Lines are added one by one so that overrides of Add and Insert run; the separator is
        // taken over only after that, so during the loop they still see the old one.
        for (const auto& s : lines) Add(s);
        FNameValueSeparator = src->FNameValueSeparator;
        return;
    }
    TPersistent::Assign(Source);
}
