// The coder machinery (buffering, output queue, events, registry) and base64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/IdCoder.h"
#include "util/IdCoder3To4.h"

namespace {

// Coded data comes as "0;" plus the bytes, and no output comes as an empty text, which passes
// through unchanged: "0;AE" gives "AE". A wrong prefix is reported, but the test goes on, so an
// item shorter than two characters would make substr throw.
std::string WithoutPrefix(const std::string& AItem) {
    if (AItem.empty()) return AItem;
    EXPECT_EQ(AItem.substr(0, 2), "0;") << AItem;
    return AItem.substr(2);
}

// The way the HTTP server decodes Basic credentials.
std::string DecodeLikeServer(const std::string& AText) {
    TIdBase64Decoder Decoder(nullptr);
    Decoder.SetAppendLineEnd(false);
    Decoder.SetDeliverByEvent(false);
    Decoder.ResetCoder();
    // Both calls can hand out data: CodeText returns what full buffers gave, FinishInput the rest.
    // Stripping a single prefix from each is enough because neighbouring coded items are joined
    // under one "0;".
    const std::string A = Decoder.CodeText(AText);
    const std::string B = Decoder.FinishInput();
    return WithoutPrefix(A) + WithoutPrefix(B);
}

// Collects the output in the same two steps as DecodeLikeServer. The encoder appends no line ends
// by default, so the result is one unbroken line.
std::string Encode(const std::string& AData) {
    TIdBase64Encoder Encoder(nullptr);
    const std::string A = Encoder.CodeText(AData);
    const std::string B = Encoder.FinishInput();
    return WithoutPrefix(A) + WithoutPrefix(B);
}

// Puts the break after every piece, the last one included: "abcde" at width 2 becomes three lines,
// each ended. An empty text stays empty. AWidth must not be 0, or the loop would never advance.
std::string Wrap(const std::string& AText, size_t AWidth, const std::string& ABreak) {
    std::string Out;
    for (size_t I = 0; I < AText.size(); I += AWidth) {
        Out += AText.substr(I, AWidth);
        Out += ABreak;
    }
    return Out;
}

// Makes repeatable test data: the same count and seed give the same bytes, so a failing size fails
// again. The unsigned arithmetic may wrap, which is well defined.
std::string Bytes(size_t ACount, unsigned ASeed) {
    std::string S(ACount, '\0');
    unsigned X = ASeed * 2654435761u + 1;
    for (char& C : S) {
        X = X * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
        // steps.
        C = static_cast<char>(X >> 16);
    }
    return S;
}

}  // namespace

// ---- queue and buffering ----------------------------------------------------

TEST(CoderQueue, TakeNextOutputJoinsLeadingCodedDataAndLeavesTheNotice) {
    TIdCoder Coder(nullptr);
    Coder.OutputQueue().Add("0;ab");
    Coder.OutputQueue().Add("0;cd");
    Coder.OutputQueue().Add("44;");
    Coder.OutputQueue().Add("0;ef");
    // The two items before the notice merge under one prefix. "0;ef" may not join them, since that
    // would move it ahead of "44;" and lose the order of data and notices.
    EXPECT_EQ(Coder.TakeNextOutput(), "0;abcd");
    EXPECT_EQ(Coder.TakeNextOutput(), "44;");
    EXPECT_EQ(Coder.TakeNextOutput(), "0;ef");
    EXPECT_EQ(Coder.TakeNextOutput(), "");
}

TEST(CoderQueue, TakeCodedDataStopsAtANoticeUnlessNoticesAreDropped) {
    TIdCoder Coder(nullptr);
    Coder.OutputQueue().Add("41;");
    Coder.OutputQueue().Add("5;name");
    Coder.OutputQueue().Add("0;xy");
    // Unlike TakeNextOutput, this call returns bare data without "0;". A notice at the head blocks
    // it, and a blocked call must leave all three items queued.
    EXPECT_EQ(Coder.TakeCodedData(), "");
    EXPECT_EQ(Coder.OutputQueue().Count(), 3);
    Coder.SetDropNotices(true);
    // With notices dropped, "41;" and "5;name" are thrown away on the way to the data, so the
    // queue ends up empty.
    EXPECT_EQ(Coder.TakeCodedData(), "xy");
    EXPECT_EQ(Coder.OutputQueue().Count(), 0);
}

