// Header lists: lookup by name, joined continuation lines, wrapping on write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/IdHeaderList.h"

namespace {

// Checks that a list of raw header lines can be searched, read, replaced, deleted from and wrapped
// by header name. Lookup and deletion start from lines loaded unformatted through Fill, while the
// wrapping tests write with SetHeaderValue or call the wrapping functions directly. LinesOf copies
// a list into a plain vector, so one comparison checks the number, order and exact text of its
// lines. Each test builds its own lists, so no state passes between tests.
std::vector<std::string> LinesOf(const TStringList& AList) {
    std::vector<std::string> Lines;
    for (int I = 0; I < AList.Count(); ++I) Lines.push_back(AList[I]);
    return Lines;
}

// Adds the lines exactly as given, with no wrapping or name formatting. That lets a test set up
// continuation lines, empty lines and malformed headers that SetHeaderValue would not be asked to
// write.
TIdHeaderList& Fill(TIdHeaderList& AList, const std::vector<std::string>& ALines) {
    for (const std::string& L : ALines) AList.Add(L);
    return AList;
}

using TLines = std::vector<std::string>;

}  // namespace

TEST(HeaderListSet, AddsThenReplacesInPlace) {
    TIdHeaderList List;
    List.SetHeaderValue("Content-Type", "text/html");
    EXPECT_EQ(LinesOf(List), TLines{"Content-Type: text/html"});
    List.SetHeaderValue("Server", "Quorvel/1.0");
    List.SetHeaderValue("content-type", "text/plain");
    // Same position, written with the caller's spelling.
    EXPECT_EQ(LinesOf(List), (TLines{"content-type: text/plain", "Server: Quorvel/1.0"}));
}

TEST(HeaderListSet, AnEmptyValueDeletesTheHeaderWithItsContinuations) {
    TIdHeaderList List;
    Fill(List, {"A: 1", "X-Long: start", " more", "\tand more", "B: 2"});
    List.SetHeaderValue("x-long", "");
    EXPECT_EQ(LinesOf(List), (TLines{"A: 1", "B: 2"}));

    // Deleting a name that is not there must change nothing; in particular it must not add an
    // "Absent:" line with no value.
    List.SetHeaderValue("Absent", "");
    EXPECT_EQ(LinesOf(List), (TLines{"A: 1", "B: 2"}));

    // With wrapping off, a header counts as one line when it is deleted: only "X-Long: start"
    // goes, and " more" stays behind as a line of its own.
    TIdHeaderList NoWrap;
    NoWrap.SetWrapLongLines(false);
    Fill(NoWrap, {"X-Long: start", " more", "B: 2"});
    NoWrap.SetHeaderValue("X-Long", "");
    EXPECT_EQ(LinesOf(NoWrap), (TLines{" more", "B: 2"}));
}

// The new value is shorter than the old one, so leftover " continued" and "\tstill" lines would be
// read back as part of "new".
TEST(HeaderListSet, ReplacingAWrappedHeaderDropsItsOldContinuationLines) {
    TIdHeaderList List;
    Fill(List, {"X-A: old", " continued", "\tstill", "Z: z"});
    List.SetHeaderValue("X-A", "new");
    EXPECT_EQ(LinesOf(List), (TLines{"X-A: new", "Z: z"}));
}

TEST(HeaderListGet, LookupIgnoresCaseAndAbsentNamesGiveEmptyText) {
    TIdHeaderList List;
    Fill(List, {"Host: example", "Content-Length: 41", ""});
    EXPECT_EQ(List.HeaderValue("content-length"), "41");
    EXPECT_EQ(List.FindHeader("CONTENT-LENGTH"), 1);
    EXPECT_EQ(List.HeaderValue("Content-Type"), "");
    EXPECT_EQ(List.FindHeader("Content-Type"), -1);
    // FindHeader answers -1 for an absent name, and HeaderValueAt accepts that index and gives
    // empty text, so the two can be chained without a check.
    EXPECT_EQ(List.HeaderValueAt(-1), "");
}

