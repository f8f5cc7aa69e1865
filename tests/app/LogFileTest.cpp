// The log file: stamped lines, rotation by size, a file that cannot be written, one
// taken away while open, a record after a torn one, and lines from many threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "app/LogFile.h"
#include "platform/SysUtils.h"

namespace {

// regex_match has to cover the whole line, and in this grammar a dot takes neither CR nor LF, so a
// text with a stray line break in it does not match. Group 1 is what follows the single space
// after the offset; for an empty record the space is still there and the group is empty.
const std::regex StampedLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (.*))");

// Binary mode keeps the line ends as they are on disk, so the length of the result is the size of
// the file. A file that cannot be opened reads as an empty string, so a test that needs it to
// exist must check that separately.
std::string ReadWhole(const std::string& AFileName) {
    std::ifstream In(AFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

/// The texts of a log file's lines, without their stamps; fails on a line that does not
/// carry a stamp or does not end with the platform's line end.
std::vector<std::string> LoggedTexts(const std::string& AFileName) {
    const std::string Whole = ReadWhole(AFileName);
    const std::string End = LineBreak();
    std::vector<std::string> Texts;
    std::string::size_type From = 0;
    while (From < Whole.size()) {
        const std::string::size_type To = Whole.find(End, From);
        // ADD_FAILURE and not an ASSERT, because fatal assertions only work in functions that
        // return void. Without the break, npos would go into the arithmetic below as if it were a
        // position.
        if (To == std::string::npos) {
            ADD_FAILURE() << AFileName << " ends in an unfinished line";
            break;
        }
        const std::string Line = Whole.substr(From, To - From);
        std::smatch Match;
        if (std::regex_match(Line, Match, StampedLine))
            Texts.push_back(Match[1]);
        else
            ADD_FAILURE() << "not a stamped line: " << Line;
        From = To + End.size();
    }
    return Texts;
}

// Stamp and space take 30 characters and the text 31 with one-digit numbers, one more for each
// further digit. The size limits in the tests below are chosen against records of that length.
std::string Numbered(int AThread, int ALine) {
    std::ostringstream Text;
    Text << "thread " << AThread << " line " << ALine << " of the call log";
    return Text.str();
}

TEST(LogFile, EveryLineGetsALocalTimeStampAndStaysOneLine) {
    TTempDir Dir;
    const std::string Name = Dir.Path() + PathDelim() + "quorvel.log";
    {
        // The block closes the first log before Again opens the same name.
        TLogFile Log(Name);
        EXPECT_EQ("", Log.Write("WEB server start on 8080 port"));
        EXPECT_EQ("", Log.Write("Socket Error # 10061\r\nConnection refused."));
        EXPECT_EQ("", Log.Write("a\nb\rc"));
        EXPECT_EQ("", Log.Write(""));
    }
    // A second run appends to what the first one left.
    TLogFile Again(Name);
    EXPECT_EQ("", Again.Write("Telnet host: 127.0.0.1"));
    // CR LF counts as one break and becomes one space; a lone LF or CR becomes a space each. The
    // empty record still takes a line of its own.
    const std::vector<std::string> Expected = {"WEB server start on 8080 port",
                                               "Socket Error # 10061 Connection refused.", "a b c", "",
                                               "Telnet host: 127.0.0.1"};
    EXPECT_EQ(Expected, LoggedTexts(Name));
    // The stamp is today's local date.
    const TLocalTime Today = LocalTimeNow();
    const std::string Stamp = FormatTimeStamp(Today);
    EXPECT_EQ(Stamp.substr(0, 10), ReadWhole(Name).substr(0, 10));
}

TEST(LogFile, RotatesBeforeTheSizeKeepingThreeOlderFiles) {
    TTempDir Dir;
    const std::string Name = Dir.Path() + PathDelim() + "quorvel.log";
    constexpr int64_t Limit = 400;
    TLogFile Log(Name, Limit);
    std::vector<std::string> Written;
    for (int I = 0; I < 60; ++I) {
        Written.push_back(Numbered(0, I));
        ASSERT_EQ("", Log.Write(Written.back()));
    }
    // Oldest first: what the four files hold is the end of what was written, in order.
    std::vector<std::string> Kept;
    for (const std::string& File : {Name + ".3", Name + ".2", Name + ".1", Name}) {
        // A missing file would read as empty and pass the size check, so its existence is asserted
        // first.
        ASSERT_TRUE(FileExists(File)) << File;
        EXPECT_LE(static_cast<int64_t>(ReadWhole(File).size()), Limit) << File;
        for (const std::string& Text : LoggedTexts(File)) Kept.push_back(Text);
    }
    EXPECT_FALSE(FileExists(Name + ".4"));
    // Proves that old lines were dropped at all, and keeps the iterator arithmetic below from
    // going in front of begin().
    ASSERT_LT(Kept.size(), Written.size());
    EXPECT_EQ(std::vector<std::string>(Written.end() - static_cast<std::ptrdiff_t>(Kept.size()), Written.end()),
              Kept);
    // The files the limit cut are full up to less than one line.
    EXPECT_GT(static_cast<int64_t>(ReadWhole(Name + ".1").size()), Limit - 60);
}

TEST(LogFile, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
    TTempDir Dir;
    const std::string Name = Dir.Path() + PathDelim() + "quorvel.log";
    // The 300 characters exceed the limit on their own, yet the record must arrive uncut. The
    // short one after it then has to move it to ".1".
    TLogFile Log(Name, 100);
    const std::string Long(300, 'x');
    EXPECT_EQ("", Log.Write(Long));
    EXPECT_EQ("", Log.Write("after"));
    EXPECT_EQ(std::vector<std::string>{Long}, LoggedTexts(Name + ".1"));
    EXPECT_EQ(std::vector<std::string>{"after"}, LoggedTexts(Name));
}

TEST(LogFile, AFileThatCannotBeWrittenIsReportedOnceAndThenLeftAlone) {
    TTempDir Dir;
    const std::string D(1, PathDelim());
    struct Case {
        const char* What;
        std::string Name;
    };
    const Case Cases[] = {
        {"a folder that does not exist", Dir.Path() + D + "missing" + D + "quorvel.log"},
        {"a folder in the file's place", Dir.Path()},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        TLogFile Log(C.Name);
        // Only the first failing Write returns a text. Later calls return an empty string although
        // nothing is written, so an empty result does not prove that a record reached the file.
        const std::string Report = Log.Write("WEB server start on 8080 port");
        EXPECT_NE(std::string::npos, Report.find("Log file " + C.Name + " cannot be written")) << Report;
        EXPECT_EQ("", Log.Write("Telnet host: 127.0.0.1"));
        EXPECT_EQ("", Log.Write("Telnet port: 50600"));
    }
    EXPECT_FALSE(FileExists(Cases[0].Name));
}

TEST(LogFile, TheFailureLineCarriesTheSystemsReason) {
    TTempDir Dir;
    const std::string Name = Dir.Path() + PathDelim() + "missing" + PathDelim() + "quorvel.log";
    const std::string Report = TLogFile(Name).Write("WEB server start on 8080 port");
    const std::string Expected = "Log file " + Name + " cannot be written, no more lines go to it: ";
    ASSERT_EQ(Expected, Report.substr(0, Expected.size()));
    // The system's own words, not a stream's generic failure.
    EXPECT_GT(Report.size(), Expected.size() + 5);
    EXPECT_EQ(std::string::npos, Report.find("Stream")) << Report;
}

TEST(LogFile, AFileDeletedOrMovedAwayIsOpenedAgainByItsName) {
    TTempDir Dir;
    const std::string Name = Dir.Path() + PathDelim() + "quorvel.log";
    TLogFile Log(Name);
    ASSERT_EQ("", Log.Write("first"));
    // Log still has its file in use here. On POSIX systems a handle kept open would go on writing
    // into the deleted file without an error, so success of the next Write is not enough and the
    // new file is read as well.
    ASSERT_EQ(0, std::remove(Name.c_str()));
    ASSERT_EQ("", Log.Write("after the delete"));
    EXPECT_EQ(std::vector<std::string>{"after the delete"}, LoggedTexts(Name));
    ASSERT_TRUE(RenameFile(Name, Name + ".old"));
    ASSERT_EQ("", Log.Write("after the move"));
    // A record written through the old handle would turn up in the moved file, so that one must
    // still hold its single line.
    EXPECT_EQ(std::vector<std::string>{"after the delete"}, LoggedTexts(Name + ".old"));
    EXPECT_EQ(std::vector<std::string>{"after the move"}, LoggedTexts(Name));
}

TEST(LogFile, ARecordAfterOneCutOffStartsALineOfItsOwn) {
    TTempDir Dir;
    // The text has a whole stamp but no line end. Appending straight to it would glue the next
    // record onto "half a rec".
    const std::string Name = Dir.WriteFile("quorvel.log", "2027-01-01T10:00:00.000+00:00 half a rec");
    ASSERT_EQ("", TLogFile(Name).Write("next start"));
    const std::string Whole = ReadWhole(Name);
    const std::string First = "2027-01-01T10:00:00.000+00:00 half a rec" + std::string(LineBreak());
    ASSERT_EQ(First, Whole.substr(0, First.size()));
    // What follows is one whole stamped line.
    EXPECT_EQ(std::vector<std::string>{"next start"},
              LoggedTexts(Dir.WriteFile("rest.log", Whole.substr(First.size()))));
}

TEST(LogFile, LinesFromManyThreadsArriveWholeAndInTheirOrder) {
    TTempDir Dir;
    const std::string Name = Dir.Path() + PathDelim() + "quorvel.log";
    constexpr int Threads = 8;
    constexpr int Lines = 400;
    // Small files and enough of them to keep everything: rotations happen while the
    // threads write, and nothing may fall between two files.
    constexpr int64_t Limit = 4096;
    // 3200 records of at most 65 bytes, 63 or more to a file, need about 51 files, far below 200,
    // so rotation should not drop any.
    constexpr int Kept = 200;
    {
        TLogFile Log(Name, Limit, Kept);
        std::vector<std::thread> Writers;
        for (int T = 0; T < Threads; ++T)
            Writers.emplace_back([&Log, T] {
                for (int I = 0; I < Lines; ++I) EXPECT_EQ("", Log.Write(Numbered(T, I)));
            });
        for (std::thread& W : Writers) W.join();
    }
    // Had this number been reached, the oldest lines could already be gone and the count below
    // would mean nothing.
    ASSERT_FALSE(FileExists(Name + "." + std::to_string(Kept)));
    std::vector<std::string> Files;
    for (int I = Kept - 1; I >= 1; --I)
        if (FileExists(Name + "." + std::to_string(I))) Files.push_back(Name + "." + std::to_string(I));
    Files.push_back(Name);
    ASSERT_GT(Files.size(), 2u);
    // Next[T] is the line number due from thread T. Threads may interleave freely, but a line that
    // is lost, doubled or out of order within its thread breaks the match.
    std::vector<int> Next(Threads, 0);
    const std::regex Shape(R"(thread (\d+) line (\d+) of the call log)");
    for (const std::string& File : Files) {
        EXPECT_LE(static_cast<int64_t>(ReadWhole(File).size()), Limit) << File;
        for (const std::string& Text : LoggedTexts(File)) {
            std::smatch Match;
            ASSERT_TRUE(std::regex_match(Text, Match, Shape)) << Text;
            const int T = std::stoi(Match[1]);
            ASSERT_EQ(Next[T], std::stoi(Match[2])) << "thread " << T << " in " << File;
            ++Next[T];
        }
    }
    // The loop cannot notice lines missing at the end of a thread's run; this total does.
    EXPECT_EQ(std::vector<int>(Threads, Lines), Next);
}

}  // namespace
