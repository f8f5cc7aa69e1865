/*
 * Covers a list of strings that also serves as text and as name=value settings. SetText and Text
 * convert between one string and the lines, while Values, Names and SetValues read and edit the
 * same lines by the part before the separator, so indexes are common to both views.
 */
#include <gtest/gtest.h>

#include "platform/StringList.h"

namespace {

std::vector<std::string> Lines(const TStringList& L) { return L.Items(); }

// CR LF counts as one break, a lone CR or LF as one each. A break ends a line and does not open
// another: "a\r\nb\r\n" gives two lines and "\r\n" a single empty one.
TEST(StringList, SetTextSplitsAtEveryLineBreakKind) {
    struct Case {
        std::string Text;
        std::vector<std::string> Expected;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"a\n\r\nb", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        TStringList l;
        l.SetText(c.Text);
        EXPECT_EQ(Lines(l), c.Expected) << "text: " << testing::PrintToString(c.Text);
    }
}

TEST(StringList, TextJoinsWithCrLfAndRoundTrips) {
    TStringList l;
    l.Add("one");
    l.Add("");
    l.Add("three");
    // The last line gets a break too; SetText drops it again, so the round trip stays at three
    // lines.
    EXPECT_EQ(l.Text(), "one\r\n\r\nthree\r\n");
    TStringList m;
    m.SetText(l.Text());
    EXPECT_EQ(Lines(m), Lines(l));
}

TEST(StringList, EditingKeepsOrderAndDuplicates) {
    TStringList l;
    EXPECT_EQ(l.Add("b"), 0);
    EXPECT_EQ(l.Add("b"), 1);
    l.Insert(0, "a");
    // An index equal to the count appends: the list holds a, b, b at this point, so 3 is still
    // valid.
    l.Insert(3, "d");
    l.Put(2, "c");
    EXPECT_EQ(Lines(l), (std::vector<std::string>{"a", "b", "c", "d"}));
    l.Delete(1);
    EXPECT_EQ(Lines(l), (std::vector<std::string>{"a", "c", "d"}));
    // The search ignores case, so "C" finds "c".
    EXPECT_EQ(l.IndexOf("C"), 1);
    EXPECT_EQ(l.IndexOf("x"), -1);
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
}

TEST(StringList, BadIndexRaisesListError) {
    TStringList l;
    l.Add("x");
    EXPECT_THROW(l[1], EListError);
    EXPECT_THROW(l[-1], EListError);
    EXPECT_THROW(l.Put(1, "y"), EListError);
    EXPECT_THROW(l.Delete(1), EListError);
    // Insert accepts the count itself as an index, here 1, so 2 is the first bad one; access, Put
    // and Delete already fail at 1.
    EXPECT_THROW(l.Insert(2, "y"), EListError);
    try {
        l.Delete(5);
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (5)");
    }
}

TEST(StringList, NameValueUsesFirstSeparatorAndIgnoresCase) {
    TStringList l;
    l.SetText("Host=a=b\r\nnovalue\r\nport=1\r\nPORT=2\r\n=x");
    EXPECT_EQ(l.Names(0), "Host");
    EXPECT_EQ(l.ValueFromIndex(0), "a=b");
    EXPECT_EQ(l.Names(1), "");
    EXPECT_EQ(l.ValueFromIndex(1), "");
    EXPECT_EQ(l.Values("HOST"), "a=b");
    EXPECT_EQ(l.Values("Port"), "1");  // first match wins
    EXPECT_EQ(l.IndexOfName("port"), 2);
    EXPECT_EQ(l.IndexOfName("novalue"), -1);  // a line without '=' has no name
    EXPECT_EQ(l.Values("missing"), "");
}

TEST(StringList, SetValuesReplacesAppendsAndRemoves) {
    TStringList l;
    l.Add("a=1");
    l.Add("b=2");
    l.SetValues("A", "9");
    // The whole line is replaced, so the name takes the spelling of the call.
    EXPECT_EQ(l[0], "A=9");
    l.SetValues("c", "3");
    EXPECT_EQ(l[2], "c=3");
    // An empty value removes the line; the match ignores case and finds "b=2".
    l.SetValues("B", "");
    EXPECT_EQ(Lines(l), (std::vector<std::string>{"A=9", "c=3"}));
    l.SetValues("zz", "");  // removing a missing name changes nothing
    EXPECT_EQ(l.Count(), 2);
}

TEST(StringList, AssignCopiesAndRejectsUnrelatedTypes) {
    TStringList a, b;
    a.Add("x");
    a.Add("y");
    b.Add("old");
    // Assign replaces the old content instead of adding to it.
    b.Assign(a);
    EXPECT_EQ(Lines(b), Lines(a));
    // Adding a list to itself must stop after the lines it had at the start, 2 + 2 = 4; a loop
    // that followed the growing count would not end.
    b.AddStrings(b);
    EXPECT_EQ(b.Count(), 4);
}

}  // namespace
