// Which browser requests may place calls: the request headers a browser sends, judged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/OriginPolicy.h"
#include "http/IdHeaderList.h"

namespace {

/// The header block as the request reader leaves it: the lines, then the empty line.
std::unique_ptr<TIdHeaderList> HeadersOf(const std::vector<std::string>& ALines) {
    auto Headers = std::make_unique<TIdHeaderList>();
    for (const std::string& Line : ALines) Headers->Add(Line);
    Headers->Add("");
    return Headers;
}

// Turns a verdict into words so that a failed row can be read. The results are C strings, so Check
// compares them with EXPECT_STREQ, by content and not by pointer.
const char* VerdictName(TOriginJudgement::TVerdict AVerdict) {
    switch (AVerdict) {
        case TOriginJudgement::ovAllowed: return "allowed";
        case TOriginJudgement::ovCrossSite: return "cross-site";
        case TOriginJudgement::ovForeignHost: return "foreign host";
    }
    return "?";
}

// One request and the judgement expected for it. Named is the origin or host a refusal reports,
// empty when the request is allowed or when nothing usable was sent. CorsOrigin is the origin to
// be named in the answer; it is filled only in rows that are allowed because of an Origin header
// from another origin, so an allowed verdict can come with an empty one.
struct TCase {
    std::vector<std::string> Headers;
    TOriginJudgement::TVerdict Verdict;
    std::string Named;
    std::string CorsOrigin;
};

// Runs each row through Judge with non-fatal checks, so one wrong row does not hide the ones after
// it. The joined header lines become the trace, since the rows have no names of their own.
void Check(const TOriginPolicy& APolicy, const std::vector<TCase>& ACases) {
    for (const TCase& Case : ACases) {
        std::string Trace;
        for (const std::string& Line : Case.Headers) Trace += Line + " | ";
        SCOPED_TRACE(Trace);
        // The header list is a temporary that is gone after this statement, while J is read in the
        // lines below. The judgement must therefore not point into the headers.
        const TOriginJudgement J = APolicy.Judge(*HeadersOf(Case.Headers));
        EXPECT_STREQ(VerdictName(Case.Verdict), VerdictName(J.Verdict));
        EXPECT_EQ(Case.Named, J.Named);
        EXPECT_EQ(Case.CorsOrigin, J.CorsOrigin);
    }
}

}  // namespace

