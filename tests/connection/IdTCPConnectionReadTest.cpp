// IdTCPConnectionReadTest.cpp - the receiving side of the connection, on real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

using namespace std::chrono_literals;

namespace {

/// A peer that sends ABytes and then closes.
TScriptedPeer SendAndClose(const std::string& ABytes) {
    // The lambda copies the bytes: callers pass literals and temporaries, which are gone as soon
    // as this function returns, while the script may still need them.
    return TScriptedPeer([ABytes](int AFd) { SendAll(AFd, ABytes); });
}

/// A peer that sends ABytes and keeps the connection open until the client closes it.
TScriptedPeer SendAndHold(const std::string& ABytes) {
    return TScriptedPeer([ABytes](int AFd) {
        SendAll(AFd, ABytes);
        // Blocking here keeps the script from ending, so the client never sees a close that the
        // test did not ask for.
        RecvUntilClose(AFd);
    });
}

}  // namespace

// One ReadLine scenario: the peer sends Sent, then one ReadLine per entry of Lines must return
// that entry, and LeftQueued bytes must remain unread afterwards.
struct LineCase {
    const char* Name;
    // A std::string, because one case contains a zero byte, at which a C string would end.
    std::string Sent;
    // Cases that give no terminator split at LF and lose one CR before it. A given terminator is
    // matched as it stands, so with "\n" the text "abc\r\n" yields "abc\r".
    std::string Terminator;
    std::vector<std::string> Lines;
    int LeftQueued;
};

class ReadLineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineCases, SplitsAtTheTerminator) {
    const LineCase& c = GetParam();
    TScriptedPeer peer([&c](int AFd) {
        SendAll(AFd, c.Sent);
        RecvUntilClose(AFd);
    });
    auto client = ConnectedClient(peer.Port());
    for (const std::string& expected : c.Lines) {
        EXPECT_EQ(client->ReadLine(c.Terminator), expected);
        // An empty line and a wait that ran out both return an empty string; only this flag tells
        // them apart.
        EXPECT_FALSE(client->LineTimedOut());
    }
    if (c.LeftQueued > 0) {
        // The rest may still be in flight.
        while (client->InputQueueSize() < c.LeftQueued) {
            client->FillInputQueue(true, 5000, true, nullptr);
        }
    }
    // The exact count also shows that the terminator was taken out together with its line: "xENDy"
    // leaves just "y", 1 byte.
    EXPECT_EQ(client->InputQueueSize(), c.LeftQueued);
    // The script sits in RecvUntilClose, so this close is what lets it finish.
    client->DropConnection();
}

