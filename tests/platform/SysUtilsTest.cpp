#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <set>

#include "platform/SysUtils.h"

namespace {

TEST(StrToInt, AcceptsTheStandardForms) {
    struct Case {
        const char* Text;
        int32_t Value;
    } cases[] = {
        {"0", 0},           {"42", 42},         {"  42", 42},      {"+42", 42},
        {"-42", -42},       {"007", 7},         {"$1F", 31},       {"0x1F90", 8080},
        {"0X1f90", 8080},   {"x10", 16},        {"X10", 16},       {"-$10", -16},
        {"2147483647", 2147483647},             {"-2147483648", INT32_MIN},
        {"$7FFFFFFF", 2147483647},              {"$FFFFFFFF", -1}, {"0x80000000", INT32_MIN},
        {"\t5", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
}

TEST(StrToInt, RejectsEverythingElseWithTheStandardMessage) {
    const char* bad[] = {"",   " ",   "abc", "12 ", "1.5",         "-",          "+",
                         "$",  "0x",  "$G",  "1e3", "2147483648",  "-2147483649", "$100000000",
                         "--1", "4294967296", "0x-1", "12a"};
    for (const char* s : bad) {
        EXPECT_EQ(StrToIntDef(s, -99), -99) << s;
        try {
            StrToInt(s);
            ADD_FAILURE() << "no exception for " << s;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("'") + s + "' is not a valid integer value");
        }
    }
}

TEST(Format, ConversionsAndTexts) {
    EXPECT_EQ(Format("Socket Error # %d\r\n%s", 10061, std::string("Connection refused.")),
              "Socket Error # 10061\r\nConnection refused.");
    EXPECT_EQ(Format("%s:%d", "host", 80u), "host:80");
    EXPECT_EQ(Format("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042");
    EXPECT_EQ(Format("%x %X %u", 255, 255u, 4294967295u), "ff FF 4294967295");
    EXPECT_EQ(Format("%d", int64_t(-5)), "-5");
    EXPECT_EQ(Format("%.2f", 3.14159), "3.14");
    EXPECT_EQ(Format("100%%"), "100%");
    EXPECT_EQ(Format("%c", 'A'), "A");
    EXPECT_EQ(Format("[%s]", std::string("a\0b", 3)), std::string("[a\0b]", 5));
    EXPECT_EQ(Format("%d", std::string(300, '1').size()), "300");
    std::string longText(5000, 'z');
    EXPECT_EQ(Format("<%10s>", longText).size(), 5002u);
}

TEST(Format, MismatchOrMissingArgumentRaises) {
    EXPECT_THROW(Format("%d", "text"), EConvertError);
    EXPECT_THROW(Format("%s", 5), EConvertError);
    EXPECT_THROW(Format("%d %d", 5), EConvertError);
    EXPECT_THROW(Format("%"), EConvertError);
    EXPECT_THROW(Format("%q", 1), EConvertError);
}

TEST(CompareTextLocale, FoldsAsciiCaseOverFullLengths) {
    EXPECT_EQ(CompareTextLocale("Content-Type", "content-TYPE"), 0);
    EXPECT_NE(CompareTextLocale("abc", "abd"), 0);
    EXPECT_NE(CompareTextLocale("abc", "abc "), 0);
    EXPECT_NE(CompareTextLocale(std::string("a\0b", 3), std::string("a\0c", 3)), 0);
    EXPECT_NE(CompareTextLocale(std::string("a\0", 2), "a"), 0);
    EXPECT_EQ(CompareTextLocale(std::string("A\0B", 3), std::string("a\0b", 3)), 0);
    EXPECT_LT(CompareTextLocale("a", "B"), 0);
    EXPECT_TRUE(LeadBytes().none());
}

TEST(Now, IsTodayAsADayCountFrom1899) {
    std::time_t t = std::time(nullptr);
    // The local offset from UTC: the UTC fields read back as local time.
    std::tm local = *std::localtime(&t);
    std::tm utc = *std::gmtime(&t);
    utc.tm_isdst = local.tm_isdst;
    const double offset = std::difftime(t, std::mktime(&utc));
    double expected = 25569.0 + (static_cast<double>(t) + offset) / 86400.0;
    EXPECT_NEAR(Now(), expected, 5.0 / 86400.0);
}

TEST(Random, StaysInRangeAndVaries) {
    Randomize();
    std::set<int> seen;
    for (int i = 0; i < 1000; ++i) {
        int r = Random(10);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 10);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(Random(0), 0);
    std::string a = CryptoRandomBytes(32), b = CryptoRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(CryptoRandomBytes(0).empty());
}

TEST(Clock, TickCountIsMonotonicAndSleepWaits) {
    uint64_t a = TickCountMs();
    Sleep(30);
    uint64_t b = TickCountMs();
    EXPECT_GE(b - a, 29u);
    Sleep(-5);  // returns at once
}

TEST(TextHelpers, TrimAndCase) {
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x "), "  x");
    EXPECT_EQ(UpperCaseAscii("aZ\xe4"), "AZ\xe4");
    EXPECT_EQ(LowerCaseAscii("aZ\xc4"), "az\xc4");
}

}  // namespace
