// IdCookie.h - cookies: a request's Cookie header parsed, a response's Set-Cookie text built.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Collection.h"

/// One cookie. Values are kept exactly as received or set: no decoding, no quoting.
class TIdCookie : public TCollectionItem {
public:
    explicit TIdCookie(TCollection* ACollection);

    /// From another cookie copies Name, Value, Domain, Comment, Path, MaxAge and Secure;
    /// anything else goes to the generic assign.
    void Assign(const TPersistent& Source) override;

    bool Secure() const { return FSecure; }
    void SetSecure(bool AValue) { FSecure = AValue; }
    const std::string& Comment() const { return FComment; }
    void SetComment(const std::string& AValue) { FComment = AValue; }
    const std::string& Domain() const { return FDomain; }
    void SetDomain(const std::string& AValue) { FDomain = AValue; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& AValue) { FName = AValue; }
    const std::string& Path() const { return FPath; }
    void SetPath(const std::string& AValue) { FPath = AValue; }
    const std::string& Value() const { return FValue; }
    void SetValue(const std::string& AValue) { FValue = AValue; }
    /// Lifetime in seconds; negative leaves the attribute out of CookieText.
    int32_t MaxAge() const { return FMaxAge; }
    void SetMaxAge(int32_t AValue) { FMaxAge = AValue; }

    /// The text of a Set-Cookie line for this cookie: name=value, then the attributes,
    /// each after "; ", written as stored.
    std::string CookieText() const;

private:
    bool FSecure = false;
    std::string FComment;
    std::string FDomain;
    std::string FName;
    std::string FPath;
    std::string FValue;
    int32_t FMaxAge = -1;
};

/// The cookies of one request or one response. Not thread safe: it belongs to its record.
class TIdCookieCollection : public TOwnedCollection {
public:
    /// AOwner is not owned and may be null.
    explicit TIdCookieCollection(TPersistent* AOwner = nullptr);

    /// A new, empty cookie appended to the collection (owned by it).
    TIdCookie* AddCookie();
    TIdCookie* CookieAt(int Index) const;
    /// The first index >= AStartIndex whose Name equals AName ignoring case, or -1.
    virtual int FindCookieFrom(int AStartIndex, const std::string& AName) const;
    /// Appends the cookies that one Cookie header value names; "$Path" and "$Domain"
    /// attributes apply to the cookie before them.
    void ParseCookieHeader(const std::string& AValue);
    /// Sets ACookie's Path for "$PATH" or Domain for "$DOMAIN" (ASCII case ignored);
    /// ignores every other name.
    void ApplyCookieAttribute(TIdCookie* ACookie, const std::string& AName, const std::string& AValue);
};
