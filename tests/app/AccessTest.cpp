// The bridge's optional access rules: credential matching and listen addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CallAccess.h"

TEST(CallAccess, TextsMatchOnlyWhenEqualInFull) {
    struct TRow {
        std::string A, B;
        bool Equal;
    };
    // The rows with zero bytes pass an explicit length, since a string built from the bare literal
    // would end at the first zero.
    const TRow Rows[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"secret", "secre", false},  // a prefix is not a match
        {"secre", "secret", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0", 2), "a", false},  // a zero byte still counts as a byte
        {"\xff\x80", "\xff\x80", true},
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.A + " / " + Row.B);
        EXPECT_EQ(Row.Equal, ConstantTimeEquals(Row.A, Row.B));
    }
}

TEST(CallAccess, WithoutUserEveryRequestIsAdmitted) {
    TCallAccess Access;
    EXPECT_FALSE(Access.Required());
    EXPECT_TRUE(Access.Admits(false, "", ""));
    // The user name alone switches the check on: a password without a user leaves every request
    // admitted, whatever it carries.
    Access.SetCredentials("", "set but unused");
    EXPECT_FALSE(Access.Required());
    EXPECT_TRUE(Access.Admits(true, "who", "ever"));
}

TEST(CallAccess, WithUserOnlyTheConfiguredPairIsAdmitted) {
    TCallAccess Access;
    // The colon in the password matters because user and password are commonly joined by one; the
    // "pa" case below fails if only the part before it is compared.
    Access.SetCredentials("crm", "pa:ss");
    ASSERT_TRUE(Access.Required());
    EXPECT_TRUE(Access.Admits(true, "crm", "pa:ss"));
    EXPECT_FALSE(Access.Admits(false, "crm", "pa:ss"));  // no Authorization header at all
    EXPECT_FALSE(Access.Admits(true, "crm", "pa"));
    EXPECT_FALSE(Access.Admits(true, "CRM", "pa:ss"));
    EXPECT_FALSE(Access.Admits(true, "", ""));
    // New credentials replace the old pair. An empty password is still a password that must match
    // exactly, so a single blank is refused.
    Access.SetCredentials("crm", "");
    EXPECT_TRUE(Access.Admits(true, "crm", ""));
    EXPECT_FALSE(Access.Admits(true, "crm", " "));
}

TEST(CallAccess, OnlyEmptyOrIPAddressesOrListsOfThemAreUsableBindAddresses) {
    for (const char* Good : {"", "127.0.0.1", "0.0.0.0", "192.168.1.20", "::1", "[::1]", "::", "fe80::1"})
        EXPECT_TRUE(IsUsableBindAddress(Good)) << Good;
    for (const char* Bad :
         {"localhost", "127.0.0.l", "1.2.3", "1.2.3.4.5", "256.0.0.1", " ", "[::1", "::1]", "[127.0.0.1]",
          "::1%1", "1::2::3", "127.0.0.1,", ",127.0.0.1", "127.0.0.1,,::1", "127.0.0.1, localhost"})
        EXPECT_FALSE(IsUsableBindAddress(Bad)) << Bad;
}

TEST(CallAccess, OnlyLoopbackAddressesKeepOtherMachinesOut) {
    const std::pair<std::vector<std::string>, bool> Rows[] = {
        {{}, false},  // every address
        {{"127.0.0.1"}, true},
        {{"127.0.0.2", "::1"}, true},
        {{"127.255.0.1"}, true},
        {{"127.0.0.1", "192.168.1.20"}, false},
        {{"0.0.0.0"}, false},
        {{"::"}, false},
        {{"fe80::1"}, false},
        {{"128.0.0.1"}, false},
    };
    for (const auto& [Addresses, Loopback] : Rows) {
        EXPECT_EQ(Loopback, LoopbackOnly(Addresses)) << (Addresses.empty() ? "(none)" : Addresses.front());
    }
}

TEST(CallAccess, BindListsAndWhereTheServerListens) {
    struct TCase {
        const char* Bind;
        bool IPv6;  // whether the machine can listen on IPv6 addresses
        std::vector<std::string> Parsed;
        std::vector<std::string> Listened;
        const char* Logged;
    };
    const TCase Cases[] = {
        {"", true, {}, {"0.0.0.0", "::"}, "0.0.0.0 and ::"},
        {"", false, {}, {"0.0.0.0"}, "0.0.0.0"},
        // The loopback of both families, so that "localhost" works whichever it is.
        {"127.0.0.1", true, {"127.0.0.1"}, {"127.0.0.1", "::1"}, "127.0.0.1 and ::1"},
        {"127.0.0.1", false, {"127.0.0.1"}, {"127.0.0.1"}, "127.0.0.1"},
        {"::1", true, {"::1"}, {"::1"}, "::1"},
        {"0:0::1", false, {"::1"}, {"::1"}, "::1"},  // named, so not left out
        {" [2001:DB8::5] , 192.168.1.20,127.0.0.1",
         true,
         {"2001:db8::5", "192.168.1.20", "127.0.0.1"},
         {"2001:db8::5", "192.168.1.20", "127.0.0.1", "::1"},
         "2001:db8::5, 192.168.1.20, 127.0.0.1 and ::1"},
        {"::1, 127.0.0.1, [::1], 127.0.0.1",
         true,
         {"::1", "127.0.0.1"},
         {"::1", "127.0.0.1"},
         "::1 and 127.0.0.1"},
        {"0.0.0.0", true, {"0.0.0.0"}, {"0.0.0.0"}, "0.0.0.0"},
        {"::", true, {"::"}, {"::"}, "::"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Bind) + (Case.IPv6 ? " with IPv6" : " without IPv6"));
        std::vector<std::string> Parsed;
        ASSERT_TRUE(ParseBindAddresses(Case.Bind, Parsed));
        EXPECT_EQ(Parsed, Case.Parsed);
        const bool IPv6 = Case.IPv6;
        const std::vector<std::string> Listened = ListenAddresses(
            Parsed, [IPv6](const std::string& AIP) { return IPv6 || AIP.find(':') == std::string::npos; });
        EXPECT_EQ(Listened, Case.Listened);
        EXPECT_EQ(AddressListText(Listened), Case.Logged);
    }
}
