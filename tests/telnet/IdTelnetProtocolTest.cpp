// Byte-level tests of the Telnet state machine, without a socket: answers are
// collected through the writing function the client normally binds to its
// connection.
#include "telnet/IdTelnetProtocol.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds a string one byte at a time, so zero bytes are kept and 200 or 255 become a single char
// whatever the signedness of char. Values outside 0 to 255 would be cut to their low byte by the
// cast.
std::string Bytes(std::initializer_list<int> AValues) {
    std::string S;
    for (int V : AValues) S += static_cast<char>(V);
    return S;
}

// Wires one protocol object to vectors that log its answers and events. Both callbacks capture
// this, so a Recorder must stay where it was built: a copy's protocol would go on writing into the
// original's vectors.
struct Recorder {
    TIdTelnetProtocol Protocol;
    std::vector<std::string> Sent;
    std::vector<TTelnetCommand> Events;
    // Where each event happened relative to the answers: the count of answers
    // already sent when the event was raised.
    std::vector<size_t> EventAt;

    Recorder() {
        Protocol.SetSendProc([this](const std::string& A) { Sent.push_back(A); });
        Protocol.SetCommandProc([this](TTelnetCommand C) {
            Events.push_back(C);
            EventAt.push_back(Sent.size());
        });
    }
    // Joins the writes, so a test can compare the bytes sent without depending on how they were
    // split into calls. Tests that care about the number of writes look at Sent itself.
    std::string AllSent() const {
        std::string S;
        for (auto& A : Sent) S += A;
        return S;
    }
};

// One request, the option it names, and the verb expected back for the same option. The verbs are
// the Telnet codes 251 WILL, 252 WONT, 253 DO and 254 DONT. Event is an int so that it can hold -1
// beside the enum values.
struct NegotiationRow {
    const char* Name;
    int Verb;
    int Option;
    int Reply;
    int Event;  // -1 for none
};

class NegotiationTable : public ::testing::TestWithParam<NegotiationRow> {};

TEST_P(NegotiationTable, AnswersEachRequestWithOneWholeReply) {
    const NegotiationRow& Row = GetParam();
    Recorder R;
    // The letters on both sides show that exactly three bytes are taken out: neither the byte
    // before the command nor the one after it may be swallowed.
    const std::string Plain = R.Protocol.FilterTelnetData(Bytes({'a', 255, Row.Verb, Row.Option, 'b'}));
    EXPECT_EQ(Plain, "ab");
    // This has to be an ASSERT, because the next line indexes Sent[0]; the same holds for Events
    // further down.
    ASSERT_EQ(R.Sent.size(), 1u);
    EXPECT_EQ(R.Sent[0], Bytes({255, Row.Reply, Row.Option}));
    if (Row.Event < 0) {
        EXPECT_TRUE(R.Events.empty());
    } else {
        ASSERT_EQ(R.Events.size(), 1u);
        EXPECT_EQ(R.Events[0], static_cast<TTelnetCommand>(Row.Event));
        EXPECT_EQ(R.EventAt[0], 0u) << "event must come before the answer";
    }
    EXPECT_EQ(R.Protocol.ProtocolState(), psData);
}