// In "abc\r\r\n" only the CR next to the LF goes, which leaves "abc\r". The zero byte case passes
// explicit lengths, since building a string from the bare literal would stop at the zero. The
// lambda makes each Name part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineCases,
    ::testing::Values(LineCase{"CrLfAndLf", "abc\r\ndef\n", "", {"abc", "def"}, 0},
                      LineCase{"OnlyOneCrDropped", "abc\r\r\n", "", {"abc\r"}, 0},
                      LineCase{"EmptyLines", "\r\n\n", "", {"", ""}, 0},
                      LineCase{"MultiByteTerminator", "xENDy", "END", {"x"}, 1},
                      LineCase{"GivenTerminatorKeepsCr", "abc\r\n", "\n", {"abc\r"}, 0},
                      LineCase{"ZeroBytesAreText", std::string("a\0b\n", 4), "", {std::string("a\0b", 3)}, 0}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The peer stays silent until it receives "go", so the first read cannot find data and has to use
// up its wait. The second read then proves that a wait that ran out leaves the connection usable.
TEST(ConnectionRead, LineWaitRunsOutThenLateBytesAreStillSeen) {
    TScriptedPeer peer([](int AFd) {
        RecvUntil(AFd, "go");
        SendAll(AFd, "late\r\n");
        RecvUntilClose(AFd);
    });
    auto client = ConnectedClient(peer.Port());
    // A steady clock, so that a change of the system time cannot falsify the measured wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->ReadLine("", 500), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(client->LineTimedOut());
    // The wait is 500 ms; the lower bound allows for timer inaccuracy and the upper one for a busy
    // machine.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 5s);

    client->WriteText("go");
    EXPECT_EQ(client->ReadLine("", 5000), "late");
    // The flag was true after the first read, so a successful read has to reset it.
    EXPECT_FALSE(client->LineTimedOut());
}

TEST(ConnectionRead, LineWaitAppliesToEachReceiveNotToTheLine) {
    // 15 bytes 100 ms apart take longer than the 1000 ms wait, but no single gap does.
    TScriptedPeer peer([](int AFd) {
        for (int i = 0; i < 15; ++i) {
            SendAll(AFd, "x");
            std::this_thread::sleep_for(100ms);
        }
        SendAll(AFd, "\n");
        RecvUntilClose(AFd);
    });
    auto client = ConnectedClient(peer.Port());
    // The whole line takes about 1.5 s. A wait counted from the start of the line would run out
    // near the tenth byte and set the flag checked below.
    EXPECT_EQ(client->ReadLine("", 1000), std::string(15, 'x'));
    EXPECT_FALSE(client->LineTimedOut());
}

// A close with an unfinished line queued is reported in two steps: the first ReadLine returns
// empty with the timed-out flag set, and the next one raises. Neither removes the queued bytes.
TEST(ConnectionRead, CloseWithBytesQueuedIsReportedOnceTheQueueIsNeeded) {
    TScriptedPeer peer = SendAndClose("ab");
    auto client = ConnectedClient(peer.Port());
    std::vector<std::string> events;
    // Both handlers append to one list, so the order between status changes and the disconnect
    // event can be checked too.
    client->OnStatus = [&events](TComponent*, TIdStatus AStatus, const std::string& AText) {
        events.push_back(std::to_string(AStatus) + ":" + AText);
    };
    client->OnDisconnected = [&events](TComponent*) { events.push_back("disconnected"); };

    // Without a wait limit only the close ends the read.
    EXPECT_EQ(client->ReadLine(), "");
    EXPECT_TRUE(client->LineTimedOut());
    // "ab" has no line end, so it is not handed out as a line but stays available.
    EXPECT_EQ(client->InputQueueSize(), 2);
    EXPECT_THROW(client->ReadLine(), EIdConnClosedGracefully);
    EXPECT_EQ(client->InputQueueSize(), 2);
    // Two reads met the close, yet the sequence of closing, closed and disconnected appears once.
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(lsClosing) + ":Disconnecting from 127.0.0.1.",
                                                std::to_string(lsClosed) + ":Not connected.", "disconnected"}));
    EXPECT_FALSE(client->IsConnected());
    // Queued input can still be taken after the connection is down.
    EXPECT_EQ(client->TakeFromInput(2), "ab");
}

TEST(ConnectionRead, ReadExactlyWithAShortPeerKeepsThePartialBlock) {
    TScriptedPeer peer = SendAndClose("0123456789");
    auto client = ConnectedClient(peer.Port());
    char block[20];
    // The read is all or nothing: 20 bytes are wanted and 10 arrive before the close, so those 10
    // remain in the queue instead of being lost in a half-filled block.
    EXPECT_THROW(client->ReadExactly(block, 20), EIdConnClosedGracefully);
    EXPECT_EQ(client->InputQueueSize(), 10);
}

TEST(ConnectionRead, TakingMoreThanQueuedFailsAndKeepsTheQueue) {
    TScriptedPeer peer = SendAndHold("abc");
    auto client = ConnectedClient(peer.Port());
    // TCP keeps no message boundaries, so three bytes sent at once may need more than one receive.
    while (client->InputQueueSize() < 3) {
        client->FillInputQueue(true, 5000, true, nullptr);
    }
    // A try block instead of EXPECT_THROW, because the message text is checked as well; FAIL
    // covers the path on which nothing is raised.
    try {
        client->TakeFromInput(4);
        FAIL() << "no exception";
    } catch (const EIdNotEnoughDataInBuffer& e) {
        EXPECT_STREQ(e.what(), "Not enough data in buffer.");
    }
    // The refused request for 4 bytes took none of the 3, so a correct request still gets them
    // all.
    EXPECT_EQ(client->TakeFromInput(3), "abc");
}