TEST(HeaderListGet, ContinuationLinesAreJoinedWithSingleBlanks) {
    struct Case {
        TLines Lines;
        std::string Expected;
    };
    const std::vector<Case> Cases = {
        {{"X-A: one", " two", "\tthree"}, "one two three"},
        {{"X-A:", " two"}, "two"},
        {{"X-A: one ", "   two"}, "one two"},   // value already ends in a blank
        {{"X-A: one", "", " two"}, "one"},      // an empty line ends the run
        {{"X-A: one", "Y: y", " two"}, "one"},  // the next header ends it too
        {{"X-A:   padded  "}, "padded  "},      // leading blanks go, trailing stay
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Lines[0]);
        TIdHeaderList List;
        Fill(List, C.Lines);
        EXPECT_EQ(List.HeaderValue("X-A"), C.Expected);
    }

    // With joining off, reading stops at the header's own line even though a continuation follows.
    TIdHeaderList NoJoin;
    NoJoin.SetJoinContinuations(false);
    Fill(NoJoin, {"X-A: one", " two"});
    EXPECT_EQ(NoJoin.HeaderValue("X-A"), "one");
}

// The name is the text before the first colon, not trimmed. "Host : spaced" therefore has the name
// "Host " with its blank and is not found as "Host", and a line without a colon has an empty name
// and matches nothing.
TEST(HeaderListGet, NamesAreTakenAsWrittenUpToTheColon) {
    TIdHeaderList List;
    Fill(List, {"no colon here", "Host : spaced", "x-mixed: v"});
    EXPECT_EQ(List.HeaderNameAt(0), "");
    EXPECT_EQ(List.FindHeader("X"), -1);
    EXPECT_EQ(List.FindHeader("no colon here"), -1);
    EXPECT_EQ(List.HeaderNameAt(1), "HOST ");
    EXPECT_EQ(List.FindHeader("Host"), -1);
    EXPECT_EQ(List.HeaderNameAt(2), "X-MIXED");
    // This setting affects only how HeaderNameAt returns a name: as written when on, in upper case
    // when off.
    List.SetNamesCaseSensitive(true);
    EXPECT_EQ(List.HeaderNameAt(2), "x-mixed");
    EXPECT_EQ(List.FindHeader("X-Mixed"), 2);  // the comparison still ignores case
}

// Each matching header gives one entry, with its continuations joined first: "b=2;" and " c=3"
// become "b=2; c=3". A null target is accepted and does nothing visible.
TEST(HeaderListGet, CollectHeaderValuesGathersEveryMatchInOrder) {
    TIdHeaderList List;
    Fill(List, {"Cookie: a=1", "Host: h", "cookie: b=2;", " c=3"});
    TStringList Values;
    List.CollectHeaderValues("cookie", &Values);
    EXPECT_EQ(LinesOf(Values), (TLines{"a=1", "b=2; c=3"}));
    EXPECT_NO_THROW(List.CollectHeaderValues("cookie", nullptr));
}

TEST(HeaderListWrap, ALongWordIsMovedWholeToAContinuationLine) {
    TIdHeaderList List;
    const std::string Letters(100, 'a');
    List.SetHeaderValue("Set", Letters);
    // The break falls at the blank after the colon. That blank is trimmed from the first line, and
    // the continuation starts with one of its own, so reading the header back gives the letters
    // with no extra blank.
    EXPECT_EQ(LinesOf(List), (TLines{"Set:", " " + Letters}));
    EXPECT_EQ(List.HeaderValue("Set"), Letters);
}