// In these rows WILL is accepted with DO for options 1 and 25 and refused with DONT otherwise,
// while DO is accepted with WILL for 1 and 24 and refused with WONT otherwise. WONT is answered
// with DONT, and DONT with WONT. WillOption255 pins that the byte after a verb is taken as the
// option even when it is 255: 255 251 255 gives 255 254 255, with no new command begun and no
// doubling in the reply.
INSTANTIATE_TEST_SUITE_P(AllRows, NegotiationTable,
                         ::testing::Values(NegotiationRow{"WillEcho", 251, 1, 253, ecPeerEchoes},
                                           NegotiationRow{"WillEndOfRecord", 251, 25, 253, -1},
                                           NegotiationRow{"WillSuppressGoAhead", 251, 3, 254, -1},
                                           NegotiationRow{"WillTerminalType", 251, 24, 254, -1},
                                           NegotiationRow{"DoEcho", 253, 1, 251, ecClientEchoes},
                                           NegotiationRow{"DoTerminalType", 253, 24, 251, -1},
                                           NegotiationRow{"DoWindowSize", 253, 31, 252, -1},
                                           NegotiationRow{"DoEndOfRecord", 253, 25, 252, -1},
                                           NegotiationRow{"WontEcho", 252, 1, 254, ecClientEchoes},
                                           NegotiationRow{"WontOther", 252, 5, 254, -1},
                                           NegotiationRow{"DontEcho", 254, 1, 252, ecClientSilent},
                                           NegotiationRow{"DontOther", 254, 24, 252, -1},
                                           NegotiationRow{"WillOption255", 251, 255, 254, -1},
                                           NegotiationRow{"DoOption0", 253, 0, 252, -1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The machine does not remember what was already agreed: the second DO 24 and the second WILL 1
// get the same reply as the first. The two events come from the two WILL 1 requests, since DO 24
// raises none.
TEST(TelnetProtocol, RepeatedRequestsAreAnsweredEveryTime) {
    Recorder R;
    R.Protocol.FilterTelnetData(Bytes({255, 253, 24, 255, 253, 24, 255, 251, 1, 255, 251, 1}));
    EXPECT_EQ(R.AllSent(), Bytes({255, 251, 24, 255, 251, 24, 255, 253, 1, 255, 253, 1}));
    EXPECT_EQ(R.Events.size(), 2u);
}

TEST(TelnetProtocol, AnswersOfOneBatchLeaveInOrderAsOneWrite) {
    // A server that floods requests must cost one write per batch it sent, not
    // one per request; the bytes are those of the answers one after another.
    Recorder R;
    // IAC SB 24 SEND IAC SE, the server's request for the terminal type.
    const std::string SendType = Bytes({255, 250, 24, 1, 255, 240});
    EXPECT_EQ(
        R.Protocol.FilterTelnetData(Bytes({255, 253, 24}) + "x" + SendType + SendType + Bytes({255, 251, 1})),
        "x");
    const std::string Is = Bytes({255, 250, 24, 0}) + "dumb" + Bytes({255, 240});
    ASSERT_EQ(R.Sent.size(), 1u);
    // Verb replies and subnegotiation replies share one order, that of the requests, although
    // plain data stood between them.
    EXPECT_EQ(R.Sent[0], Bytes({255, 251, 24}) + Is + Is + Bytes({255, 253, 1}));
    // Nothing is held back for the next batch.
    R.Protocol.FilterTelnetData("y");
    // The count staying at 1 also shows that a batch without answers causes no write, not even an
    // empty one.
    EXPECT_EQ(R.Sent.size(), 1u);
}

TEST(TelnetProtocol, AnswersBeforeAFailingHandlerAreStillSent) {
    Recorder R;
    // Replaces the recorder's own command handler, so Events stays empty here; the sending side is
    // still recorded.
    R.Protocol.SetCommandProc([](TTelnetCommand) { throw std::runtime_error("handler failed"); });
    // DO 24 raises no event and is answered first. WILL 1 then throws from its event, which comes
    // before its answer, so neither that answer nor the one to DO 31 is made.
    EXPECT_THROW(R.Protocol.FilterTelnetData(Bytes({255, 253, 24, 255, 251, 1, 255, 253, 31})),
                 std::runtime_error);
    EXPECT_EQ(R.AllSent(), Bytes({255, 251, 24}));
    // The next batch starts afresh: its answers are its own.
    R.Protocol.FilterTelnetData(Bytes({255, 253, 31}));
    // Only 255 252 31 is added, so the rest of the failed batch is not resumed. It also shows that
    // the state went back to plain data: left waiting for the option of WILL, the machine would
    // have taken the leading 255 as that option.
    EXPECT_EQ(R.AllSent(), Bytes({255, 251, 24, 255, 252, 31}));
}

// Input and Plain are std::string rather than C strings because several rows contain zero bytes,
// which would end a C string early.
struct DataRow {
    const char* Name;
    std::string Input;
    std::string Plain;
};

class PlainData : public ::testing::TestWithParam<DataRow> {};

TEST_P(PlainData, CommandsAreStrippedAndNothingIsAnswered) {
    Recorder R;
    EXPECT_EQ(R.Protocol.FilterTelnetData(GetParam().Input), GetParam().Plain);
    EXPECT_TRUE(R.Sent.empty());
    EXPECT_EQ(R.Protocol.ProtocolState(), psData);
}

// HighBytesKept shows that 254, 250 and 240 mean something only after a 255. In
// MalformedSubnegotiationEndDropped the collected data is a valid SEND, yet the 7 after 255 ends
// the subnegotiation without an answer, and the 7 itself does not reach the plain data.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainData,
    ::testing::Values(DataRow{"DoubledIacIsOneByte", "Hello" + Bytes({255, 255}) + "x",
                              "Hello" + Bytes({255}) + "x"},
                      DataRow{"NopRemoved", "ab" + Bytes({255, 241}) + "cd", "abcd"},
                      DataRow{"GoAheadAndSeAlone", Bytes({'a', 255, 249, 255, 240, 'b'}), "ab"},
                      DataRow{"ZeroBytesKept", Bytes({0, 'a', 0, 13, 10}), Bytes({0, 'a', 0, 13, 10})},
                      DataRow{"HighBytesKept", Bytes({200, 254, 250, 240}), Bytes({200, 254, 250, 240})},
                      DataRow{"EmptyBatch", "", ""},
                      DataRow{"SubnegotiationOfOtherKindDropped",
                              Bytes({'a', 255, 250, 31, 0, 80, 0, 24, 255, 240, 'b'}), "ab"},
                      DataRow{"SubnegotiationWithoutOptionDropped", Bytes({255, 250, 255, 240, 'z'}), "z"},
                      DataRow{"MalformedSubnegotiationEndDropped", Bytes({255, 250, 24, 1, 255, 7, 'q'}), "q"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(TelnetProtocol, TerminalTypeRequestIsAnsweredWithTerminal) {
    Recorder R;
    R.Protocol.FilterTelnetData(Bytes({255, 253, 24}));
    EXPECT_EQ(R.AllSent(), Bytes({255, 251, 24}));
    // Drops the answer to DO 24, so the next comparison sees the subnegotiation reply alone.
    R.Sent.clear();
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 1, 255, 240}));
    // 100 117 109 98 is "dumb" in ASCII, the name used when no terminal was set; the 0 before it
    // marks the data as IS.
    EXPECT_EQ(R.AllSent(), Bytes({255, 250, 24, 0, 100, 117, 109, 98, 255, 240}));
}

TEST(TelnetProtocol, TerminalNameIsSentAsSet) {
    Recorder R;
    R.Protocol.SetTerminal("VT100");
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 1, 255, 240}));
    EXPECT_EQ(R.AllSent(), Bytes({255, 250, 24, 0}) + "VT100" + Bytes({255, 240}));
}

