// HTTPRequestTest.cpp - the request line, the header limits and the request record filled
// from received texts, without a socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/IdHTTPRequest.h"

struct TRequestLineCase {
    const char* Line;
    const char* Method;
    const char* Uri;
    const char* Version;
};

TEST(HttpRequestLine, SplitsAtTheLastAndTheFirstBlank) {
    // The first blank ends the method and the last one starts the version; what lies between is
    // the URI. In "GET / " the last blank is the final character, so the version is empty; in " /
    // HTTP/1.1" the first blank is at index 0, so the method is empty. Empty parts are accepted.
    const TRequestLineCase Cases[] = {
        {"GET /make_call=+79998877666 HTTP/1.1", "GET", "/make_call=+79998877666", "HTTP/1.1"},
        {"get / HTTP/1.0", "GET", "/", "HTTP/1.0"},
        {"pOsT /a?b=1 HTTP/1.1", "POST", "/a?b=1", "HTTP/1.1"},
        // One blank only: the last blank separates the version, the URI stays empty.
        {"GET /", "GET", "", "/"},
        {"PUT /x HTTP/1.1", "PUT", "/x", "HTTP/1.1"},
        // Blanks inside the URI stay in it; only ASCII letters change case.
        {"GET /a b c HTTP/1.1", "GET", "/a b c", "HTTP/1.1"},
        {"g\xe9t / HTTP/1.1", "G\xe9T", "/", "HTTP/1.1"},
        {" / HTTP/1.1", "", "/", "HTTP/1.1"},
        {"GET / ", "GET", "/", ""},
    };
    for (const TRequestLineCase& Case : Cases) {
        const TIdHTTPRequestLine Got = ParseRequestLine(Case.Line);
        EXPECT_EQ(Got.Method, Case.Method) << Case.Line;
        EXPECT_EQ(Got.Uri, Case.Uri) << Case.Line;
        EXPECT_EQ(Got.Version, Case.Version) << Case.Line;
    }
}

TEST(HttpRequestLine, ALineWithoutABlankIsRefused) {
    // A tab is not a blank here, so the third line has no separator and is refused like the other
    // two.
    for (const char* Line : {"", "GET", "GET\t/\tHTTP/1.1"}) {
        try {
            ParseRequestLine(Line);
            ADD_FAILURE() << "no exception for '" << Line << "'";
        } catch (const EIdHTTPErrorParsingCommand& E) {
            EXPECT_STREQ(E.what(), "Error in parsing command.");
        }
    }
}

TEST(HttpRequestLine, OnlyGetPostAndHeadGoToTheGetHandler) {
    // The match is exact and respects case: "get" fails although a request line with "get" passes,
    // because ParseRequestLine has already raised the method to capitals. "GETS" rules out a
    // prefix match.
    for (const char* Method : {"GET", "POST", "HEAD"}) EXPECT_TRUE(IsCommandGetMethod(Method)) << Method;
    for (const char* Method : {"PUT", "OPTIONS", "get", "GETS", ""})
        EXPECT_FALSE(IsCommandGetMethod(Method)) << Method;
}

TEST(HttpContentLength, OnlyAWholeSigned32BitNumberCounts) {
    // A sign and leading zeros are allowed, but one stray character, even a blank at either end,
    // turns the result into -1. Values out of range give -1 too instead of wrapping: 2147483647 is
    // kept, 2147483648 is not. Other negative numbers pass through, as -5 does.
    const std::pair<const char*, int32_t> Cases[] = {
        {"3", 3},
        {"0", 0},
        {"+7", 7},
        {"007", 7},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", -1},
        {"-2147483649", -1},
        {"99999999999999999999", -1},
        {"", -1},
        {"+", -1},
        {"-", -1},
        {"3 ", -1},
        {" 3", -1},
        {"3a", -1},
        {"0x10", -1},
    };
    for (const auto& [Text, Expected] : Cases)
        EXPECT_EQ(ParseContentLength(Text), Expected) << "'" << Text << "'";
}

struct THeaderLimitCase {
    const char* Name;
    // Counts two bytes for the line end on top of each line's text, so "A: 1" costs 6: a limit of
    // 5 refuses it at once, while 7 refuses only the empty line after it.
    int32_t MaxBlockSize;
    int32_t MaxLines;
    std::vector<std::string> Lines;
    /// The index of the line that ends the block, or of the line that is refused.
    size_t EndsAt;
    const char* Refusal;  ///< nullptr when the block is accepted
};

