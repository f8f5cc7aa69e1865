// UU and XX coding: the line format, the header reader and round trips.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/IdCoder3To4.h"

namespace {

using TNotices = std::vector<std::pair<int32_t, std::string>>;

// Data is joined in order of arrival and Notices keep their own order, but how the two were
// interleaved is lost. Tests that need it read the queue instead.
struct TDecoded {
    std::string Data;
    TNotices Notices;
    bool HasNotice(int32_t ANumber) const {
        for (const auto& N : Notices) {
            if (N.first == ANumber) return true;
        }
        return false;
    }
};

// Feeds AText in pieces of APiece bytes and collects everything handed out.
TDecoded DecodeByEvents(TIdUUDecoder& ADecoder, const std::string& AText, size_t APiece) {
    TDecoded Out;
    ADecoder.SetDeliverByEvent(true);
    // Both handlers refer to the local Out, so the decoder must not be fed again once this
    // function has returned. Its own state, such as the error list and the file name, can still be
    // read.
    ADecoder.OnCodedOutput = [&Out](TIdCoder*, const std::string& AData) { Out.Data += AData; };
    ADecoder.OnNotice = [&Out](TIdCoder*, int32_t AVal, const std::string& ANotice) {
        Out.Notices.emplace_back(AVal, ANotice);
    };
    // APiece must be greater than 0, or a non-empty text would loop forever. Small pieces make
    // header words, line ends and groups arrive split over several calls.
    for (size_t I = 0; I < AText.size(); I += APiece) ADecoder.CodeText(AText.substr(I, APiece));
    ADecoder.FinishInput();
    return Out;
}

// Expects output by return value, so event delivery must be off. Each non-empty result starts with
// "0;", which is cut off. It ends the input as well, so the result includes the trailer.
std::string EncodeWith(TIdUUEncoder& AEncoder, const std::string& AData, size_t APiece) {
    std::string Out;
    auto Take = [&Out](const std::string& AItem) {
        if (!AItem.empty()) Out += AItem.substr(2);
    };
    for (size_t I = 0; I < AData.size(); I += APiece) Take(AEncoder.CodeText(AData.substr(I, APiece)));
    Take(AEncoder.FinishInput());
    return Out;
}

// The bytes depend on the count and seed alone, and for one seed a shorter result is the beginning
// of a longer one. Wrapping of the unsigned arithmetic is intended.
std::string Bytes(size_t ACount, unsigned ASeed) {
    std::string S(ACount, '\0');
    unsigned X = ASeed * 2654435761u + 7;
    for (char& C : S) {
        X = X * 1103515245u + 12345u;
        C = static_cast<char>(X >> 16);
    }
    return S;
}

// Ties an encoder to the decoder that reads its alphabet, because a typed test receives a single
// type per run.
template <class TEnc, class TDec>
struct TFamily {
    using Encoder = TEnc;
    using Decoder = TDec;
};

}  // namespace

// ---- the encoded form -------------------------------------------------------

TEST(UUEncode, WritesHeaderDataLinesZeroLineAndEnd) {
    TIdUUEncoder Encoder(nullptr);
    Encoder.SetCodedFileName("x");
    // The first character of a data line is its byte count plus 32: 11 gives 43, which is "+".
    // Eleven bytes need four groups of three, the last filled with a zero byte, hence 16
    // characters. A value of 0 is written as "`" and not as a blank, so the line that states zero
    // bytes is a lone "`".
    EXPECT_EQ(EncodeWith(Encoder, "hello world", 1000),
              "begin 644 x\r\n"
              "+:&5L;&\\@=V]R;&0`\r\n"
              "`\r\n"
              "end\r\n");
}