TEST(CoderQueue, DroppingBothDiscardsEverything) {
    TIdCoder Coder(nullptr);
    Coder.SetDropCodedData(true);
    Coder.SetDropNotices(true);
    Coder.OutputQueue().Add("0;ab");
    Coder.OutputQueue().Add("44;");
    // With nothing left that may be returned, the call has to empty the queue and end with an
    // empty text.
    EXPECT_EQ(Coder.TakeNextOutput(), "");
    EXPECT_EQ(Coder.OutputQueue().Count(), 0);
}

TEST(CoderBuffer, ABufferIsCodedExactlyWhenFullAndTheRestWaitsForFinish) {
    TIdCoder Coder(nullptr);
    Coder.ResizeBuffer(4);
    EXPECT_EQ(Coder.CodeText("abc"), "");  // not yet full
    EXPECT_EQ(Coder.BufferedCount(), 3);
    // Three waiting bytes plus seven make ten: "abcd" and "efgh" fill the buffer twice and come
    // back joined, while "ij" stays behind. The plain coder passes bytes through unchanged, which
    // makes the buffering visible.
    EXPECT_EQ(Coder.CodeText("defghij"), "0;abcdefgh");
    EXPECT_EQ(Coder.BufferedCount(), 2);
    EXPECT_FALSE(Coder.Finishing());
    EXPECT_EQ(Coder.FinishInput(), "0;ij");
    EXPECT_TRUE(Coder.Finishing());
    EXPECT_EQ(Coder.FinishInput(), "");  // nothing buffered, nothing emitted
}

TEST(CoderBuffer, AutoFinishEndsTheInputAfterEachCall) {
    TIdCoder Coder(nullptr);
    Coder.SetAutoFinish(true);
    // Three bytes come straight back from CodeText, with no call of FinishInput by the user of the
    // coder.
    EXPECT_EQ(Coder.CodeText("xyz"), "0;xyz");
    EXPECT_EQ(Coder.BufferedCount(), 0);
}

TEST(CoderBuffer, EventsReceiveOutputAndLineEndsAreAppended) {
    TIdCoder Coder(nullptr);
    std::vector<std::string> Seen;
    Coder.OnCodedOutput = [&Seen, &Coder](TIdCoder* ASender, const std::string& AOut) {
        EXPECT_EQ(ASender, &Coder);
        Seen.push_back(AOut);
    };
    Coder.SetDeliverByEvent(true);
    Coder.SetAppendLineEnd(true);
    Coder.ResizeBuffer(2);
    // With event delivery on, the return value stays empty and the handler gets the bytes without
    // the "0;" prefix.
    EXPECT_EQ(Coder.CodeText("abcde"), "");
    EXPECT_EQ(Coder.FinishInput(), "");
    // Five bytes with a buffer of two give two full items and a last one of a single byte. The
    // line end is added per item, not per call, so the short one gets it too.
    EXPECT_EQ(Seen, (std::vector<std::string>{"ab\r\n", "cd\r\n", "e\r\n"}));
    EXPECT_EQ(Coder.OutputQueue().Count(), 0);

    // Without a handler the output simply goes nowhere.
    Coder.OnCodedOutput = nullptr;
    // Four bytes fill the two-byte buffer, so output really is produced here and not just held
    // back.
    EXPECT_NO_THROW(Coder.CodeText("abcd"));
}