TEST(HttpHeaderBlockLimit, CountsLinesAndBytesWithTheirLineEnds) {
    const THeaderLimitCase Cases[] = {
        {"empty block", 2, 0, {""}, 0, nullptr},
        {"blank-only line ends it", 100, 5, {"A: 1", " \t", "B: 2"}, 1, nullptr},
        // 4 + 2 and 0 + 2 bytes: exactly at the limit.
        {"block at the byte limit", 8, 5, {"A: 1", ""}, 1, nullptr},
        {"block one byte past", 7, 5, {"A: 1", ""}, 1, "Request header block too large."},
        {"line past the byte limit", 5, 5, {"A: 1", ""}, 0, "Request header block too large."},
        // The empty line is not a header line.
        {"lines at the limit", 1000, 2, {"A: 1", "B: 2", ""}, 2, nullptr},
        {"one line too many", 1000, 2, {"A: 1", "B: 2", "C: 3", ""}, 2, "Too many request header lines."},
    };
    for (const THeaderLimitCase& Case : Cases) {
        // A new limit for each case, because it adds up lines and bytes over successive Add calls.
        TIdHeaderBlockLimit Limit(Case.MaxBlockSize, Case.MaxLines);
        // Declared outside the try so that it survives the exception. Add runs before the
        // increment, so the index names the line that ended the block or the one that was refused.
        size_t Index = 0;
        try {
            while (Index < Case.Lines.size() && !Limit.Add(Case.Lines[Index])) ++Index;
            EXPECT_EQ(Case.Refusal, nullptr) << Case.Name << ": accepted";
        } catch (const EIdHTTPRequestTooLarge& E) {
            ASSERT_NE(Case.Refusal, nullptr) << Case.Name << ": " << E.what();
            EXPECT_STREQ(E.what(), Case.Refusal) << Case.Name;
        }
        // Also catches a block that never ends: the index would then equal the number of lines,
        // which no case expects.
        EXPECT_EQ(Index, Case.EndsAt) << Case.Name;
    }
}

namespace {

/// A request record holding AHeaders (and the empty line) and ABody, completed for AUri.
std::unique_ptr<TIdHTTPRequestInfo> Completed(const std::string& AUri, const std::vector<std::string>& AHeaders,
                                              const std::string& ABody = std::string(),
                                              bool AParseParams = true) {
    auto Request = std::make_unique<TIdHTTPRequestInfo>();
    for (const std::string& Line : AHeaders) Request->RequestHeaders().Add(Line);
    // The record gets the closing empty line even when there are no headers, the form in which a
    // received block ends.
    Request->RequestHeaders().Add("");
    // The body has to be in place before CompleteRequestInfo, which appends the query to the text
    // it finds there.
    Request->SetParamText(ABody);
    CompleteRequestInfo(*Request, AUri, "HTTP/1.1", AParseParams);
    return Request;
}

// Copies the list into a vector so that one comparison covers count, order and content.
std::vector<std::string> ParamsOf(const TIdHTTPRequestInfo& ARequest) {
    std::vector<std::string> Result;
    for (int I = 0; I < ARequest.ParamList().Count(); ++I) Result.push_back(ARequest.ParamList()[I]);
    return Result;
}

}  // namespace

struct TTargetCase {
    std::string Uri;
    std::vector<std::string> Headers;
    std::string Path;
    std::string Host;
};

TEST(HttpRequestRecord, PathAndHostComeFromTheUriAndTheHostHeader) {
    const TTargetCase Cases[] = {
        {"/make_call=+79998877666", {"Host: h:8080"}, "/make_call=+79998877666", "h:8080"},
        {"/make_call=123?x=1#f", {}, "/make_call=123", ""},
        {"*", {}, "*", ""},
        {"", {}, "/", ""},
        {"abc://srv:81/p/q", {}, "/p/q", "srv"},
        {"abc://srv:81/p/q", {"host: other"}, "/p/q", "other"},
    };
    for (const TTargetCase& Case : Cases) {
        const auto Request = Completed(Case.Uri, Case.Headers);
        EXPECT_EQ(Request->RequestPath(), Case.Path) << Case.Uri;
        EXPECT_EQ(Request->RequestHost(), Case.Host) << Case.Uri;
        EXPECT_EQ(Request->RequestVersion(), "HTTP/1.1") << Case.Uri;
    }
}

struct TParamsCase {
    std::string Uri;
    std::string Body;
    bool ParseParams;
    // The raw text, still encoded; it is filled even when ParseParams is false.
    std::string ParamText;
    // The decoded pieces, empty when ParseParams is false.
    std::vector<std::string> Params;
};