// The lenient reading, fit for a whole URL such as a Referer: path, query, fragment and user info
// are dropped, not refused. Scheme and host come back in lower case and an IPv6 address in its
// short form, so [0:0::1] and [::1] give equal origins. Which port is the default depends on the
// scheme: 443 vanishes from https and 80 from http, but https with port 80 keeps it. Without a
// scheme or a host, or with brackets around something that is not an IPv6 address, the result is
// empty.
TEST(OriginPolicy, OriginOfUrlKeepsSchemeHostAndOtherThanDefaultPort) {
    const std::pair<const char*, const char*> Rows[] = {
        {"http://127.0.0.2:8123", "http://127.0.0.2:8123"},
        {"http://127.0.0.2:8123/page.html?x=1#top", "http://127.0.0.2:8123"},
        {"HTTPS://CRM.Example.com:443/", "https://crm.example.com"},
        {"http://crm.example.com:80", "http://crm.example.com"},
        {"https://crm.example.com:80", "https://crm.example.com:80"},
        {"http://user:pw@host:81/p", "http://host:81"},
        {"http://host:/p", "http://host"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://[::1]/", "http://[::1]"},
        {"http://[::1]:80/", "http://[::1]"},
        {"http://[0:0::1]:8080/x", "http://[::1]:8080"},
        {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
        {"http://u@[::1]:81", "http://[::1]:81"},
        {"http://[::1", ""},
        {"http://[crm.example]:8080/", ""},
        {"http://[::1]x/", ""},
        {"null", ""},
        {"", ""},
        {"//host/p", ""},
        {"http:///p", ""},
        {"ht tp://host", ""},
    };
    for (const auto& [Url, Origin] : Rows) EXPECT_EQ(Origin, OriginOfUrl(Url)) << Url;
}

TEST(OriginPolicy, OnlyAnExactOriginIsComparable) {
    // The first member is a std::string because of the row with a NUL in it: 18 characters of
    // origin plus the NUL make the length 19. As a plain C string it would end before the NUL and
    // turn into a valid origin.
    const std::pair<std::string, const char*> Rows[] = {
        {"http://crm.example", "http://crm.example"},
        {"HTTPS://CRM.Example.com:443", "https://crm.example.com"},
        {"http://crm.example:80", "http://crm.example"},
        {"https://crm.example:80", "https://crm.example:80"},
        {"http://127.0.0.3:3000", "http://127.0.0.3:3000"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        // Anything around or inside the origin makes it no origin at all.
        {"http://crm.example/", ""},
        {"http://crm.example/path", ""},
        {"http://crm.example?x", ""},
        {"http://crm.example#x", ""},
        {"http://user@crm.example", ""},
        {"http://user:pw@crm.example", ""},
        {"http://crm.example/\rSet-Cookie: a=b", ""},
        {"http://crm.example\r", ""},
        {"http://crm.example\n", ""},
        {"http://crm.example\x01", ""},
        {std::string("http://crm.example\0", 19), ""},
        {"http://crm\x7f.example", ""},
        {"http://cr\xc3\xa9m.example", ""},
        {" http://crm.example", ""},
        {"http://crm.example ", ""},
        {"http://crm example", ""},
        {"http://crm.example:", ""},
        {"http://crm.example:8o", ""},
        {"http://crm.example:123456", ""},
        {"http://crm.example:80:80", ""},
        {"http://[::1", ""},
        {"http://[]:80", ""},
        {"http://[::g]", ""},
        {"http://", ""},
        {"http:///", ""},
        {"//crm.example", ""},
        {"1http://crm.example", ""},
        {"ht tp://crm.example", ""},
        {"null", ""},
        {"", ""},
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const auto& [Text, Origin] : Rows) EXPECT_EQ(Origin, ExactOrigin(Text)) << "'" << Text << "'";
}

TEST(OriginPolicy, HostRuleTakesAddressesAndTheNamesOfThisMachineOnly) {
    TOriginPolicy Policy;
    // Given in mixed case on purpose: the rows ask for "deskpc" and "DESKPC.", and both must match
    // it.
    Policy.SetOwnHostName("DeskPC");
    Policy.SetAllowedHosts("quorvel.lan");
    // Name is what HostNameOf must make of the header, Allowed what the policy then says to that
    // name. The two are separate because a well-formed name can still be refused: "host:" gives
    // "host", which is nobody's name here.
    struct TRow {
        std::string Header;
        const char* Name;
        bool Allowed;
    };
    // Blanks around the value, the port, one trailing dot and upper case all go, so
    // "LocalHost.:8080" becomes "localhost". Names are compared whole:
    // "127.0.0.1.attacker.example" begins like an address and "quorvel.lan.attacker.example" like
    // a listed host, and neither may pass.
    const TRow Rows[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"192.168.1.20", "192.168.1.20", true},
        {" 10.0.0.7:80 ", "10.0.0.7", true},
        {"localhost", "localhost", true},
        {"LocalHost.:8080", "localhost", true},
        {"deskpc:8080", "deskpc", true},
        {"DESKPC.", "deskpc", true},
        {"quorvel.lan:8080", "quorvel.lan", true},
        {"[::1]:8080", "[::1]", true},
        {"host:", "host", false},
        // 0.0.0.0 is what a browser sends for a page that names it; no machine has it.
        {"0.0.0.0", "0.0.0.0", false},
        {"0.0.0.0:8080", "0.0.0.0", false},
        {"attacker.example:8080", "attacker.example", false},
        {"deskpc.attacker.example", "deskpc.attacker.example", false},
        {"127.0.0.1.attacker.example", "127.0.0.1.attacker.example", false},
        {"quorvel.lan.attacker.example", "quorvel.lan.attacker.example", false},
        // Malformed: nothing is taken from them.
        {"", "", false},
        {":8080", "", false},
        {"127.0.0.1:80:80", "", false},
        {"127.0.0.1:8o", "", false},
        {"127.0.0.1:123456", "", false},
        {"user@127.0.0.1", "", false},
        {"127.0.0.1/x", "", false},
        {"local host", "", false},
        {"localhost\r", "", false},
        {"[::1", "", false},
        {"[::1]x", "", false},
        {"loc\xc3\xa1lhost", "", false},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE("'" + Row.Header + "'");
        EXPECT_EQ(Row.Name, HostNameOf(Row.Header));
        // For malformed headers HostNameOf gives an empty string, so these rows also require that
        // the policy refuses an empty name.
        EXPECT_EQ(Row.Allowed, Policy.AllowsHost(HostNameOf(Row.Header)));
    }
}

// Covers the policy as it stands with no origins and no extra hosts set. Two conditions have to
// hold together: the Host must be an address or a name of this machine, and any browser marker
// must point to the page's own origin. CorsOrigin stays empty in all rows, because no other origin
// is listed.
TEST(OriginPolicy, WithoutSettingsOnlyRequestsOfThePageItselfOrOfNoPageCall) {
    TOriginPolicy Policy;
    Policy.SetOwnHostName("DeskPC");
    // With nothing set there is no list, so any origin other than the request's own has to be
    // refused.
    EXPECT_FALSE(Policy.ListsOrigins());
    const std::string Host = "Host: 127.0.0.1:8080";
    Check(Policy,
          {
              // No browser markers: curl, scripts, back-ends, to a name of this machine.
              {{Host}, TOriginJudgement::ovAllowed, "", ""},
              {{}, TOriginJudgement::ovAllowed, "", ""},
              // A rebound page's image or fetch carries no marker; its Host gives it away.
              {{"Host: attacker.example:8080"}, TOriginJudgement::ovForeignHost, "attacker.example", ""},
              {{"Host: 0.0.0.0:8080", "Accept: */*"}, TOriginJudgement::ovForeignHost, "0.0.0.0", ""},
              // Typed into the address bar, or sent by a page of the bridge's own origin.
              {{Host, "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{Host, "Sec-Fetch-Site: same-origin", "Origin: http://127.0.0.1:8080"},
               TOriginJudgement::ovAllowed,
               "",
               ""},
              {{Host, "Referer: http://127.0.0.1:8080/"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: 127.0.0.1", "Origin: http://127.0.0.1:80"}, TOriginJudgement::ovAllowed, "", ""},
              // Marked by fetch metadata: the origin named comes from Origin, else Referer.
              {{Host, "Sec-Fetch-Site: cross-site"}, TOriginJudgement::ovCrossSite, "", ""},
              {{Host, "Sec-Fetch-Site: Cross-Site", "Referer: http://127.0.0.2:8123/a/b?c"},
               TOriginJudgement::ovCrossSite,
               "http://127.0.0.2:8123",
               ""},
              {{Host, "Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:3000"},
               TOriginJudgement::ovCrossSite,
               "http://127.0.0.1:3000",
               ""},
              // Browsers without fetch metadata: Origin or Referer of another origin.
              {{Host, "Origin: http://127.0.0.2:8123"},
               TOriginJudgement::ovCrossSite,
               "http://127.0.0.2:8123",
               ""},
              {{Host, "Origin: null"}, TOriginJudgement::ovCrossSite, "null", ""},
              {{Host, "Referer: https://127.0.0.1:8080/"},
               TOriginJudgement::ovCrossSite,
               "https://127.0.0.1:8080",
               ""},
              {{Host, "Referer: not a url"}, TOriginJudgement::ovCrossSite, "", ""},
              // Contradicting markers are refused.
              {{Host, "Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.1:8080"},
               TOriginJudgement::ovCrossSite,
               "http://127.0.0.1:8080",
               ""},
              // DNS rebinding: same-origin as far as the browser knows, but to a foreign name.
              {{"Host: attacker.example:8080", "Sec-Fetch-Site: same-origin",
                "Origin: http://attacker.example:8080"},
               TOriginJudgement::ovForeignHost,
               "attacker.example",
               ""},
              {{"Host: attacker.example:8080", "Sec-Fetch-Site: none"},
               TOriginJudgement::ovForeignHost,
               "attacker.example",
               ""},
              {{"Sec-Fetch-Site: none"}, TOriginJudgement::ovForeignHost, "", ""},
              // Names that cannot be re-pointed from outside.
              {{"Host: localhost:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: LOCALHOST.:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: deskpc:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: 192.168.1.20:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: [::1]:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: [fe80::1]", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              // A page of the bridge's own IPv6 origin, however the address is written.
              {{"Host: [::1]:8080", "Sec-Fetch-Site: same-origin", "Origin: http://[::1]:8080"},
               TOriginJudgement::ovAllowed,
               "",
               ""},
              {{"Host: [0::1]:8080", "Referer: http://[::1]:8080/call.html"},
               TOriginJudgement::ovAllowed,
               "",
               ""},
              {{"Host: [::1]:8080", "Origin: http://[::1]:8081"},
               TOriginJudgement::ovCrossSite,
               "http://[::1]:8081",
               ""},
              {{"Host: [::1]:8080", "Origin: http://127.0.0.1:8080"},
               TOriginJudgement::ovCrossSite,
               "http://127.0.0.1:8080",
               ""},
              // Brackets around anything but an IPv6 address, or an address without them.
              // No host at all: the log shows what was sent.
              {{"Host: [attacker.example]:8080", "Sec-Fetch-Site: none"},
               TOriginJudgement::ovForeignHost,
               "[attacker.example]:8080",
               ""},
              {{"Host: ::1", "Sec-Fetch-Site: none"}, TOriginJudgement::ovForeignHost, "::1", ""},
              {{"Host: deskpc.attacker.example", "Sec-Fetch-Site: none"},
               TOriginJudgement::ovForeignHost,
               "deskpc.attacker.example",
               ""},
              {{"Host: 127.0.0.1.attacker.example", "Sec-Fetch-Site: none"},
               TOriginJudgement::ovForeignHost,
               "127.0.0.1.attacker.example",
               ""},
          });
}

TEST(OriginPolicy, ListedOriginsAndHostsMayCall) {
    TOriginPolicy Policy;
    // The list is split at commas, blanks around an entry are trimmed and empty entries skipped. A
    // trailing slash is tolerated in the setting, although ExactOrigin refuses it in a request.
    // "null" is written here to show that it has no effect, which leaves three origins.
    Policy.SetAllowedOrigins(" https://CRM.example.com/ ,http://127.0.0.1:3000,, null, http://[::1]:3000");
    // Listed hosts are normalised like the header, so "Desk.Example." has to match "Host:
    // desk.example".
    Policy.SetAllowedHosts("quorvel.lan, Desk.Example.");
    ASSERT_TRUE(Policy.ListsOrigins());
    // Port 443 is the default for https, so this is the listed origin. The next two are not: the
    // scheme is part of the comparison, and a longer host that merely begins with the listed one
    // is a different host.
    EXPECT_TRUE(Policy.AllowsOrigin("https://crm.example.com:443"));
    EXPECT_FALSE(Policy.AllowsOrigin("http://crm.example.com"));
    EXPECT_FALSE(Policy.AllowsOrigin("https://crm.example.com.attacker.example"));
    EXPECT_FALSE(Policy.AllowsOrigin("null"));
    const std::string Host = "Host: 127.0.0.1:8080";
    Check(Policy,
          {
              // The answer names the origin exactly as the request did.
              {{Host, "Sec-Fetch-Site: cross-site", "Origin: https://crm.example.com"},
               TOriginJudgement::ovAllowed,
               "",
               "https://crm.example.com"},
              {{Host, "Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:3000"},
               TOriginJudgement::ovAllowed,
               "",
               "http://127.0.0.1:3000"},
              // A link clicked on the CRM's page: no Origin, the Referer names it.
              {{Host, "Sec-Fetch-Site: cross-site", "Referer: https://crm.example.com/customers/7"},
               TOriginJudgement::ovAllowed,
               "",
               ""},
              {{Host, "Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.1:3001"},
               TOriginJudgement::ovCrossSite,
               "http://127.0.0.1:3001",
               ""},
              // "null" is no origin that can be listed: any sandboxed page sends it.
              {{Host, "Origin: null"}, TOriginJudgement::ovCrossSite, "null", ""},
              // Only an exact origin is allowed, and the answer names it as configured.
              {{Host, "Origin: HTTPS://CRM.Example.com:443"},
               TOriginJudgement::ovAllowed,
               "",
               "https://crm.example.com"},
              {{Host, "Origin: https://crm.example.com/\rSet-Cookie: a=b"},
               TOriginJudgement::ovCrossSite,
               "https://crm.example.com/\rSet-Cookie: a=b",
               ""},
              {{Host, "Origin: https://user@crm.example.com"},
               TOriginJudgement::ovCrossSite,
               "https://user@crm.example.com",
               ""},
              {{Host, "Sec-Fetch-Site: same-site", "Origin: http://[0:0::1]:3000"},
               TOriginJudgement::ovAllowed,
               "",
               "http://[::1]:3000"},
              {{Host, "Sec-Fetch-Site: same-site", "Origin: http://[::2]:3000"},
               TOriginJudgement::ovCrossSite,
               "http://[::2]:3000",
               ""},
              // The host check still holds for listed origins; AllowHost widens it.
              {{"Host: other.example", "Origin: https://crm.example.com"},
               TOriginJudgement::ovForeignHost,
               "other.example",
               ""},
              {{"Host: QUORVEL.lan:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: desk.example", "Sec-Fetch-Site: same-origin"}, TOriginJudgement::ovAllowed, "", ""},
          });
}

// The star lifts the host rule along with the origin rule: attacker.example is allowed as Host
// here, though the same name is a foreign host in the test without settings.
TEST(OriginPolicy, StarLetsEveryPageCall) {
    TOriginPolicy Policy;
    Policy.SetAllowedOrigins("*");
    // The star counts as a list, so code asking ListsOrigins cannot tell it from named origins.
    EXPECT_TRUE(Policy.ListsOrigins());
    EXPECT_TRUE(Policy.AllowsOrigin("http://anything.example"));
    // The answer names the caller's own origin and not the star. In the row with a line break in
    // its Origin the verdict is still allowed, but CorsOrigin is empty, so the two must be looked
    // at separately.
    Check(Policy, {
                      {{"Host: 127.0.0.1:8080", "Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.2:8123"},
                       TOriginJudgement::ovAllowed,
                       "",
                       "http://127.0.0.2:8123"},
                      {{"Host: attacker.example:8080", "Sec-Fetch-Site: same-origin"},
                       TOriginJudgement::ovAllowed,
                       "",
                       ""},
                      // Even then no raw Origin comes back: only one that is exactly an origin.
                      {{"Host: 127.0.0.1:8080", "Origin: http://127.0.0.2:8123/\r\nSet-Cookie: a=b"},
                       TOriginJudgement::ovAllowed,
                       "",
                       ""},
                      {{"Host: 127.0.0.1:8080"}, TOriginJudgement::ovAllowed, "", ""},
                  });
}
