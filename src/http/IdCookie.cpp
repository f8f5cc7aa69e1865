// IdCookie.cpp - cookie parsing and Set-Cookie text.
#include "http/IdCookie.h"

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

TIdCookie::TIdCookie(TCollection* ACollection) : TCollectionItem(ACollection) {}

// A field added to the class has to be added to this list too, or copies lose it without any
// error. Which collection the cookie belongs to is not touched here.
void TIdCookie::Assign(const TPersistent& Source) {
    if (const auto* Other = dynamic_cast<const TIdCookie*>(&Source)) {
        FName = Other->FName;
        FValue = Other->FValue;
        FDomain = Other->FDomain;
        FComment = Other->FComment;
        FPath = Other->FPath;
        FMaxAge = Other->FMaxAge;
        FSecure = Other->FSecure;
        return;
    }
    TCollectionItem::Assign(Source);
}

// Builds the text in a fixed order, skipping attributes that are unset. Name "id", value "7", path
// "/" and a MaxAge of 0 give: id=7; Version="1"; Path=/; Max-Age=0.
std::string TIdCookie::CookieText() const {
    std::string Result;
    auto AddPair = [&Result](const std::string& AName, const std::string& AValue) {
        // The separator goes in front of a pair, so the first one gets none and the text never
        // ends in a dangling "; ".
        if (!Result.empty()) Result += "; ";
        Result += AName;
        Result += '=';
        Result += AValue;
    };
    AddPair(FName, FValue);
    if (!FDomain.empty()) AddPair("Domain", FDomain);
    AddPair("Version", "\"1\"");
    if (!FPath.empty()) AddPair("Path", FPath);
    // Zero is a real lifetime and is written; only negative values, such as the default -1, drop
    // the attribute.
    if (FMaxAge >= 0) AddPair("Max-Age", std::to_string(FMaxAge));
    if (!FComment.empty()) AddPair("Comment", FComment);
    // Secure is a bare word without "=", so it cannot go through AddPair.
    if (FSecure) Result += "; Secure";
    return Result;
}

TIdCookieCollection::TIdCookieCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* ACollection) -> std::unique_ptr<TCollectionItem> {
          // This factory makes every item that Add() creates a TIdCookie, which the static_cast in
          // AddCookie depends on.
          return std::make_unique<TIdCookie>(ACollection);
      }) {}

TIdCookie* TIdCookieCollection::AddCookie() { return static_cast<TIdCookie*>(Add()); }

TIdCookie* TIdCookieCollection::CookieAt(int Index) const { return ItemAs<TIdCookie>(Index); }

// A negative start counts as 0, and a start at or past the end gives -1. To walk cookies of the
// same name, pass the last hit plus one.
int TIdCookieCollection::FindCookieFrom(int AStartIndex, const std::string& AName) const {
    for (int I = AStartIndex < 0 ? 0 : AStartIndex; I < Count(); ++I) {
        if (EqualsIgnoreCase(CookieAt(I)->Name(), AName)) return I;
    }
    return -1;
}

void TIdCookieCollection::ParseCookieHeader(const std::string& AValue) {
    // The header is read as a zero-terminated text, so nothing after a zero byte counts.
    const std::string Text = AValue.substr(0, AValue.find('\0'));
    // Starts as null on each call, so a "$" attribute can never reach a cookie from an earlier
    // header value.
    TIdCookie* Current = nullptr;
    size_t Pos = 0;
    while (Pos < Text.size()) {
        // FirstPos counts from 1 within the remaining text, and 0 means no "=" is left, which ends
        // the parse. For "a=1; b=2" it gives 2 at first: the name is the one character before it,
        // and Pos moves to 2, the start of the value.
        const int EqualsAt = FirstPos("=", Text.substr(Pos));
        if (EqualsAt == 0) break;
        const std::string Name = Trim(Text.substr(Pos, static_cast<size_t>(EqualsAt - 1)));
        Pos += static_cast<size_t>(EqualsAt);

        std::string Value;
        // A quote counts only directly after the "=". Inside quotes a semicolon is plain data and
        // a doubled quote stands for one, so "a"";b" yields a";b. If the closing quote never
        // comes, the value runs to the end of the text.
        if (Pos < Text.size() && Text[Pos] == '"') {
            ++Pos;
            while (Pos < Text.size()) {
                if (Text[Pos] != '"') {
                    Value += Text[Pos++];
                } else if (Pos + 1 < Text.size() && Text[Pos + 1] == '"') {
                    Value += '"';
                    Pos += 2;
                } else {
                    ++Pos;
                    break;
                }
            }
        } else {
            const size_t Semicolon = Text.find(';', Pos);
            if (Semicolon != std::string::npos) {
                Value = Text.substr(Pos, Semicolon - Pos);
                // Pos stays on the semicolon, because the search at the end of the loop body has
                // to find it there.
                Pos = Semicolon;
            } else {
                Value = Text.substr(Pos);
            }
        }

        // A "$" name that comes before any cookie has nothing to apply to and is stored as a
        // cookie itself.
        if (!Name.empty() && Name[0] == '$' && Current != nullptr) {
            ApplyCookieAttribute(Current, Name, Value);
        } else {
            Current = AddCookie();
            Current->SetName(Name);
            Current->SetValue(Value);
        }

        // Also skips whatever stands between a closing quote and the next semicolon.
        const size_t Next = Text.find(';', Pos);
        if (Next == std::string::npos) break;
        Pos = Next + 1;
    }
}

void TIdCookieCollection::ApplyCookieAttribute(TIdCookie* ACookie, const std::string& AName,
                                               const std::string& AValue) {
    const std::string Upper = UpperCaseAscii(AName);
    if (Upper == "$PATH") {
        ACookie->SetPath(AValue);
    } else if (Upper == "$DOMAIN") {
        ACookie->SetDomain(AValue);
    }
}
