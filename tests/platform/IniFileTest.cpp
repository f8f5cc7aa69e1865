/*
 * Checks how settings are read from an INI file written to a temporary directory. Each test writes
 * a file, opens it by path and compares the strings or integers read with either the stored value
 * or the caller's default. Together the cases fix the parsing rules: how names, blanks, quotes and
 * comments are treated, which duplicate wins, and when an integer falls back to its default.
 * Values are read from the file at each call, so a reader object sees later changes to it.
 */
#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "platform/IniFile.h"

namespace {

class IniFileTest : public testing::Test {
protected:
    // Every call overwrites the same Options.ini, so a reader returned earlier in a test sees the
    // new content as well.
    TIniFile Write(const std::string& Content) { return TIniFile(Dir.WriteFile("Options.ini", Content)); }
    TTempDir Dir;
};

TEST_F(IniFileTest, SettingsOfTheBridge) {
    TIniFile ini = Write(
        "[Telnet]\r\n"
        "Host=\r\n"
        "Port=50601\r\n"
        "Delay=-1\r\n"
        "[HTTP]\r\n"
        "Port=0x1F90\r\n");
    EXPECT_EQ(ini.ReadString("Telnet", "Host", "127.0.0.1"), "");  // present but empty
    EXPECT_EQ(ini.ReadInteger("Telnet", "Port", 50600), 50601);
    // The stored -1 is read as a signed integer and wraps to 4294967295, which is 2^32 - 1, when
    // cast to unsigned.
    EXPECT_EQ(static_cast<uint32_t>(ini.ReadInteger("Telnet", "Delay", 200)), 4294967295u);
    EXPECT_EQ(ini.ReadInteger("HTTP", "Port", 8080), 8080);
    EXPECT_EQ(ini.ReadInteger("HTTP", "Missing", 77), 77);
}

TEST_F(IniFileTest, IntegersThatDoNotConvertGiveTheDefault) {
    // Blanks and one pair of quotes are removed before conversion. 0x1f91 is 8081, one above the
    // default, so a hexadecimal value that was converted can be told from a fallback. A partly
    // numeric text such as 12abc gives the default, as does 99999999999, which exceeds a 32-bit
    // integer.
    struct Case {
        const char* Line;
        int Expected;
    } cases[] = {
        {"Port=abc", 8080},   {"Port=", 8080},       {"Port=  ", 8080},          {"Port=12abc", 8080},
        {"Port=$1F90", 8080}, {"Port=0x1f91", 8081}, {"Port = 81 ", 81},         {"Port=\"82\"", 82},
        {"Port=+83", 83},     {"Port=-1", -1},       {"Port=99999999999", 8080},
    };
    for (const auto& c : cases) {
        TIniFile ini = Write(std::string("[HTTP]\n") + c.Line + "\n");
        EXPECT_EQ(ini.ReadInteger("HTTP", "Port", 8080), c.Expected) << c.Line;
    }
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
    TIniFile ini(Dir.Path() + "/nothere/Options.ini");
    EXPECT_EQ(ini.ReadString("Telnet", "Host", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ini.ReadInteger("Telnet", "Port", 50600), 50600);
    EXPECT_FALSE(ini.ValueExists("Telnet", "Host"));
}

TEST_F(IniFileTest, ProfileRules) {
    // A semicolon starts a comment only at the head of a line, after optional blanks; within a
    // value both ; and # are kept. Blanks around section names, keys and values are dropped, but
    // those inside quotes stay. The second host line and the second Telnet section are there to
    // lose against the first.
    TIniFile ini = Write(
        "; comment line\n"
        "  ;Host=commented\n"
        "[ telnet ]\n"
        "  HOST  =  example host  \n"
        "Quoted=\"  spaced  \"\n"
        "Single='x'\n"
        "Unbalanced=\"x\n"
        "Inner=a;b # not a comment\n"
        "host=second\n"
        "NoEquals\n"
        "[HTTP]\n"
        "Port=1\n"
        "[Telnet]\n"
        "Extra=ignored\n");
    EXPECT_EQ(ini.ReadString("Telnet", "Host", "d"), "example host");  // case, blanks, first key wins
    EXPECT_EQ(ini.ReadString("TELNET", "quoted", "d"), "  spaced  ");  // one pair of quotes
    EXPECT_EQ(ini.ReadString("Telnet", "Single", "d"), "x");
    EXPECT_EQ(ini.ReadString("Telnet", "Unbalanced", "d"), "\"x");
    EXPECT_EQ(ini.ReadString("Telnet", "Inner", "d"), "a;b # not a comment");
    EXPECT_EQ(ini.ReadString("Telnet", "NoEquals", "d"), "d");
    EXPECT_EQ(ini.ReadString("Telnet", "Extra", "d"), "d");  // only the first [Telnet] counts
    EXPECT_EQ(ini.ReadString("HTTP", "Host", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("http", "PORT", 0), 1);
}

TEST_F(IniFileTest, LongValuesAreCutAt2047) {
    std::string v(3000, 'v');
    // K is well over the limit and loses its last 953 characters; N is exactly 2047 long and must
    // come back whole, which pins the boundary.
    TIniFile ini = Write("[S]\nK=" + v + "\nN=" + v.substr(0, 2047) + "\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), v.substr(0, 2047));
    EXPECT_EQ(ini.ReadString("S", "N", ""), v.substr(0, 2047));
}

TEST_F(IniFileTest, EachReadSeesTheFileAsItIsNow) {
    TIniFile ini = Write("[S]\nK=1\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
    // The file changes behind the existing reader, which must return the new value without being
    // reopened.
    Dir.WriteFile("Options.ini", "[S]\nK=2\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "2");
}

TEST_F(IniFileTest, BackslashPathSeparatorAndByteOrderMark) {
    // The three bytes of the UTF-8 mark stand directly before the bracket. Unless they are
    // skipped, the first line is not recognised as a section and the read gives the empty default.
    Dir.WriteFile("Options.ini", "\xEF\xBB\xBF[S]\r\nK=bom\r\n");
    TIniFile ini(Dir.Path() + "\\Options.ini");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "bom");
}

}  // namespace