TEST(CoderBuffer, ResetForgetsInputAndOutputButKeepsTheBufferSize) {
    TIdCoder Coder(nullptr);
    Coder.ResizeBuffer(3);
    // Returns "0;abc", which is ignored here, and keeps "d" in the buffer. The notice added next
    // therefore stands in the queue before "d" is coded.
    Coder.CodeText("abcd");
    Coder.OutputQueue().Add("44;");
    EXPECT_EQ(Coder.FinishInput(), "44;");  // "0;d" stays queued behind the notice
    EXPECT_EQ(Coder.OutputQueue().Count(), 1);
    Coder.ResetCoder();
    EXPECT_EQ(Coder.BufferedCount(), 0);
    EXPECT_EQ(Coder.OutputQueue().Count(), 0);
    EXPECT_FALSE(Coder.Finishing());
    EXPECT_EQ(Coder.CodeBufferSize(), 3);
    // Had "d" survived the reset, this would start with "dxy". The fourth byte, "w", waits again
    // because the size is still 3.
    EXPECT_EQ(Coder.CodeText("xyzw"), "0;xyz");
}

TEST(CoderBuffer, ResizeDropsBufferedInputAndNeverMakesAnEmptyBuffer) {
    TIdCoder Coder(nullptr);
    Coder.CodeText("abc");
    Coder.ResizeBuffer(10);
    EXPECT_EQ(Coder.BufferedCount(), 0);
    EXPECT_EQ(Coder.CodeBufferSize(), 10);
    Coder.ResizeBuffer(0);  // would never fill; CodeText must still end
    EXPECT_GE(Coder.CodeBufferSize(), 1);
    // With a buffer of one byte, "a" and "b" become separate items, which are joined again on
    // return.
    EXPECT_EQ(Coder.CodeText("ab"), "0;ab");
}

TEST(CoderBuffer, DefaultsOfTheFamily) {
    TIdBase64Encoder B64(nullptr);
    TIdUUEncoder UU(nullptr);
    TIdUUDecoder UUD(nullptr);
    TIdCoder Plain(nullptr);
    EXPECT_EQ(B64.CodeBufferSize(), 4096);
    EXPECT_FALSE(B64.AppendLineEnd());
    EXPECT_EQ(UU.CodeBufferSize(), 61);
    EXPECT_TRUE(UU.AppendLineEnd());
    // The mode is a plain decimal number whose digits are those of the header line, not an octal
    // constant.
    EXPECT_EQ(UU.FileMode(), 644);
    EXPECT_EQ(UUD.CodeBufferSize(), 8);
    EXPECT_EQ(UUD.DataBufferSize(), 4096);
    EXPECT_FALSE(UUD.AppendLineEnd());
    EXPECT_TRUE(B64.UsesFileName());
    EXPECT_FALSE(Plain.UsesFileName());
    EXPECT_EQ(B64.AlphabetSize(), 64);
    Plain.SetCoderKey("k");
    // A key can be stored and read back even in a coder that reports it uses none.
    EXPECT_EQ(Plain.CoderKey(), "k");
    EXPECT_FALSE(Plain.UsesKey());
}

TEST(CoderAlphabet, IndexOfACharacterOutsideTheAlphabetRaises) {
    TIdBase64Decoder Decoder(nullptr);
    EXPECT_EQ(Decoder.AlphabetIndex('A'), 0);
    // Indexes count from 0, so the 64 characters end at 63. "=" is padding and has no index, so a
    // decoder must deal with it before it looks characters up.
    EXPECT_EQ(Decoder.AlphabetIndex('/'), 63);
    try {
        Decoder.AlphabetIndex('=');
        // FAIL leaves the test at this point. Without it, a lookup that raised nothing would pass
        // unnoticed.
        FAIL() << "no exception";
    } catch (const EIdTableNotFound& E) {
        EXPECT_EQ(E.Message(), "Coding table entry not found.");
    }
}

// ---- registry ---------------------------------------------------------------