TEST(ConnectionRead, ReadInt32AndStreamDataWithSizePrefix) {
    // The body holds each byte value once, so a stop at zero, a line end conversion or a lost high
    // bit would show up.
    std::string body;
    for (int i = 0; i < 256; ++i) {
        body.push_back(static_cast<char>(i));
    }
    // The prefix is 256 with the most significant byte first: 00 00 01 00. The explicit length 4
    // is needed because the literal begins with a zero byte.
    TScriptedPeer peer = SendAndHold(std::string("\x00\x00\x01\x00", 4) + body + "Z");
    auto client = ConnectedClient(peer.Port());

    TMemoryStream stream;
    const std::string old(1000, '?');
    stream.Write(old.data(), 1000);
    // Rewinding makes the new data overwrite the old from the start, so without a cut 744 of the
    // 1000 old bytes would remain behind it.
    stream.SetPosition(0);
    // With a count of -1 and no reading until the close, the length comes from the four-byte
    // prefix.
    client->ReadStreamData(&stream, -1, false);
    // The old, longer content is cut at the end of the new data.
    EXPECT_EQ(stream.Size(), 256);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.Memory()), 256), body);
    EXPECT_EQ(client->ReadLine("Z", 5000), "");  // the byte after the block stays queued
    // If the block had swallowed the "Z", the read above would also return an empty string, but
    // only after its wait ran out and with this flag set.
    EXPECT_FALSE(client->LineTimedOut());
}

TEST(ConnectionRead, StreamDataUntilCloseTakesTheQueueFirstAndEndsQuietly) {
    const std::string first(100, 'q');
    const std::string rest(70000, 'r');
    // The script captures by reference, which requires both strings to be declared before the peer
    // so that they outlive it.
    TScriptedPeer peer([&](int AFd) {
        SendAll(AFd, first);
        RecvUntil(AFd, "more");
        SendAll(AFd, rest);
    });
    auto client = ConnectedClient(peer.Port());
    // The rest is sent only after "more", so at this point exactly the first 100 bytes are queued
    // and the stream read has to begin with them.
    while (client->InputQueueSize() < 100) {
        client->FillInputQueue(true, 5000, true, nullptr);
    }
    client->WriteText("more");
    TStringStream stream;
    // Starting at -1 makes the later 0 meaningful: the event did fire, and it reported 0 because
    // the total is unknown when reading until the close.
    int32_t progressMax = -1;
    client->OnWorkBegin = [&](TComponent*, TWorkMode, int32_t AMax) { progressMax = AMax; };
    client->ReadStreamData(&stream, -1, true);
    EXPECT_EQ(stream.DataString(), first + rest);
    EXPECT_EQ(progressMax, 0);
    EXPECT_FALSE(client->IsConnected());
}

TEST(ConnectionRead, CountedStreamDataOnAClosedConnectionDoesNotPassForComplete) {
    TScriptedPeer peer = SendAndClose("0123456789");
    auto client = ConnectedClient(peer.Port());
    // Notice the close while the ten bytes are still queued.
    while (!client->PeerClosed()) {
        client->FillInputQueue(false, 5000, true, nullptr);
    }
    // An ASSERT, since the rest of the test only makes sense with all ten bytes queued and the
    // close already noticed.
    ASSERT_EQ(client->InputQueueSize(), 10);
    TStringStream stream;
    // 20 bytes are wanted and 10 are there. The ten still reach the stream, so a caller must go by
    // the exception and not by the stream having content.
    EXPECT_THROW(client->ReadStreamData(&stream, 20, false), EIdConnClosedGracefully);
    EXPECT_EQ(stream.DataString().substr(0, 10), "0123456789");
}

TEST(ConnectionRead, AsciiFilterClearsTheHighBit) {
    // 0xC1 without its high bit is 0x41, the letter "A"; 0x41 has no high bit and passes
    // unchanged. Both bytes therefore read as "A".
    TScriptedPeer peer = SendAndHold("\xC1\x41\n");
    auto client = ConnectedClient(peer.Port());
    client->SetASCIIFilter(true);
    EXPECT_EQ(client->ReadLine(), "AA");
}

