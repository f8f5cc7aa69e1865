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

const char* VerdictName(TOriginJudgement::TVerdict AVerdict) {
    switch (AVerdict) {
        case TOriginJudgement::ovAllowed: return "allowed";
        case TOriginJudgement::ovCrossSite: return "cross-site";
        case TOriginJudgement::ovForeignHost: return "foreign host";
    }
    return "?";
}

struct TCase {
    std::vector<std::string> Headers;
    TOriginJudgement::TVerdict Verdict;
    std::string Named;
    std::string CorsOrigin;
};

void Check(const TOriginPolicy& APolicy, const std::vector<TCase>& ACases) {
    for (const TCase& Case : ACases) {
        std::string Trace;
        for (const std::string& Line : Case.Headers) Trace += Line + " | ";
        SCOPED_TRACE(Trace);
        const TOriginJudgement J = APolicy.Judge(*HeadersOf(Case.Headers));
        EXPECT_STREQ(VerdictName(Case.Verdict), VerdictName(J.Verdict));
        EXPECT_EQ(Case.Named, J.Named);
        EXPECT_EQ(Case.CorsOrigin, J.CorsOrigin);
    }
}

}  // namespace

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

TEST(OriginPolicy, WithoutSettingsOnlyRequestsOfThePageItselfOrOfNoPageCall) {
    TOriginPolicy Policy;
    Policy.SetOwnHostName("DeskPC");
    EXPECT_FALSE(Policy.ListsOrigins());
    const std::string Host = "Host: 127.0.0.1:8080";
    Check(Policy,
          {
              // No browser markers: curl, scripts, back-ends. The Host does not matter then.
              {{Host}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: attacker.example:8080"}, TOriginJudgement::ovAllowed, "", ""},
              {{}, TOriginJudgement::ovAllowed, "", ""},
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
              {{"Host: [attacker.example]:8080", "Sec-Fetch-Site: none"},
               TOriginJudgement::ovForeignHost,
               "",
               ""},
              {{"Host: ::1", "Sec-Fetch-Site: none"}, TOriginJudgement::ovForeignHost, "", ""},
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
    Policy.SetAllowedOrigins(" https://CRM.example.com/ ,http://127.0.0.1:3000,, null, http://[::1]:3000");
    Policy.SetAllowedHosts("quorvel.lan, Desk.Example.");
    ASSERT_TRUE(Policy.ListsOrigins());
    EXPECT_TRUE(Policy.AllowsOrigin("https://crm.example.com:443"));
    EXPECT_FALSE(Policy.AllowsOrigin("http://crm.example.com"));
    EXPECT_FALSE(Policy.AllowsOrigin("https://crm.example.com.attacker.example"));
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
              {{Host, "Origin: null"}, TOriginJudgement::ovAllowed, "", "null"},
              {{Host, "Sec-Fetch-Site: same-site", "Origin: http://[0:0::1]:3000"},
               TOriginJudgement::ovAllowed,
               "",
               "http://[0:0::1]:3000"},
              {{Host, "Sec-Fetch-Site: same-site", "Origin: http://[::2]:3000"},
               TOriginJudgement::ovCrossSite,
               "http://[::2]:3000",
               ""},
              // The host check still holds for listed origins; AllowHost widens it.
              {{"Host: other.example", "Origin: https://crm.example.com"},
               TOriginJudgement::ovForeignHost,
               "other.example",
               "https://crm.example.com"},
              {{"Host: QUORVEL.lan:8080", "Sec-Fetch-Site: none"}, TOriginJudgement::ovAllowed, "", ""},
              {{"Host: desk.example", "Sec-Fetch-Site: same-origin"}, TOriginJudgement::ovAllowed, "", ""},
          });
}

TEST(OriginPolicy, StarLetsEveryPageCall) {
    TOriginPolicy Policy;
    Policy.SetAllowedOrigins("*");
    EXPECT_TRUE(Policy.ListsOrigins());
    EXPECT_TRUE(Policy.AllowsOrigin("http://anything.example"));
    Check(Policy, {
                      {{"Host: 127.0.0.1:8080", "Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.2:8123"},
                       TOriginJudgement::ovAllowed,
                       "",
                       "http://127.0.0.2:8123"},
                      {{"Host: attacker.example:8080", "Sec-Fetch-Site: same-origin"},
                       TOriginJudgement::ovAllowed,
                       "",
                       ""},
                      {{"Host: 127.0.0.1:8080"}, TOriginJudgement::ovAllowed, "", ""},
                  });
}