TEST(XXEncode, UsesTheXXAlphabet) {
    TIdXXEncoder Encoder(nullptr);
    Encoder.SetCodedFileName("x");
    Encoder.SetFileMode(600);
    // The 6-bit values are those of the UU line, just looked up in another table: the count 11 is
    // "9" and 0 is "+", so the zero line is "+" here.
    EXPECT_EQ(EncodeWith(Encoder, "hello world", 1000),
              "begin 600 x\r\n"
              "9O4JgP4wURqxmP4E+\r\n"
              "+\r\n"
              "end\r\n");
}

TEST(UUEncode, EmptyInputGivesHeaderAndTrailerOnly) {
    TIdUUEncoder Encoder(nullptr);
    Encoder.SetCodedFileName("empty");
    // With no data the loop in EncodeWith never runs, so FinishInput alone has to write the header
    // as well as the trailer.
    EXPECT_EQ(EncodeWith(Encoder, "", 1), "begin 644 empty\r\n`\r\nend\r\n");
}

TEST(UUEncode, FullLinesCarrySixtyBytesAndLeftoverBytesMoveOn) {
    TIdUUEncoder Encoder(nullptr);
    // Without line ends the sizes below count coded characters alone. Delivery by event keeps the
    // lines apart, where return values would join them.
    Encoder.SetAppendLineEnd(false);
    Encoder.SetDeliverByEvent(true);
    std::vector<std::string> Lines;
    Encoder.OnCodedOutput = [&Lines](TIdCoder*, const std::string& ALine) { Lines.push_back(ALine); };
    // The buffer takes 61 bytes but a line codes 60, a multiple of 3, so that no group is padded
    // in mid-data. The byte left over opens the next line, and 130 bytes split into 60, 60 and 10.
    Encoder.CodeText(Bytes(130, 1));
    Encoder.FinishInput();
    // header, 60 + 60 bytes, the last 10, zero line, end
    ASSERT_EQ(Lines.size(), 6u);
    // One count character, then 60 / 3 * 4 = 80 characters. The ten bytes further down need four
    // groups, so 16.
    EXPECT_EQ(Lines[1].size(), 1u + 80);
    EXPECT_EQ(Lines[1][0], static_cast<char>(32 + 60));
    EXPECT_EQ(Lines[2][0], static_cast<char>(32 + 60));
    EXPECT_EQ(Lines[3][0], static_cast<char>(32 + 10));
    EXPECT_EQ(Lines[3].size(), 1u + 16);
    EXPECT_EQ(Lines[4], "`");
    EXPECT_EQ(Lines[5], "end");
}

TEST(UUEncode, ALargerBufferStillWritesLinesOfAtMostSixtyThreeBytes) {
    TIdUUEncoder Encoder(nullptr);
    // The count is a single 6-bit value and cannot state more than 63 bytes, so a buffer of 200
    // has to be spread over several lines. Decoding the text again shows that counts and data
    // still agree.
    Encoder.ResizeBuffer(200);
    const std::string Data = Bytes(500, 2);
    const std::string Text = EncodeWith(Encoder, Data, 500);
    TIdUUDecoder Decoder(nullptr);
    EXPECT_EQ(DecodeByEvents(Decoder, Text, 4096).Data, Data);
    EXPECT_FALSE(Decoder.HadError());
}

TEST(UUEncode, SendAlphabetWritesTheTableFirst) {
    TIdXXEncoder Encoder(nullptr);
    Encoder.SetSendAlphabet(true);
    Encoder.SetCodedFileName("t");
    const std::string Text = EncodeWith(Encoder, "Cat", 10);
    // The 64 characters go out as two lines of 32 ahead of the header. In "1Eq3o" the "1" has
    // index 3, the byte count, and "Cat" splits into 16, 54, 5 and 52, which are "E", "q", "3" and
    // "o".
    EXPECT_EQ(Text,
              "TABLE\r\n"
              "+-0123456789ABCDEFGHIJKLMNOPQRST\r\n"
              "UVWXYZabcdefghijklmnopqrstuvwxyz\r\n"
              "begin 644 t\r\n"
              "1Eq3o\r\n"
              "+\r\n"
              "end\r\n");
}

// ---- round trips ------------------------------------------------------------