// Without a socket the calls differ: TakeAllInput and ReadAll return an empty string, while
// CheckPeerClosed and ReadLine raise as they do after a close.
TEST(ConnectionRead, NeverOpenedConnectionCountsAsClosed) {
    TIdTCPConnection connection(nullptr);
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_THROW(connection.CheckPeerClosed(true, false), EIdConnClosedGracefully);
    EXPECT_EQ(connection.TakeAllInput(), "");
    EXPECT_EQ(connection.ReadAll(), "");
    EXPECT_THROW(connection.ReadLine(), EIdConnClosedGracefully);
}

TEST(ConnectionRead, ReadAllCollectsUntilThePeerCloses) {
    const std::string data(100000, 'd');
    TScriptedPeer peer = SendAndClose(data);
    auto client = ConnectedClient(peer.Port());
    int begins = 0;
    int ends = 0;
    // The comparison adds 1 for receive work and 0 for other modes.
    client->OnWorkBegin = [&](TComponent*, TWorkMode AMode, int32_t) { begins += AMode == wkReceive; };
    client->OnWorkEnd = [&](TComponent*, TWorkMode AMode) { ends += AMode == wkReceive; };
    EXPECT_EQ(client->ReadAll(), data);
    // The whole ReadAll is one piece of work, however many receives the 100000 bytes take.
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    // The count can still be read after the work has ended.
    EXPECT_EQ(client->WorkState(wkReceive).Count, 100000);
}

// One reply scenario. Code and Lines must be stored whether or not the reply is accepted; Raises
// tells which outcome ReadReply must have.
struct ReplyCase {
    const char* Name;
    std::string Sent;
    // An empty list accepts whatever code arrives, as the first case shows with 250.
    std::vector<int16_t> Allowed;
    int16_t Code;
    int Lines;
    bool Raises;
};

class ReplyCases : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCases, ReadsTheReplyAndItsCode) {
    const ReplyCase& c = GetParam();
    TScriptedPeer peer = SendAndHold(c.Sent);
    auto client = ConnectedClient(peer.Port());
    if (c.Raises) {
        try {
            client->ReadReply(c.Allowed);
            FAIL() << "no exception";
        } catch (const EIdProtocolReplyError& e) {
            EXPECT_EQ(e.ReplyNumber(), c.Code);
            // The exception carries the last line of the reply as its message.
            EXPECT_EQ(e.Message(), client->LastReplyLine());
        }
    } else {
        EXPECT_EQ(client->ReadReply(c.Allowed), c.Code);
    }
    // Checked after both branches: a refused reply such as 550 is still kept, so the caller can
    // examine it after catching the exception.
    EXPECT_EQ(client->ReplyCode(), c.Code);
    EXPECT_EQ(client->ReplyLines()->Count(), c.Lines);
}

// A hyphen after the code announces more lines, so "250-first" continues and "250 last" ends the
// reply. "xy" is too short for a code and ends its reply with code 0, not the 220 of the opening
// line. Blank lines before a reply are not counted. "+OK" gives 1; "-ERR" and text without a
// decimal code give 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCases,
    ::testing::Values(ReplyCase{"MultiLine", "250-first\r\n250-second\r\n250 last\r\n", {}, 250, 3, false},
                      ReplyCase{"MultiLineEndsOnShortLine", "220-a\r\nxy\r\n", {}, 0, 2, false},
                      ReplyCase{"SkipsBlankLines", "\r\n  \r\n200 ok\r\n", {200}, 200, 1, false},
                      ReplyCase{"PlusOk", "+OK ready\r\n", {}, 1, 1, false},
                      ReplyCase{"MinusErr", "-ERR no\r\n", {}, 0, 1, false},
                      ReplyCase{"NotANumber", "abc\r\n", {}, 0, 1, false},
                      ReplyCase{"HexIsNotACode", "$1F x\r\n", {}, 0, 1, false},
                      ReplyCase{"CodeNotAllowed", "550 denied\r\n", {200, 250}, 550, 1, true}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ConnectionRead, SendCommandWritesTheLineAndReadsTheReply) {
    TScriptedPeer peer([](int AFd) {
        EXPECT_EQ(RecvUntil(AFd, "\r\n"), "NOOP\r\n");
        SendAll(AFd, "200 fine\r\n");
        RecvUntilClose(AFd);
    });
    auto client = ConnectedClient(peer.Port());
    EXPECT_EQ(client->SendCommand("NOOP", {200}), 200);
    EXPECT_EQ(client->LastReplyLine(), "200 fine");
    try {
        // The caller picks the exception type, and the text comes from the reply just read.
        client->RaiseWithReplyText<EIdNoDataToRead>();
        FAIL() << "no exception";
    } catch (const EIdNoDataToRead& e) {
        EXPECT_EQ(e.Message(), "200 fine");
    }
}