TEST(CoderRegistry, HoldsTheCodersInRegistrationOrder) {
    struct Row {
        const char* ClassName;
        uint8_t Kind;
        uint8_t Priority;
        const char* ContentType;
        const char* TransferEncoding;
    };
    // Coders are registered in pairs, the encoder with kind 0 before the decoder with kind 128.
    // The plain TIdCoder stands under both kinds. Position matters, since the test below fetches
    // the base64 decoder by index 3.
    const std::vector<Row> Expected = {
        {"TIdCoder", 0, 0, "application/octet-stream", ""},
        {"TIdCoder", 128, 0, "application/octet-stream", ""},
        {"TIdBase64Encoder", 0, 8, "", "base64"},
        {"TIdBase64Decoder", 128, 8, "", "base64"},
        {"TIdUUEncoder", 0, 8, "", "x-uu"},
        {"TIdUUDecoder", 128, 8, "", "x-uu"},
        {"TIdXXEncoder", 0, 8, "", "x-xx"},
        {"TIdXXDecoder", 128, 8, "", "x-xx"},
    };
    TIdCoderCollection& Registry = CoderRegistry();
    // Further coders may follow these eight, but fewer must stop the test here, before Items is
    // asked for an index that does not exist.
    ASSERT_GE(Registry.Count(), static_cast<int>(Expected.size()));
    for (size_t I = 0; I < Expected.size(); ++I) {
        const TIdCoderItem* Item = Registry.Items(static_cast<int>(I));
        SCOPED_TRACE(I);
        EXPECT_EQ(Item->CoderClassName(), Expected[I].ClassName);
        EXPECT_EQ(Item->Kind(), Expected[I].Kind);
        EXPECT_EQ(Item->Priority(), Expected[I].Priority);
        EXPECT_EQ(Item->ContentType(), Expected[I].ContentType);
        EXPECT_EQ(Item->TransferEncoding(), Expected[I].TransferEncoding);
        // CoderClass returns a factory, and the second pair of parentheses calls it. The new coder
        // lives just until the end of this statement.
        EXPECT_EQ(Item->CoderClass()()->ClassName(), Expected[I].ClassName);
    }
    // The registered base64 decoder is a working one.
    std::unique_ptr<TIdCoder> Decoder = Registry.Items(3)->CoderClass()();
    Decoder->CodeText("QUU=");
    EXPECT_EQ(Decoder->FinishInput(), "0;AE");
}

// ---- base64 -----------------------------------------------------------------

TEST(Base64Decode, ServerStyleCases) {
    struct Case {
        const char* Input;
        std::string Expected;
    };
    // Bits left after the last whole byte are dropped if zero and otherwise filled up to one more
    // byte. "QQ" is 16, 16, or 010000 010000: "A" and four zero bits, so one byte. "QR" is 16, 17,
    // or 010000 010001: "A" and 0001, which becomes 0x10. "QUV=" leaves 01 after "AE", which
    // becomes 0x40.
    const std::vector<Case> Cases = {
        {"dXNlcjpwYTpzc3dvcmQtd2l0aC0xOQ==", "user:pa:ssword-with-19"},
        {"VGhlIG5pbmV0ZWVuIGJ5dGVzIQ==", "The nineteen bytes!"},  // 28 characters
        {"QUU=", "AE"},
        {"QQ", "A"},
        {"QQ==", "A"},
        {"QR", std::string("A\x10", 2)},  // leftover bits make a second byte
        {"QUV=", std::string("AE\x40", 3)},
        {"QUJD", "ABC"},
        {"QUJDRA", "ABCD"},
        {"\r\n==\r\n", ""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Input);
        EXPECT_EQ(DecodeLikeServer(C.Input), C.Expected);
    }
}

TEST(Base64Decode, TwentyEightCharactersGiveOneItemOfNineteenBytes) {
    TIdBase64Decoder Decoder(nullptr);
    // 28 characters are far below the 4096 of a full buffer, so nothing is decoded until
    // FinishInput. Seven groups make 21 bytes, less two for the padding, which gives 19.
    EXPECT_EQ(Decoder.CodeText("VGhlIG5pbmV0ZWVuIGJ5dGVzIQ=="), "");
    EXPECT_EQ(Decoder.FinishInput(), "0;The nineteen bytes!");
    EXPECT_EQ(Decoder.OutputQueue().Count(), 0);
}

