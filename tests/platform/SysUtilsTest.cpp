/*
 * Covers the basic helpers for number parsing, formatting, text comparison, clocks, random values,
 * time stamps and file paths. Many tests are tables or short runs of edge cases that fix exact
 * results, including error texts. The clock tests instead work out the expected value by a second
 * route and compare within a few seconds, because time passes between the two readings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/SysUtils.h"

namespace {

// Leading blanks, a sign and the hex prefixes $, 0x and x are accepted. Hex may fill all 32 bits
// and is then read as signed, so $FFFFFFFF gives -1, while decimal input must fit the signed
// range.
TEST(StrToInt, AcceptsTheStandardForms) {
    struct Case {
        const char* Text;
        int32_t Value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"  42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"$1F", 31},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"x10", 16},
        {"X10", 16},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$7FFFFFFF", 2147483647},
        {"$FFFFFFFF", -1},
        {"0x80000000", INT32_MIN},
        {"\t5", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
}

TEST(StrToInt, RejectsEverythingElseWithTheStandardMessage) {
    // Trailing blanks fail although leading ones pass, a sign must come before the prefix, and
    // $100000000 needs a 33rd bit.
    const char* bad[] = {"",    " ",          "abc",  "12 ", "1.5",        "-",           "+",
                         "$",   "0x",         "$G",   "1e3", "2147483648", "-2147483649", "$100000000",
                         "--1", "4294967296", "0x-1", "12a"};
    for (const char* s : bad) {
        EXPECT_EQ(StrToIntDef(s, -99), -99) << s;
        try {
            StrToInt(s);
            // Does not end the test, so the remaining inputs are still tried.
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
    // The string argument keeps its zero byte: 3 bytes plus two brackets make 5.
    EXPECT_EQ(Format("[%s]", std::string("a\0b", 3)), std::string("[a\0b]", 5));
    // size() is wider than int on 64-bit platforms, so %d has to follow the argument's own type.
    EXPECT_EQ(Format("%d", std::string(300, '1').size()), "300");
    std::string longText(5000, 'z');
    // The width is a minimum and cuts nothing: 5000 characters plus the two signs give 5002, so
    // the result is not bound to a small buffer.
    EXPECT_EQ(Format("<%10s>", longText).size(), 5002u);
}

TEST(Format, MismatchOrMissingArgumentRaises) {
    // The argument's type is checked against the conversion, so a mismatch raises instead of
    // reading the value wrongly.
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
    // The strings differ only after a zero byte, so a comparison that stopped there would call
    // them equal.
    EXPECT_NE(CompareTextLocale(std::string("a\0b", 3), std::string("a\0c", 3)), 0);
    EXPECT_NE(CompareTextLocale(std::string("a\0", 2), "a"), 0);
    EXPECT_EQ(CompareTextLocale(std::string("A\0B", 3), std::string("a\0b", 3)), 0);
    // Order follows the folded letters; by raw bytes 'B' (0x42) would come before 'a' (0x61).
    EXPECT_LT(CompareTextLocale("a", "B"), 0);
    EXPECT_TRUE(LeadBytes().none());
}

TEST(Now, IsTodayAsADayCountFrom1899) {
    std::time_t t = std::time(nullptr);
    // The local offset from UTC: the UTC fields read back as local time.
    std::tm local = *std::localtime(&t);
    // localtime and gmtime may share one static buffer, so both results are copied out by value.
    std::tm utc = *std::gmtime(&t);
    // gmtime clears the summer time flag; without the local one, mktime would be an hour off while
    // summer time is in force.
    utc.tm_isdst = local.tm_isdst;
    // One hour east of UTC, the UTC fields read as local time lie 3600 seconds before t, so the
    // difference is +3600.
    const double offset = std::difftime(t, std::mktime(&utc));
    // 25569 is the day number of 1970-01-01 in this count; the seconds since then are added as a
    // fraction of days.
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
    // With 1000 draws over ten values, a missing one is practically impossible unless the
    // generator is stuck or skips it.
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
    // One less than the sleep, because whole-millisecond ticks can round a millisecond away.
    EXPECT_GE(b - a, 29u);
    Sleep(-5);  // returns at once
}

TEST(TextHelpers, TrimAndCase) {
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x "), "  x");
    // The byte beyond ASCII must pass unchanged, whatever letter a code page would make of it.
    EXPECT_EQ(UpperCaseAscii("aZ\xe4"), "AZ\xe4");
    EXPECT_EQ(LowerCaseAscii("aZ\xc4"), "az\xc4");
}

TEST(LocalTime, StampIsIso8601WithMillisecondsAndOffset) {
    struct Case {
        TLocalTime Time;
        const char* Stamp;
    };
    // The last field is the offset in minutes: -210 is 3 hours 30 west, written -03:30, so the
    // sign applies to the whole and not to the minutes as well.
    const Case Cases[] = {
        {{2026, 12, 25, 2, 5, 56, 123, 60}, "2026-12-25T02:05:56.123+01:00"},
        {{2027, 1, 2, 3, 4, 5, 6, 0}, "2027-01-02T03:04:05.006+00:00"},
        {{1999, 7, 9, 23, 59, 59, 999, -210}, "1999-07-09T23:59:59.999-03:30"},
        {{2030, 3, 1, 0, 0, 0, 0, 345}, "2030-03-01T00:00:00.000+05:45"},
        // Wider than their places: every digit stays, as the formatter's widths keep them.
        {{12026, 123, 1, 0, 0, 0, 1000, 6000}, "12026-123-01T00:00:00.1000+100:00"},
        {{-5, 1, 1, 0, 0, 0, 0, 0}, "-005-01-01T00:00:00.000+00:00"},
    };
    for (const Case& C : Cases) EXPECT_EQ(C.Stamp, FormatTimeStamp(C.Time));
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
long long DaysFromCivil(long long Y, unsigned M, unsigned D) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    Y -= M <= 2;
    // Rounds down for negative years too: -1 becomes -400 / 400 = -1, which keeps YearOfEra within
    // 0 to 399.
    const long long Era = (Y >= 0 ? Y : Y - 399) / 400;
    const unsigned YearOfEra = static_cast<unsigned>(Y - Era * 400);
    // March is month 0. 153 is the length of five months from March, and the division spreads
    // their 31 and 30 days: 1 April gives (153 + 2) / 5 = 31.
    const unsigned DayOfYear = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
    const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    // 400 years have 146097 days. For 1970-01-01, era 4 gives 584388 and the day of era is 135080;
    // together they make 719468, so the result is 0.
    return Era * 146097 + static_cast<long long>(DayOfEra) - 719468;
}

TEST(LocalTime, PartsLessTheOffsetAreTheClocksUtcTime) {
#ifndef _WIN32
    // A zone away from UTC, so that a wrong sign or a lost offset shows.
    const char* Saved = std::getenv("TZ");
    // Copied now, because setenv may invalidate the pointer that getenv returned.
    const std::string Before = Saved ? Saved : "";
    ::setenv("TZ", "QVT-05:30", 1);
    ::tzset();
#endif
    const std::time_t Clock = std::time(nullptr);
    const TLocalTime T = LocalTimeNow();
    const long long LocalSeconds = DaysFromCivil(T.Year, static_cast<unsigned>(T.Month),
                                                 static_cast<unsigned>(T.Day)) *
                                       86400 +
                                   T.Hour * 3600 + T.Minute * 60 + T.Second;
    // Local time less the offset must be UTC; a wrong sign would be off by 11 hours in this zone.
    EXPECT_NEAR(static_cast<double>(LocalSeconds - T.OffsetMinutes * 60), static_cast<double>(Clock), 5.0);
    EXPECT_NEAR(25569.0 + static_cast<double>(LocalSeconds) / 86400.0, Now(), 5.0 / 86400.0);
    EXPECT_GE(T.Millisecond, 0);
    EXPECT_LE(T.Millisecond, 999);
#ifndef _WIN32
    // A POSIX TZ value counts west as positive, so -05:30 lies east of UTC and gives +330 minutes.
    EXPECT_EQ(330, T.OffsetMinutes);
    // Puts the zone back for later tests; a variable that was not set is removed again, not left
    // empty.
    if (Saved)
        ::setenv("TZ", Before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
#endif
}

TEST(FilePaths, RelativeNamesAndTheirDirectory) {
    // The platform's own separator lets the same checks run everywhere.
    const std::string D(1, PathDelim());
    EXPECT_TRUE(IsRelativePath("quorvel.log"));
    EXPECT_TRUE(IsRelativePath("logs" + D + "quorvel.log"));
    EXPECT_FALSE(IsRelativePath(GetCurrentDir() + D + "quorvel.log"));
    EXPECT_EQ("", ExtractFilePath("quorvel.log"));
    // The trailing separator stays, so the directory and the bare name join to the full path
    // again.
    EXPECT_EQ("logs" + D + "day" + D, ExtractFilePath("logs" + D + "day" + D + "quorvel.log"));
    EXPECT_EQ(GetCurrentDir() + D, ExtractFilePath(GetCurrentDir() + D + "Options.ini"));
#ifdef _WIN32
    // A drive letter or a leading slash of either kind is enough to make a name not relative, even
    // "c:q.log", which has no root.
    for (const char* Own : {"C:\\q.log", "c:q.log", "\\q.log", "/q.log", "\\\\server\\share\\q.log"})
        EXPECT_FALSE(IsRelativePath(Own)) << Own;
    EXPECT_EQ("logs/", ExtractFilePath("logs/q.log"));
    // The colon ends the directory part as a slash does, so the drive is not lost.
    EXPECT_EQ("C:", ExtractFilePath("C:q.log"));
#endif
}

}  // namespace
