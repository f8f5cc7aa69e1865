/*
 * Checks the small helpers the rest of the program builds on: cutting, searching and comparing
 * text, decoding URL text, file sizes, thread identity, pausing and the exception classes. Most
 * tests run a local table of inputs and expected results through one function and print the input
 * that failed. Positions in text count from 1, with 0 for "not found". The tests share no state
 * and can run in any order, but the thread test needs the runner to call it on the main thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "PeerProcess.h"
#include "platform/Streams.h"
#include "platform/Thread.h"
#include "stack/IdStack.h"
#include "util/IdException.h"
#include "util/IdGlobal.h"

namespace {

TEST(CutToken, WalksADelimitedText) {
    struct Case {
        std::string Input, Delim, Token, Rest;
    } cases[] = {
        {"GET /x HTTP/1.1", " ", "GET", "/x HTTP/1.1"},
        {"abc", ":", "abc", ""},
        {"", ":", "", ""},
        {"a\r\nb", "\r\n", "a", "b"},
        {"a\r\n", "\r\n", "a", ""},
        {":x", ":", "", "x"},
        {"a::b", "::", "a", "b"},
        {"a\rb\r\nc", "\r\n", "a\rb", "c"},
        {std::string("k\0v", 3), std::string("\0", 1), "k", "v"},
        {"no zero", std::string("\0", 1), "no zero", ""},
    };
    for (const auto& c : cases) {
        // Works on a copy, since CutToken shortens the text it is given. If the delimiter is
        // missing, the whole text is the token and the rest is empty. A delimiter of two
        // characters has to match as a whole, so the lone CR in "a\rb" does not cut.
        std::string in = c.Input;
        EXPECT_EQ(CutToken(in, c.Delim, true), c.Token) << testing::PrintToString(c.Input);
        EXPECT_EQ(in, c.Rest) << testing::PrintToString(c.Input);
    }
}

TEST(CutToken, WithoutRemoveLeavesTheInput) {
    std::string in = "GET /x HTTP/1.1";
    EXPECT_EQ(CutToken(in, " ", false), "GET");
    EXPECT_EQ(in, "GET /x HTTP/1.1");
    std::string none = "abc";
    // Even when the delimiter is missing and the whole text is returned, the input stays as it
    // was.
    EXPECT_EQ(CutToken(none, ":", false), "abc");
    EXPECT_EQ(none, "abc");
}

TEST(CutToken, RepeatedCallsEndWithAnEmptyInput) {
    std::string in = "a,b,,c";
    std::vector<std::string> parts;
    while (!in.empty()) parts.push_back(CutToken(in, ","));
    // The loop ends because the last cut finds no comma and empties the text. Two commas in a row
    // give an empty part, but a comma at the very end would give none, as the text is already
    // empty by then.
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(FirstPos, CountsFromOneAndMatchesBytesExactly) {
    EXPECT_EQ(FirstPos("b", "abc"), 2);
    EXPECT_EQ(FirstPos("abc", "abc"), 1);
    EXPECT_EQ(FirstPos("B", "abc"), 0);
    EXPECT_EQ(FirstPos("x", ""), 0);
    // An empty search text is never found, rather than matching at position 1.
    EXPECT_EQ(FirstPos("", "abc"), 0);
    EXPECT_EQ(FirstPos("abcd", "abc"), 0);
    EXPECT_EQ(FirstPos(std::string("\0b", 2), std::string("a\0b", 3)), 2);
}

TEST(FirstPos, LeadByteAwareSearchNeverStartsOnATrailByte) {
    TLeadByteSet lead;
    lead.set(0x81);
    // 0x81 0x41 is one character; the 'A' inside it is no match.
    const std::string text =
        "\x81"
        "A"
        "xA";
    // The bytes are 0x81, "A", "x", "A". The plain search stops at position 2, inside the two-byte
    // character, while the aware one steps over that pair and finds position 4.
    EXPECT_EQ(FirstPosPlain("A", text), 2);
    EXPECT_EQ(FirstPosLeadByteAware("A", text, lead), 4);
    // The literal is split because "A" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(FirstPosLeadByteAware("\x81"
                                    "A",
                                    text, lead),
              1);
    // The bytes "Ax" do occur at position 2, but a match may not start on a trail byte.
    EXPECT_EQ(FirstPosLeadByteAware("Ax", text, lead), 0);
    EXPECT_EQ(FirstPosLeadByteAware("A", text, TLeadByteSet()), 2);
    // A lead byte at the very end has no trail byte.
    EXPECT_EQ(FirstPosLeadByteAware("\x81", "ab\x81", lead), 3);
}

TEST(LastPos, SearchesBackwardsIgnoringCase) {
    struct Case {
        std::string Sub, Text;
        int Start, Expected;
    } cases[] = {
        {" ", "GET / HTTP/1.1", -1, 6}, {"/", "abc", -1, 0},    {"AB", "xxab", -1, 3}, {"ab", "abxab", 3, 1},
        {"ab", "abxab", 4, 4},          {"ab", "abxab", 99, 4},  // beyond the last possible start
        {"ab", "abxab", 0, 0},          {"abc", "ab", -1, 0},   {"x", "", -1, 0},      {"a", "a", -1, 1},
    };
    // Start is the highest position at which a match may begin, and -1 means the end of the text.
    // "ab" stands at 1 and 4 in "abxab", so a start of 3 gives 1 and a start of 4 gives 4.
    for (const auto& c : cases)
        EXPECT_EQ(LastPos(c.Sub, c.Text, c.Start), c.Expected)
            << c.Sub << " in " << c.Text << " from " << c.Start;
}

TEST(EqualsIgnoreCase, WholeTextsOnly) {
    EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "CONTENT-length"));
    EXPECT_TRUE(EqualsIgnoreCase("", ""));
    EXPECT_FALSE(EqualsIgnoreCase("Host", "Host "));
    EXPECT_FALSE(EqualsIgnoreCase("Host", "Hos"));
    // A zero byte does not end the comparison, so the difference behind it counts.
    EXPECT_FALSE(EqualsIgnoreCase(std::string("a\0x", 3), std::string("a\0y", 3)));
    EXPECT_FALSE(EqualsIgnoreCase(std::string("a\0", 2), "a"));
}

TEST(DecodeUrlText, PlusEscapesAndBadEscapes) {
    // A "%" uses up the next two characters whether or not they are hex digits, and a bad pair
    // yields nothing: in "%%41" the pair is "%4", which leaves "1". A single digit at the end
    // still counts, so "%4" is 0x04, and a decoded zero byte is dropped.
    struct Case {
        std::string In, Out;
    } cases[] = {
        {"a+b%20c", "a b c"}, {"%41", "A"},  {"%2B", "+"},    {"%2b%2B", "++"},
        {"%zz", ""},          {"%00x", "x"}, {"100%", "100"}, {"%4", std::string(1, '\x04')},
        {"%4x", ""},                        // both characters after % are consumed
        {"%x4y", "y"},        {"%+4", ""},  // the plus is already a blank, which is no hex digit
        {"%ff", "\xff"},      {"%", ""},     {"%%41", "1"},   {"\xe4%e4", "\xe4\xe4"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeUrlText(c.In), c.Out) << testing::PrintToString(c.In);
}

TEST(SmallHelpers, DigitsAndMinimum) {
    for (char c = '0'; c <= '9'; ++c) EXPECT_TRUE(IsDigitChar(c));
    // "/" and ":" are the direct neighbours of "0" and "9" in ASCII, so they catch a range that is
    // one too wide.
    for (char c : {' ', 'a', '\0', '/', ':'}) EXPECT_FALSE(IsDigitChar(c)) << int(c);
    EXPECT_EQ(MinInt(3, -4), -4);
    // A minimum worked out by subtraction would overflow on this pair.
    EXPECT_EQ(MinInt(INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(MinInt(5, 5), 5);
}

TEST(FileSizeByPath, SizeOfAnOpenFileOrTheOpenError) {
    TTempDir dir;
    std::string path = dir.WriteFile("page.html", std::string(1234, 'p'));
    EXPECT_EQ(FileSizeByPath(path), 1234);
    // Another writer holding the file open does not stop the size query.
    TFileStream writer(path, fmOpenReadWrite | fmShareDenyNone);
    writer.Seek(0, soEnd);
    writer.WriteBuffer("xy", 2);
    // The writer is still open here, so its two bytes must count before it is closed.
    EXPECT_EQ(FileSizeByPath(path), 1236);
    EXPECT_EQ(FileSizeByPath(dir.WriteFile("empty", "")), 0);
    EXPECT_THROW(FileSizeByPath(dir.Path() + "/missing"), EFOpenError);
}

TEST(ThreadTests, MainThreadAndCallingThread) {
    EXPECT_TRUE(OnMainThread());
    bool elsewhere = true;
    // Joining first makes the read of elsewhere well ordered. It starts as true, so the check
    // fails if the thread never sets it.
    std::thread([&] { elsewhere = OnMainThread(); }).join();
    EXPECT_FALSE(elsewhere);

    struct TProbeThread : TThread {
        TProbeThread() : TThread(true) {}
        // Waits before the members go away, because Execute writes to Inside on the other thread.
        ~TProbeThread() override { WaitFor(); }
        bool Inside = false;
        void Execute() override { Inside = IsCallingThread(this); }
    } t;
    EXPECT_FALSE(IsCallingThread(&t));
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(t.Inside);
    EXPECT_FALSE(IsCallingThread(&t));
    EXPECT_FALSE(IsCallingThread(nullptr));
}

TEST(PauseMs, SleepsAtLeastThatLong) {
    uint64_t before = TickCountMs();
    PauseMs(25);
    // Allows one millisecond less than asked for, as both tick readings are rounded to whole
    // milliseconds.
    EXPECT_GE(TickCountMs() - before, 24u);
}

TEST(ExceptionFamily, MessagesCodesAndParents) {
    EIdSocketError se = EIdSocketError::CreateWithCode(Id_WSAECONNREFUSED,
                                                       "Socket Error # 10061\r\nConnection refused.");
    EXPECT_EQ(se.ErrorNumber(), Id_WSAECONNREFUSED);
    EXPECT_STREQ(se.what(), "Socket Error # 10061\r\nConnection refused.");
    EIdProtocolReplyError pe = EIdProtocolReplyError::CreateWithCode(550, "550 no");
    EXPECT_EQ(pe.ReplyNumber(), 550);
    EXPECT_EQ(pe.Message(), "550 no");

    try {
        // Caught through its parent class: if it did not derive from EIdSilentException, it would
        // escape the handler and fail the test.
        throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    } catch (const EIdSilentException& e) {
        EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
    }
    static_assert(std::is_base_of_v<Exception, EIdException>);
    static_assert(std::is_base_of_v<EIdException, EIdSocketError>);
    static_assert(std::is_base_of_v<EIdException, EIdAlreadyConnected>);
    static_assert(std::is_base_of_v<EIdException, EIdInvalidSocket>);
    static_assert(std::is_base_of_v<EIdException, EIdClosedSocket>);
    static_assert(std::is_base_of_v<EIdException, EIdInvalidServiceName>);
    // Socket errors must stay outside the silent family, or a handler for silent exceptions would
    // swallow them too.
    static_assert(!std::is_base_of_v<EIdSilentException, EIdSocketError>);
}

}  // namespace