TEST(Base64Decode, EmptyInputGivesNoItemAtAll) {
    TIdBase64Decoder Decoder(nullptr);
    EXPECT_EQ(Decoder.CodeText(""), "");
    // No bare "0;" may appear for empty input, since callers take any non-empty text for an item.
    EXPECT_EQ(Decoder.FinishInput(), "");
    EXPECT_EQ(Decoder.OutputQueue().Count(), 0);
}

TEST(Base64Decode, CharactersOutsideTheAlphabetRaiseAndEmitNothing) {
    // Blanks and tabs are not skipped the way line breaks are, and "=" counts as padding only at
    // the end. "QUJDR" has valid characters alone, but its fifth one brings 6 bits, too few for a
    // byte, and raises as well.
    for (const char* Bad : {"QUJD!QQ==", "QU JD", "QU\tJD", "QQ=QUJD", "QUJDR"}) {
        SCOPED_TRACE(Bad);
        TIdBase64Decoder Decoder(nullptr);
        // The text is short and merely buffered here, so the exception comes from FinishInput.
        Decoder.CodeText(Bad);
        try {
            Decoder.FinishInput();
            FAIL() << "no exception";
        } catch (const EIdTableNotFound& E) {
            EXPECT_EQ(std::string(E.what()), "Coding table entry not found.");
        }
        // The valid group "QUJD" ahead of a bad character must not be queued either: a buffer
        // gives all of its bytes or none.
        EXPECT_EQ(Decoder.OutputQueue().Count(), 0);
    }
}

TEST(Base64Decode, LineBreaksAnywhereGiveTheSameBytes) {
    // Sizes on both sides of one and several full buffers.
    for (size_t N : {0u, 1u, 57u, 100u, 3000u, 3071u, 3072u, 3073u, 3100u, 6144u, 7000u, 20000u}) {
        // 3072 bytes encode to 4096 characters, exactly one full decoder buffer, so 3071 and 3073
        // lie just beside that edge and 6144 fills two.
        const std::string Data = Bytes(N, static_cast<unsigned>(N));
        const std::string Plain = Encode(Data);
        SCOPED_TRACE(N);
        EXPECT_EQ(DecodeLikeServer(Plain), Data);
        EXPECT_EQ(DecodeLikeServer(Wrap(Plain, 76, "\r\n")), Data);
        EXPECT_EQ(DecodeLikeServer(Wrap(Plain, 76, "\n")), Data);
        EXPECT_EQ(DecodeLikeServer(Wrap(Plain, 61, "\r\n")), Data);  // lines not a multiple of 4
    }
}

TEST(Base64Decode, PaddingInsideAFullBufferIsUnderstood) {
    // 52 lines of 76 characters, a last line of 36 ending in "==", and the
    // closing line break: exactly one full buffer, padding included.
    std::string Text;
    const std::string Data = Bytes(52 * 57 + 25, 7);
    const std::string Plain = Encode(Data);
    ASSERT_EQ(Plain.size(), 52u * 76 + 36);
    ASSERT_EQ(Plain.substr(Plain.size() - 2), "==");
    // Wrap ends all 53 lines: 3952 + 36 + 106 = 4094 characters. The extra break brings the text
    // to 4096, so the "==" is decoded by CodeText and not by FinishInput.
    Text = Wrap(Plain, 76, "\r\n") + "\r\n";
    ASSERT_EQ(Text.size(), 4096u);

    TIdBase64Decoder Decoder(nullptr);
    const std::string A = Decoder.CodeText(Text);
    EXPECT_FALSE(A.empty());  // coded from the full buffer already
    EXPECT_EQ(WithoutPrefix(A) + WithoutPrefix(Decoder.FinishInput()), Data);
}