// One scenario for a limit of 8 bytes: the line is either returned with exactly 8 bytes or refused
// with EIdLineTooLong.
struct LimitCase {
    const char* Name;
    std::string Sent;
    std::string Terminator;
    bool Raises;
};

class MaxLineLengthCases : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MaxLineLengthCases, BoundsTheLine) {
    const LimitCase& c = GetParam();
    TScriptedPeer peer = SendAndHold(c.Sent);
    auto client = ConnectedClient(peer.Port());
    client->SetMaxLineLength(8);
    if (c.Raises) {
        EXPECT_THROW(client->ReadLine(c.Terminator, 5000), EIdLineTooLong);
        EXPECT_TRUE(client->IsConnected());  // left for the caller to drop
    } else {
        EXPECT_EQ(client->ReadLine(c.Terminator, 5000).size(), 8u);
    }
}

// The limit applies to the text without its line end: "12345678\r\n" counts as 8. An overlong line
// must be refused even if its end never comes. In "123456789EN" the last two bytes could begin
// "END", but the 9 before them already exceed 8.
INSTANTIATE_TEST_SUITE_P(Limit, MaxLineLengthCases,
                         ::testing::Values(LimitCase{"ExactlyTheLimit", "12345678\n", "", false},
                                           LimitCase{"DroppedCrDoesNotCount", "12345678\r\n", "", false},
                                           LimitCase{"OneByteOver", "123456789\n", "", true},
                                           LimitCase{"OverWithoutLineEnd", "123456789", "", true},
                                           LimitCase{"GivenTerminator", "12345678END", "END", false},
                                           LimitCase{"GivenTerminatorOver", "123456789EN", "END", true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ConnectionRead, LineLimitStopsAnEndlessLineWithoutGrowingTheQueue) {
    TScriptedPeer peer([](int AFd) {
        const std::string chunk(4096, 'a');
        // SendAll reports failure once the client has closed, which is the only way out of this
        // loop.
        while (SendAll(AFd, chunk)) {
        }
    });
    auto client = ConnectedClient(peer.Port());
    client->SetMaxLineLength(8192);
    // No line end ever comes and no wait is given, so only the limit can end this read.
    EXPECT_THROW(client->ReadLine(), EIdLineTooLong);
    // At most one receive beyond the limit was queued.
    EXPECT_LE(client->InputQueueSize(), 8192 + 1 + client->RecvBufferSize());
    client->DropConnection();
}

TEST(ConnectionRead, NoLineLimitByDefault) {
    const std::string line(300000, 'L');
    TScriptedPeer peer = SendAndHold(line + "\n");
    auto client = ConnectedClient(peer.Port());
    // A limit of 0 means none, so a line of 300000 bytes passes.
    EXPECT_EQ(client->MaxLineLength(), 0);
    EXPECT_EQ(client->ReadLine(), line);
}

// ---------------------------------------------------------------- intercept hooks

TEST(ConnectionIntercept, EnablingWithoutAnInterceptFails) {
    TIdTCPConnection connection(nullptr);
    try {
        connection.SetInterceptEnabled(true);
        FAIL() << "no exception";
    } catch (const EIdInterceptPropIsNil& e) {
        EXPECT_STREQ(e.what(), "InterceptEnabled cannot be set to true when Intercept is nil.");
    }
    // The refused call must leave the flag as it was.
    EXPECT_FALSE(connection.InterceptEnabled());
    // While loading, the flag may come before the intercept.
    connection.BeginLoading();
    connection.SetInterceptEnabled(true);
    EXPECT_TRUE(connection.InterceptEnabled());
}

TEST(ConnectionIntercept, ClearingOrDestroyingTheInterceptDisablesIt) {
    TIdTCPConnection first(nullptr);
    TIdTCPConnection second(nullptr);
    // Held by pointer so that it can be destroyed while both connections still refer to it.
    auto intercept = std::make_unique<TRecordingIntercept>();
    first.SetIntercept(intercept.get());
    first.SetInterceptEnabled(true);
    second.SetIntercept(intercept.get());
    second.SetInterceptEnabled(true);

    second.SetIntercept(nullptr);
    EXPECT_FALSE(second.InterceptEnabled());
    // Attached again so that both connections use the intercept when it is destroyed below.
    second.SetIntercept(intercept.get());
    second.SetInterceptEnabled(true);

    // Destruction has to reach each attached connection, or one would keep a dangling pointer.
    intercept.reset();
    EXPECT_EQ(first.Intercept(), nullptr);
    EXPECT_FALSE(first.InterceptEnabled());
    EXPECT_EQ(second.Intercept(), nullptr);
    EXPECT_FALSE(second.InterceptEnabled());
}

TEST(ConnectionIntercept, SeesConnectReceivesAndClose) {
    TScriptedPeer peer = SendAndClose("hello\n");
    TRecordingIntercept intercept;
    auto client = ConnectedClient(peer.Port(), &intercept);
    EXPECT_EQ(intercept.Attaches, 1);
    EXPECT_EQ(client->ReadLine(), "hello");
    // The line was complete, so the close comes to light only when a second read needs more data.
    EXPECT_THROW(client->ReadLine(), EIdConnClosedGracefully);
    EXPECT_EQ(intercept.Detaches, 1);
    std::string seen;
    // The blocks are joined before comparing because "hello" and its line end may arrive in
    // separate receives.
    for (const auto& block : intercept.Receives) {
        seen += block;
    }
    EXPECT_EQ(seen, "hello\n");
    EXPECT_EQ(intercept.Receives.back(), "");  // the close was a receive of 0 bytes
    // A torn-down socket still detaches the intercept again.
    client->TearDownSocket();
    EXPECT_EQ(intercept.Detaches, 2);
}

TEST(ConnectionIntercept, AnInterceptReceivingZeroBytesClosesTheConnection) {
    // The peer sends a line and stays connected, so the close seen below can come only from the
    // intercept.
    TScriptedPeer peer = SendAndHold("ignored\n");
    TRecordingIntercept intercept;
    intercept.SetHandlesReceive(true);
    intercept.ReceiveSaysClosed = true;
    auto client = ConnectedClient(peer.Port(), &intercept);
    EXPECT_THROW(client->ReadLine(), EIdConnClosedGracefully);
    EXPECT_FALSE(client->SocketHandle()->SocketOpen());
    EXPECT_EQ(intercept.Detaches, 1);
}

// Closing from one thread must wake a ReadLine in another and make it raise the ordinary close
// exception. The client sends nothing, so the echo server has nothing to return and the reader
// cannot finish by itself.
TEST(ConnectionRead, DroppingFromAnotherThreadEndsABlockedRead) {
    TEchoServer echo;
    for (int round = 0; round < 50; ++round) {
        auto client = ConnectedClient(echo.Port());
        std::atomic<bool> closedGracefully{false};
        std::atomic<bool> started{false};
        std::thread reader([&] {
            started = true;
            // Exceptions are caught inside the thread, since one that left it would terminate the
            // whole program.
            try {
                client->ReadLine();
            } catch (const EIdConnClosedGracefully&) {
                closedGracefully = true;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "round " << round << ": " << e.what();
            }
        });
        // This shows only that the thread is running, not that it has reached its wait.
        while (!started) {
            std::this_thread::yield();
        }
        // Even rounds drop at once and may hit the reader before it waits; odd rounds give it 20
        // ms to block first. Both timings have to end the same way.
        if (round % 2 == 1) {
            std::this_thread::sleep_for(20ms);  // let the reader reach its wait
        }
        client->DropConnection();
        // The join must come before the check and before the locals go out of scope, because the
        // reader uses them by reference.
        reader.join();
        ASSERT_TRUE(closedGracefully) << "round " << round;
    }
}