TEST(TelnetProtocol, EmptyTerminalFallsBackToDumbAndKeepsIt) {
    Recorder R;
    R.Protocol.SetTerminal("");
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 1, 255, 240}));
    EXPECT_EQ(R.AllSent(), Bytes({255, 250, 24, 0}) + "dumb" + Bytes({255, 240}));
    // Read after the request was answered, so this pins the value the getter ends up with, not the
    // moment at which the empty name is replaced.
    EXPECT_EQ(R.Protocol.Terminal(), "dumb");
}

// A request counts as SEND only when its data is exactly the single byte 1. The three inputs carry
// 0 'x', nothing, and 1 1.
TEST(TelnetProtocol, SubnegotiationDataOtherThanSendIsIgnored) {
    Recorder R;
    // IS with a name, an empty request, and SEND with trailing bytes.
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 0, 'x', 255, 240}));
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 255, 240}));
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 1, 1, 255, 240}));
    EXPECT_TRUE(R.Sent.empty());
}

TEST(TelnetProtocol, EscapedIacInsideSubnegotiationIsData) {
    Recorder R;
    // The collected data is 255 1, not a SEND request: no answer.
    R.Protocol.FilterTelnetData(Bytes({255, 250, 24, 255, 255, 1, 255, 240}));
    EXPECT_TRUE(R.Sent.empty());
    EXPECT_EQ(R.Protocol.ProtocolState(), psData);
}

// Inside a subnegotiation 255 250 closes the current one just as 255 240 would, and opens the
// next. The first SEND is therefore answered at the second 250, the other at 240, and 'k' is plain
// data again.
TEST(TelnetProtocol, SbAfterSubnegotiationAnswersAndStartsAnother) {
    Recorder R;
    const std::string Plain = R.Protocol.FilterTelnetData(
        Bytes({255, 250, 24, 1, 255, 250, 24, 1, 255, 240, 'k'}));
    EXPECT_EQ(Plain, "k");
    const std::string Is = Bytes({255, 250, 24, 0}) + "dumb" + Bytes({255, 240});
    EXPECT_EQ(R.AllSent(), Is + Is);
}