TEST(Base64Decode, AFullBufferWithoutLineBreaksIsDecodedAtOnce) {
    // 3075 bytes encode to 4100 characters. The first 4096 give 3072 bytes at once, and the last
    // four wait for FinishInput to give the other three.
    const std::string Data = Bytes(3072 + 3, 1);
    TIdBase64Decoder Decoder(nullptr);
    const std::string A = Decoder.CodeText(Encode(Data));
    EXPECT_EQ(A, "0;" + Data.substr(0, 3072));
    EXPECT_EQ(Decoder.FinishInput(), "0;" + Data.substr(3072));
}

TEST(Base64Encode, KnownVectors) {
    struct Case {
        std::string Input;
        const char* Expected;
    };
    // The last case has a zero byte in front, so its length is given. Its bits 000000 001111
    // 111111 111110 are 0, 15, 63 and 62, which covers both ends of the alphabet.
    const std::vector<Case> Cases = {
        {"AE", "QUU="},
        {"A", "QQ=="},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"user:pa:ss", "dXNlcjpwYTpzcw=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Expected);
        EXPECT_EQ(Encode(C.Input), C.Expected);
    }
}

TEST(Base64Encode, EmptyInputEmitsNothing) {
    TIdBase64Encoder Encoder(nullptr);
    EXPECT_EQ(Encoder.CodeText(""), "");
    EXPECT_EQ(Encoder.FinishInput(), "");
}

TEST(Base64Encode, LeftoverBytesOfAFullBufferLeadTheNextOne) {
    // 4096 is not a multiple of 3: one byte of each full buffer is carried.
    TIdBase64Encoder Encoder(nullptr);
    const std::string Data = Bytes(4096, 3);
    const std::string A = Encoder.CodeText(Data);
    // 4096 is 1365 * 3 + 1. The odd byte stays buffered instead of being padded, because a "=" in
    // the middle would spoil the joined text.
    EXPECT_EQ(WithoutPrefix(A).size(), 1365u * 4);
    EXPECT_EQ(Encoder.BufferedCount(), 1);
    const std::string B = Encoder.FinishInput();
    EXPECT_EQ(WithoutPrefix(A) + WithoutPrefix(B), Encode(Data));
}

TEST(Base64RoundTrip, PiecewiseInputGivesTheSameResultAsWhole) {
    const std::string Data = Bytes(10000, 9);
    TIdBase64Encoder Encoder(nullptr);
    std::string Coded;
    // Most calls just fill the buffer and return an empty text, which WithoutPrefix lets through.
    for (size_t I = 0; I < Data.size(); I += 333) Coded += WithoutPrefix(Encoder.CodeText(Data.substr(I, 333)));
    Coded += WithoutPrefix(Encoder.FinishInput());
    EXPECT_EQ(Coded, Encode(Data));

    TIdBase64Decoder Decoder(nullptr);
    const std::string Wrapped = Wrap(Coded, 76, "\r\n");
    std::string Decoded;
    // Lines are 78 characters long with their break, so steps of 101 cut through groups of four
    // and through CR LF pairs. The decoder has to carry both over to the next call.
    for (size_t I = 0; I < Wrapped.size(); I += 101)
        Decoded += WithoutPrefix(Decoder.CodeText(Wrapped.substr(I, 101)));
    Decoded += WithoutPrefix(Decoder.FinishInput());
    EXPECT_EQ(Decoded, Data);
}

TEST(Base64RoundTrip, ACoderIsReusableAfterReset) {
    TIdBase64Decoder Decoder(nullptr);
    Decoder.CodeText("QUJD!");
    EXPECT_THROW(Decoder.FinishInput(), EIdTableNotFound);
    // After a failed FinishInput the coder needs this reset, so that nothing of the rejected text
    // gets into the next one.
    Decoder.ResetCoder();
    Decoder.CodeText("QUJD");
    EXPECT_EQ(Decoder.FinishInput(), "0;ABC");
}