template <class T>
class UUFamilyRoundTrip : public ::testing::Test {};
using TFamilies = ::testing::Types<TFamily<TIdUUEncoder, TIdUUDecoder>, TFamily<TIdXXEncoder, TIdXXDecoder>>;
// Runs each typed test below once for UU and once for XX.
TYPED_TEST_SUITE(UUFamilyRoundTrip, TFamilies);

TYPED_TEST(UUFamilyRoundTrip, SizesAndPieceLengths) {
    // The sizes sit around the 60 bytes of a line, the 61 of the encoder buffer, the 63 a count
    // can state and the 4096 of the decoder's data buffer.
    for (size_t N :
         {0u, 1u, 2u, 3u, 44u, 45u, 59u, 60u, 61u, 62u, 63u, 64u, 121u, 4095u, 4096u, 4097u, 10000u}) {
        for (size_t Piece : {1u, 7u, 4096u, 100000u}) {
            // Feeding single bytes is kept to the small sizes to save time.
            if (Piece == 1 && N > 200) continue;
            SCOPED_TRACE("size " + std::to_string(N) + " piece " + std::to_string(Piece));
            const std::string Data = Bytes(N, static_cast<unsigned>(N));
            typename TypeParam::Encoder Encoder(nullptr);
            // The blank in the name checks that the reader takes everything up to the line end,
            // not just the first word.
            Encoder.SetCodedFileName("file name.bin");
            const std::string Text = EncodeWith(Encoder, Data, Piece);

            typename TypeParam::Decoder Decoder(nullptr);
            const TDecoded Out = DecodeByEvents(Decoder, Text, Piece);
            EXPECT_EQ(Out.Data, Data);
            EXPECT_FALSE(Decoder.HadError()) << Decoder.ErrorList().Text();
            EXPECT_EQ(Decoder.CodedFileName(), "file name.bin");
            EXPECT_EQ(Decoder.FileMode(), 644);
            EXPECT_TRUE(Decoder.DataEnded());
            const TNotices Header = {{42, ""}, {47, "644"}, {5, "file name.bin"}};
            // Three header notices and two trailer notices are the least there can be. Stopping
            // here keeps the iterator and index arithmetic below within the vector.
            ASSERT_GE(Out.Notices.size(), 5u);
            EXPECT_EQ(TNotices(Out.Notices.begin(), Out.Notices.begin() + 3), Header);
            EXPECT_EQ(Out.Notices[Out.Notices.size() - 2].first, 44);
            EXPECT_EQ(Out.Notices.back().first, 45);
        }
    }
}

TEST(UUDecode, DecodedDataIsStillQueuedAfterTheEndLine) {
    TIdUUEncoder Encoder(nullptr);
    Encoder.SetCodedFileName("q");
    const std::string Data = Bytes(300, 5);
    const std::string Text = EncodeWith(Encoder, Data, 1000);

    TIdUUDecoder Decoder(nullptr);
    std::string Got;
    std::vector<std::string> Notices;
    // CodeText and FinishInput hand out just the first item, so the rest must be fetched with
    // TakeNextOutput until it returns an empty text. The item is taken by value because the loop
    // overwrites it.
    auto Drain = [&](std::string AItem) {
        while (!AItem.empty()) {
            if (AItem.rfind("0;", 0) == 0) {
                Got += AItem.substr(2);
            } else {
                Notices.push_back(AItem);
            }
            AItem = Decoder.TakeNextOutput();
        }
    };
    Drain(Decoder.CodeText(Text));
    Drain(Decoder.FinishInput());
    EXPECT_EQ(Got, Data);
    // Without events a notice is queued as its number, ";" and its text. The header notices come
    // first and those of the trailer last.
    EXPECT_EQ(Notices, (std::vector<std::string>{"42;", "47;644", "5;q", "44;", "45;"}));
}