// Data 1 under option 99 is answered like a terminal type request, and the reply names 24 rather
// than the 99 that was asked for.
TEST(TelnetProtocol, OptionCodeOfSubnegotiationIsNotChecked) {
    Recorder R;
    R.Protocol.FilterTelnetData(Bytes({255, 250, 99, 1, 255, 240}));
    EXPECT_EQ(R.AllSent(), Bytes({255, 250, 24, 0}) + "dumb" + Bytes({255, 240}));
}

// A command split between two batches is resumed from ProtocolState.
struct SplitRow {
    const char* Name;
    std::string First;
    // State expected after the first batch; it tells which part of the command is still awaited.
    TIdTelnetState Between;
    std::string Second;
    std::string Plain;   // both batches' plain data joined
    std::string Answer;  // everything sent
};

class SplitBatches : public ::testing::TestWithParam<SplitRow> {};

// Only the state outlives a batch. Data already collected for a subnegotiation is lost at the
// boundary, so a SEND cut after its 1 ends with empty data and gets no answer.
TEST_P(SplitBatches, StateCarriesOverButSubnegotiationDataDoesNot) {
    const SplitRow& Row = GetParam();
    Recorder R;
    std::string Plain = R.Protocol.FilterTelnetData(Row.First);
    EXPECT_EQ(R.Protocol.ProtocolState(), Row.Between);
    Plain += R.Protocol.FilterTelnetData(Row.Second);
    EXPECT_EQ(Plain, Row.Plain);
    EXPECT_EQ(R.AllSent(), Row.Answer);
    EXPECT_EQ(R.Protocol.ProtocolState(), psData);
}

// SplitAfterSb is answered because the cut falls before any data was collected: option, 1 and the
// end all arrive in the second batch. In the two SendSplit rows the 1 came in the first batch and
// is gone. IacThenIac joins two halves of a doubled 255 into one data byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitBatches,
    ::testing::Values(
        SplitRow{"IacThenWillEcho", Bytes({'a', 255}), psCommand, Bytes({251, 1, 'b'}), "ab",
                 Bytes({255, 253, 1})},
        SplitRow{"WillThenOption", Bytes({255, 251}), psWill, Bytes({1}), "", Bytes({255, 253, 1})},
        SplitRow{"DontThenOption", Bytes({255, 254}), psDont, Bytes({3}), "", Bytes({255, 252, 3})},
        SplitRow{"IacThenIac", Bytes({'x', 255}), psCommand, Bytes({255, 'y'}), Bytes({'x', 255, 'y'}), ""},
        SplitRow{"SendSplitBeforeIacSe", Bytes({255, 250, 24, 1}), psSubData, Bytes({255, 240, 'z'}), "z", ""},
        SplitRow{"SendSplitBeforeSe", Bytes({255, 250, 24, 1, 255}), psSubDataIac, Bytes({240}), "", ""},
        SplitRow{"SplitAfterSb", Bytes({255, 250}), psSubOption, Bytes({24, 1, 255, 240}), "",
                 Bytes({255, 250, 24, 0, 'd', 'u', 'm', 'b', 255, 240})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(TelnetProtocol, ResetReturnsToData) {
    Recorder R;
    R.Protocol.FilterTelnetData(Bytes({255, 253}));
    ASSERT_EQ(R.Protocol.ProtocolState(), psDo);
    R.Protocol.Reset();
    // Without the reset, 24 would complete the pending DO: it would vanish from the plain data and
    // be answered with 255 251 24.
    EXPECT_EQ(R.Protocol.FilterTelnetData(Bytes({24, 'a'})), Bytes({24, 'a'}));
    EXPECT_TRUE(R.Sent.empty());
}

// Uses a bare protocol because the sending function itself has to throw. The exception reaches the
// caller in place of the plain data, so the 'a' of this batch is not returned, but the next batch
// starts in the plain data state.
TEST(TelnetProtocol, FailingAnswerLeavesMachineInData) {
    TIdTelnetProtocol P;
    P.SetSendProc([](const std::string&) { throw std::runtime_error("send failed"); });
    EXPECT_THROW(P.FilterTelnetData(Bytes({255, 253, 31, 'a'})), std::runtime_error);
    EXPECT_EQ(P.ProtocolState(), psData);
}

}  // namespace