TEST(HttpRequestRecord, TheBodyThenTheQueryMakeTheParameters) {
    // Splitting comes before decoding. "x=1&y=%41+b&" gives "x=1", "y=%41+b" and an empty piece
    // after the last "&"; then %41 becomes "A" and "+" a blank. An empty query, as in "/form?",
    // adds no line end to the body.
    const TParamsCase Cases[] = {
        {"/make_call=123", "", true, "", {}},
        {"/make_call=123?x=1&y=%41+b&", "", true, "x=1&y=%41+b&", {"x=1", "y=A b", ""}},
        {"/p?x=%41", "", false, "x=%41", {}},
        // Only "&" splits, so the line end between body and query stays inside a piece.
        {"/form?b=2", "a=1", true, "a=1\r\nb=2", {"a=1\r\nb=2"}},
        {"/form", "a=1&c=%3D", true, "a=1&c=%3D", {"a=1", "c=="}},
        {"/form?", "a=1", true, "a=1", {"a=1"}},
    };
    for (const TParamsCase& Case : Cases) {
        const auto Request = Completed(Case.Uri, {}, Case.Body, Case.ParseParams);
        EXPECT_EQ(Request->ParamText(), Case.ParamText) << Case.Uri;
        EXPECT_EQ(ParamsOf(*Request), Case.Params) << Case.Uri;
    }
}

struct TCredentialsCase {
    std::vector<std::string> Headers;
    bool HasCredentials;
    std::string User;
    std::string Password;
};

TEST(HttpRequestRecord, BasicCredentialsAreDecoded) {
    // The scheme name and the header name ignore case. The decoded text is split at its first
    // colon, so a password may contain colons itself, as "pa:ss" does.
    const TCredentialsCase Cases[] = {
        {{}, false, "", ""},
        {{"Authorization: Basic dXNlcjpwYTpzcw=="}, true, "user", "pa:ss"},
        {{"authorization: bAsIc dXNlcjpwYTpzcw=="}, true, "user", "pa:ss"},
        // Without a colon all of it is the user name.
        {{"Authorization: Basic dXNlcg=="}, true, "user", ""},
    };
    for (const TCredentialsCase& Case : Cases) {
        // Only labels the failure messages; the test for an empty list keeps Headers[0] from being
        // read when there is none.
        const std::string Name = Case.Headers.empty() ? "none" : Case.Headers[0];
        const auto Request = Completed("/", Case.Headers);
        EXPECT_EQ(Request->HasCredentials(), Case.HasCredentials) << Name;
        EXPECT_EQ(Request->BasicUser(), Case.User) << Name;
        EXPECT_EQ(Request->BasicPassword(), Case.Password) << Name;
    }
}

TEST(HttpRequestRecord, CookiesOfEveryCookieHeaderInOrder) {
    // Both spellings of the header name count, and the unrelated header between them does not
    // break the sequence: all cookies land in one collection.
    const auto Request = Completed("/", {"Cookie: a=1; b=2", "X: y", "cookie: c=3"});
    std::vector<std::string> Cookies;
    for (int I = 0; I < Request->RequestCookies().Count(); ++I) {
        const TIdCookie* Cookie = Request->RequestCookies().CookieAt(I);
        Cookies.push_back(Cookie->Name() + "=" + Cookie->Value());
    }
    EXPECT_EQ(Cookies, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

TEST(HttpRequestRecord, AnotherAuthorizationSchemeIsRefused) {
    for (const char* Header :
         {"Authorization: Bearer abc", "Authorization: Basicx dXNlcjpw", "Authorization: x"}) {
        // Built here rather than through Completed, whose record would be destroyed as the
        // exception leaves it; the check after the catch still needs the record.
        TIdHTTPRequestInfo Request;
        Request.RequestHeaders().Add(Header);
        Request.RequestHeaders().Add("");
        try {
            CompleteRequestInfo(Request, "/", "HTTP/1.1", true);
            ADD_FAILURE() << "no exception for " << Header;
        } catch (const EIdHTTPUnsupportedAuthorisationScheme& E) {
            EXPECT_STREQ(E.what(), "Unsupported authorization scheme.");
        }
        // HasCredentials is already true when the scheme is refused. It tells that an
        // Authorization header was present, not that a user name was decoded.
        EXPECT_TRUE(Request.HasCredentials()) << Header;
    }
}