TEST(UUDecode, LowerCaseTrailerAndLfOnlyLinesAreRead) {
    // The usual form written by other tools: LF line ends, spaces in the name.
    const std::string Text =
        "begin 600 my file.txt\n"
        "+:&5L;&\\@=V]R;&0`\n"
        "`\n"
        "end\n";
    TIdUUDecoder Decoder(nullptr);
    // Pieces of three bytes split even the word "begin" over two calls.
    const TDecoded Out = DecodeByEvents(Decoder, Text, 3);
    EXPECT_EQ(Out.Data, "hello world");
    EXPECT_EQ(Decoder.CodedFileName(), "my file.txt");
    EXPECT_EQ(Decoder.FileMode(), 600);
    EXPECT_TRUE(Out.HasNotice(45));
    EXPECT_FALSE(Decoder.HadError());
}

TEST(UUDecode, TextBeforeTheHeaderAndAfterTheEndIsIgnored) {
    // "Boat" and "Tent" start like BEGIN and TABLE, so the reader must give up a partial match and
    // go on searching. The lower-case letters after END are no UU characters and would raise if
    // they were still decoded.
    const std::string Text =
        "Some mail text about a Boat and a Tent.\r\n"
        "BEGIN 644 a\r\n"
        "#0V%T\r\n"
        "`\r\n"
        "END\r\n"
        "-- \r\nsignature with ! characters\r\n";
    for (size_t Piece : {1u, 5u, 1000u}) {
        SCOPED_TRACE(Piece);
        TIdUUDecoder Decoder(nullptr);
        const TDecoded Out = DecodeByEvents(Decoder, Text, Piece);
        EXPECT_EQ(Out.Data, "Cat");
        EXPECT_EQ(Decoder.CodedFileName(), "a");
        EXPECT_TRUE(Out.HasNotice(45));
    }
}

TEST(UUDecode, FileModeProblemsAreListedAndTheNameIsStillRead) {
    struct Case {
        const char* Header;
        const char* Error;
    };
    const std::vector<Case> Cases = {
        {"BEGIN 6x4 name\r\n", "Privilege chars not numeric"},
        {"begin 64 name\r\n", "Not enough chars for three-digit Privilege"},
        {"begin 6444 name\r\n", "Too many chars for three-digit Privilege"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Header);
        TIdUUDecoder Decoder(nullptr);
        const TDecoded Out = DecodeByEvents(Decoder, std::string(C.Header) + "#0V%T\r\n`\r\nend\r\n", 1000);
        ASSERT_EQ(Decoder.ErrorList().Count(), 1);
        EXPECT_EQ(Decoder.ErrorList()[0], C.Error);
        EXPECT_TRUE(Decoder.HadError());
        // A bad mode is announced by notice 48 in place of 47, and reading goes on to the name and
        // the data.
        EXPECT_TRUE(Out.HasNotice(48));
        EXPECT_FALSE(Out.HasNotice(47));
        EXPECT_EQ(Decoder.CodedFileName(), "name");
        // A rejected mode leaves FileMode at 644. Headers with "6x4" and "64" could not have
        // supplied that value.
        EXPECT_EQ(Decoder.FileMode(), 644);
        EXPECT_EQ(Out.Data, "Cat");
    }
}

TEST(UUDecode, AnEndlessFileModeFieldIsCountedNotStored) {
    TIdUUDecoder Decoder(nullptr);
    // The digits run through more than 24 pieces of 4096 bytes, yet they must give one single
    // error and leave the reader able to find the name and the data.
    const TDecoded Out = DecodeByEvents(Decoder, "begin " + std::string(100000, '7') + " n\n#0V%T\n`\nend\n",
                                        4096);
    ASSERT_EQ(Decoder.ErrorList().Count(), 1);
    EXPECT_EQ(Decoder.ErrorList()[0], "Too many chars for three-digit Privilege");
    EXPECT_EQ(Out.Data, "Cat");
}

