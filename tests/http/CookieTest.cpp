// Cookie header parsing and Set-Cookie text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/IdCookie.h"

namespace {

struct TExpectedCookie {
    std::string Name;
    std::string Value;
    std::string Path;
    std::string Domain;
};

struct TParseCase {
    const char* Title;
    // A std::string rather than a char pointer, because one case carries a zero byte: "a=1\0; b=2"
    // is built with its length, 9, and would otherwise end at the zero before the parser saw it.
    std::string Header;
    // In header order; an empty list means that the header gives no cookie at all.
    std::vector<TExpectedCookie> Expected;
};

// The fields are copied out because the collection is local and gone by the time the caller
// compares.
std::vector<TExpectedCookie> Parsed(const std::string& AHeader) {
    TIdCookieCollection Cookies;
    Cookies.ParseCookieHeader(AHeader);
    std::vector<TExpectedCookie> Result;
    for (int I = 0; I < Cookies.Count(); ++I) {
        const TIdCookie* C = Cookies.CookieAt(I);
        Result.push_back({C->Name(), C->Value(), C->Path(), C->Domain()});
    }
    return Result;
}

}  // namespace

TEST(CookieParsing, HeaderValuesGiveTheirCookies) {
    // Two rows traced: in "  a =x ;b=y" the name loses its blanks while the value keeps the one
    // before the semicolon, "x ". In "a=b=c" the first equals sign splits, leaving "b=c" as the
    // value.
    const std::vector<TParseCase> Cases = {
        {"two pairs", "a=1; b=2", {{"a", "1", "", ""}, {"b", "2", "", ""}}},
        {"leading blank of a value is kept", "a= 1", {{"a", " 1", "", ""}}},
        {"names are trimmed, values are not", "  a =x ;b=y", {{"a", "x ", "", ""}, {"b", "y", "", ""}}},
        {"doubled quote inside quotes, rest up to ; skipped",
         "a=\"x\"\"y\"junk; b=2",
         {{"a", "x\"y", "", ""}, {"b", "2", "", ""}}},
        {"quoted value with a semicolon inside", "a=\"p;q\"; b=3", {{"a", "p;q", "", ""}, {"b", "3", "", ""}}},
        {"unterminated quote takes the rest", "a=\"open; b=2", {{"a", "open; b=2", "", ""}}},
        {"attributes apply to the cookie before them; a leading $ name is a cookie",
         "$Version=1; a=1; $Path=/x; $Domain=d",
         {{"$Version", "1", "", ""}, {"a", "1", "/x", "d"}}},
        {"attribute names ignore case, unknown ones are dropped",
         "a=1; $pAtH=/p; $Version=1; $Port=80",
         {{"a", "1", "/p", ""}}},
        {"no equals sign gives no cookie", "justtext", {}},
        {"text after the last pair is ignored", "a=1; trailing", {{"a", "1", "", ""}}},
        {"empty header", "", {}},
        {"empty value", "a=; b=", {{"a", "", "", ""}, {"b", "", "", ""}}},
        {"value may contain an equals sign", "a=b=c", {{"a", "b=c", "", ""}}},
        {"nothing after a zero byte counts", std::string("a=1\0; b=2", 9), {{"a", "1", "", ""}}},
    };
    for (const TParseCase& Case : Cases) {
        SCOPED_TRACE(Case.Title);
        const std::vector<TExpectedCookie> Got = Parsed(Case.Header);
        // ASSERT, not EXPECT: with differing sizes the loop below could index past the end of the
        // shorter list. It leaves the whole test, so later cases do not run.
        ASSERT_EQ(Got.size(), Case.Expected.size());
        for (size_t I = 0; I < Got.size(); ++I) {
            EXPECT_EQ(Got[I].Name, Case.Expected[I].Name);
            EXPECT_EQ(Got[I].Value, Case.Expected[I].Value);
            EXPECT_EQ(Got[I].Path, Case.Expected[I].Path);
            EXPECT_EQ(Got[I].Domain, Case.Expected[I].Domain);
        }
    }
}