TEST(HeaderListWrap, TwentyWordsBreakAfterTheTenthWord) {
    std::string Value;
    std::string First;
    std::string Second;
    for (int I = 0; I < 20; ++I) {
        // Every word is six characters long and has its own letter, so a lost, repeated or swapped
        // word would show.
        const std::string Word = "word" + std::string(1, static_cast<char>('a' + I)) + "z";
        Value += (I ? " " : "") + Word;
        (I < 10 ? First : Second) += (I % 10 ? " " : "") + Word;
    }
    // Confirms the arithmetic the test rests on: 8 for "X-Note: ", 20 words of 6 and 19 blanks
    // make 147.
    ASSERT_EQ(std::string("X-Note: " + Value).size(), 147u);
    TIdHeaderList List;
    List.SetHeaderValue("X-Note", Value);
    ASSERT_EQ(List.Count(), 2);
    EXPECT_EQ(List[0], "X-Note: " + First);
    // 8 + 10 * 6 + 9 blanks = 77; an eleventh word with its blank would make 84.
    EXPECT_EQ(List[0].size(), 77u);
    EXPECT_EQ(List[1], " " + Second);
    EXPECT_EQ(List.HeaderValue("X-Note"), Value);
}

TEST(HeaderListWrap, QuotedTextIsNeverBrokenAndUnbreakableTextStaysWhole) {
    const std::string Quoted = "\"" + std::string(40, 'q') + " " + std::string(40, 'r') + "\"";
    TIdHeaderList List;
    List.SetHeaderValue("X-Q", Quoted + " tail");
    // The number of lines is left open. What matters is that any line with a quote mark holds the
    // whole quoted stretch, 83 characters with its marks.
    for (int I = 0; I < List.Count(); ++I) {
        SCOPED_TRACE(List[I]);
        // The quoted stretch, blank and all, sits on one line.
        if (List[I].find('"') != std::string::npos) {
            EXPECT_NE(List[I].find(Quoted), std::string::npos);
        }
    }
    EXPECT_EQ(List.HeaderValue("X-Q"), Quoted + " tail");

    // The only break place is the blank after the colon; the long token
    // itself is never cut.
    TIdHeaderList Plain;
    // The comma near the end shows that punctuation is no break place here.
    const std::string Token = std::string(300, 't') + ",next";
    Plain.SetHeaderValue("X-Token", Token);
    EXPECT_EQ(LinesOf(Plain), (TLines{"X-Token:", " " + Token}));
    EXPECT_EQ(TIdHeaderList::WrapHeaderText(Token, "\r\n ", " \t", 78), Token);
}

TEST(HeaderListWrap, AResponseListWithoutWrappingKeepsOneLine) {
    TIdHeaderList List;
    List.SetWrapLongLines(false);
    std::string Value;
    for (int I = 0; I < 30; ++I) Value += "word ";
    List.SetHeaderValue("X-Long", Value);
    // The trailing blank of the value is kept too, since trimming belongs to wrapping.
    EXPECT_EQ(LinesOf(List), TLines{"X-Long: " + Value});
}

TEST(HeaderListWrap, WrapIntoLinesAndExistingBreaks) {
    TIdHeaderList List;
    // Empty text gives no lines at all, rather than one empty line.
    EXPECT_EQ(List.WrapIntoLines("")->Count(), 0);
    // A break text already in the line is used as it is.
    EXPECT_EQ(LinesOf(*List.WrapIntoLines("A: one\r\n two")), (TLines{"A: one", " two"}));
    // Width 10: breaks come after blanks, which are trimmed off the line ends.
    List.SetWrapWidth(10);
    // "K: aaaa bbbb" would take 12 characters, so the break comes before "bbbb". The second line,
    // counting its leading blank, is exactly 10 and still fits.
    EXPECT_EQ(LinesOf(*List.WrapIntoLines("K: aaaa bbbb cccc")), (TLines{"K: aaaa", " bbbb cccc"}));
    // No break text is inserted when only one character would follow.
    EXPECT_EQ(TIdHeaderList::WrapHeaderText("K: aaaaaaa b", "\r\n ", " \t", 10), "K: aaaaaaa b");
}