TEST(UUDecode, ATableReplacesTheAlphabet) {
    // XX data read by a UU decoder that learns the XX alphabet from the table.
    TIdXXEncoder Encoder(nullptr);
    Encoder.SetSendAlphabet(true);
    Encoder.SetCodedFileName("t");
    const std::string Data = Bytes(1000, 11);
    const std::string Text = EncodeWith(Encoder, Data, 1000);
    for (size_t Piece : {1u, 13u, 5000u}) {
        SCOPED_TRACE(Piece);
        TIdUUDecoder Decoder(nullptr);
        const TDecoded Out = DecodeByEvents(Decoder, Text, Piece);
        EXPECT_EQ(Out.Data, Data);
        EXPECT_EQ(Out.Notices.front(), (std::pair<int32_t, std::string>{41, ""}));
        // The alphabet from the table replaces the decoder's own and stays in place after the end
        // of the data.
        EXPECT_EQ(Decoder.Alphabet(), XXAlphabet);
        EXPECT_FALSE(Decoder.HadError());
    }
}

TEST(UUDecode, ATableWithoutBeginIsAnError) {
    const std::string Text =
        "TABLE\n"
        "+-0123456789ABCDEFGHIJKLMNOPQRST\n"
        "UVWXYZabcdefghijklmnopqrstuvwxyz\n"
        "nothing here\n";
    TIdUUDecoder Decoder(nullptr);
    const TDecoded Out = DecodeByEvents(Decoder, Text, 1000);
    EXPECT_TRUE(Out.HasNotice(43));
    EXPECT_TRUE(Decoder.HadError());
    // More errors may follow, so just the first one is pinned down. The check also keeps index 0
    // valid.
    ASSERT_GE(Decoder.ErrorList().Count(), 1);
    EXPECT_EQ(Decoder.ErrorList()[0], "No BEGIN statement followed a TABLE");
    EXPECT_EQ(Out.Data, "");
}

TEST(UUDecode, DataWithoutTheZeroLineIsReported) {
    TIdUUDecoder Decoder(nullptr);
    const TDecoded Out = DecodeByEvents(Decoder, "begin 644 cut\r\n#0V%T\r\n", 1000);
    // The missing trailer is noticed when the input ends, and the data line read before it is
    // still delivered.
    EXPECT_EQ(Out.Data, "Cat");
    EXPECT_FALSE(Decoder.DataEnded());
    EXPECT_TRUE(Decoder.HadError());
    ASSERT_EQ(Decoder.ErrorList().Count(), 1);
    EXPECT_EQ(Decoder.ErrorList()[0], " Data ended without an END statment");
}

TEST(UUDecode, ACharacterOutsideTheAlphabetRaisesAndThatBufferEmitsNothing) {
    TIdUUDecoder Decoder(nullptr);
    Decoder.SetDeliverByEvent(true);
    std::string Data;
    Decoder.OnCodedOutput = [&Data](TIdCoder*, const std::string& A) { Data += A; };
    // The text is too short to fill the data buffer, so nothing is decoded or raised until
    // FinishInput. The first data line is valid, yet its "Cat" is held back together with the bad
    // line.
    Decoder.CodeText("begin 644 bad\r\n#0V%T\r\n#0v%T\r\n`\r\nend\r\n");  // "v" is no UU character
    EXPECT_THROW(Decoder.FinishInput(), EIdTableNotFound);
    EXPECT_EQ(Data, "");
}

TEST(UUDecode, ShortLastGroupsGiveTheirBytes) {
    // A last group of 2 or 3 characters, as some writers leave it.
    TIdUUDecoder Decoder(nullptr);
    // The quote character states 2 bytes, and "0V$" is 16, 54, 4, or 010000 110110 000100: "Ca"
    // and two spare bits. "!" states 1 byte, and "0P" is 16, 48, or 010000 110000: "C" and four
    // spare bits.
    const TDecoded Out = DecodeByEvents(Decoder, "begin 644 s\n\"0V$\n!0P\n`\nend\n", 1000);
    EXPECT_EQ(Out.Data, "CaC");
}