TEST(CookieParsing, SeveralHeadersAppendToOneCollection) {
    TIdCookieCollection Cookies;
    Cookies.ParseCookieHeader("a=1");
    Cookies.ParseCookieHeader("$Path=/p; b=2");
    // Three, not two: "a", then "$Path" as a cookie of its own, then "b".
    ASSERT_EQ(Cookies.Count(), 3);
    // Each header starts without a current cookie: a leading attribute there is a cookie
    // of its own and does not reach back into the previous header's cookie.
    EXPECT_EQ(Cookies.CookieAt(0)->Path(), "");
    EXPECT_EQ(Cookies.CookieAt(1)->Name(), "$Path");
    EXPECT_EQ(Cookies.CookieAt(1)->Value(), "/p");
    EXPECT_EQ(Cookies.CookieAt(2)->Name(), "b");
}

TEST(CookieText, AttributesInOrderAndOnlyWhenSet) {
    TIdCookieCollection Cookies;
    TIdCookie* C = Cookies.AddCookie();
    C->SetName("n");
    C->SetValue("v");
    // Version is written although nothing set it; the other attributes stay out until they have a
    // value.
    EXPECT_EQ(C->CookieText(), "n=v; Version=\"1\"");

    C->SetMaxAge(0);
    // Zero is a real age and is written. The unset state is -1, as the fresh cookie further down
    // shows.
    EXPECT_EQ(C->CookieText(), "n=v; Version=\"1\"; Max-Age=0");

    C->SetSecure(true);
    C->SetDomain("example.test");
    C->SetPath("/");
    C->SetComment("c");
    C->SetMaxAge(600);
    // The order of the text is fixed and does not follow the setters: Secure was set first here
    // and comes last. The age of 600 replaces the earlier 0.
    EXPECT_EQ(C->CookieText(),
              "n=v; Domain=example.test; Version=\"1\"; Path=/; Max-Age=600; Comment=c; Secure");

    TIdCookie* Empty = Cookies.AddCookie();
    EXPECT_EQ(Empty->MaxAge(), -1);
    // The equals sign stays even when name and value are both empty.
    EXPECT_EQ(Empty->CookieText(), "=; Version=\"1\"");
}

TEST(CookieCollection, FindCookieFromIgnoresCaseAndStartsAtTheIndex) {
    TIdCookieCollection Cookies;
    Cookies.ParseCookieHeader("IDHTTPSESSIONID=a; other=x; idhttpsessionid=b");
    // The cookies sit at 0, 1 and 2. The start index is included in the search, so 0 finds 0,
    // while 1 passes over "other" and finds 2. A start at or past the count, 3 or 99, gives -1
    // like a missing name.
    EXPECT_EQ(Cookies.FindCookieFrom(0, "IdHttpSessionId"), 0);
    EXPECT_EQ(Cookies.FindCookieFrom(1, "IDHTTPSESSIONID"), 2);
    EXPECT_EQ(Cookies.FindCookieFrom(3, "IDHTTPSESSIONID"), -1);
    EXPECT_EQ(Cookies.FindCookieFrom(99, "other"), -1);
    EXPECT_EQ(Cookies.FindCookieFrom(0, "missing"), -1);
}

TEST(CookieCollection, AssignCopiesEveryCookieField) {
    TIdCookieCollection Source;
    TIdCookie* S = Source.AddCookie();
    S->SetName("n");
    S->SetValue("v");
    S->SetDomain("d");
    S->SetComment("c");
    S->SetPath("/p");
    S->SetMaxAge(5);
    S->SetSecure(true);

    TIdCookieCollection Target;
    // The target starts with a cookie so that the count of 1 below proves that Assign replaces the
    // content instead of appending to it.
    Target.AddCookie()->SetName("old");
    Target.Assign(Source);
    ASSERT_EQ(Target.Count(), 1);
    // Comparing the texts checks all seven fields at once, since each was set to something that
    // CookieText writes.
    EXPECT_EQ(Target.CookieAt(0)->CookieText(), S->CookieText());
}
