/*
 * Turns bytes into printable text and back in base64, UU and XX form, three bytes to four
 * characters of six bits apiece. TId3To4Coder does the group arithmetic, while the encoders and
 * decoders built on it decide where lines, headers and padding fall. CodeFullBuffer codes what is
 * complete and puts the rest back with SetBufferedText; CodeRemainder finishes the last group or
 * line at the end of the input. Results leave through OutputString and OutputNotification. The UU
 * decoder first steps through its header states, changing buffer size as it goes, and then decodes
 * data lines; the XX classes differ from UU in their alphabet.
 */
#include "util/IdCoder3To4.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

// A character's position is its 6-bit value, so the order in these tables must not change. In
// UUAlphabet "M" stands at 45, which makes it the length character of a 45-byte line.
const char* const Base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* const UUAlphabet = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
const char* const XXAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

namespace {

const char* const TableNotFoundText = "Coding table entry not found.";

// Most bytes one UU or XX data line can announce with its length character.
const size_t MaxLineBytes = 63;

size_t FindNoCase(const std::string& AText, const std::string& AWhat) {
    if (AWhat.size() > AText.size()) return std::string::npos;
    for (size_t I = 0; I + AWhat.size() <= AText.size(); ++I) {
        if (EqualsIgnoreCase(AText.substr(I, AWhat.size()), AWhat)) return I;
    }
    return std::string::npos;
}

std::string TrimLeadingBlanks(const std::string& AText) {
    size_t I = 0;
    while (I < AText.size() && (AText[I] == ' ' || AText[I] == '\t')) ++I;
    return AText.substr(I);
}

// Lets a table half start cleanly when its buffer begins with the line end of the line before.
std::string TrimLeadingLineEnds(const std::string& AText) {
    size_t I = 0;
    while (I < AText.size() && (AText[I] == '\r' || AText[I] == '\n')) ++I;
    return AText.substr(I);
}

}  // namespace

std::string CutLine(std::string& AText) {
    const size_t End = AText.find_first_of("\r\n");
    // A moved-from string has no specified content, hence the explicit clear.
    if (End == std::string::npos) {
        std::string Line = std::move(AText);
        AText.clear();
        return Line;
    }
    std::string Line = AText.substr(0, End);
    // A CR that is the last character counts as a whole line end. If its LF arrives with the next
    // buffer, that LF then reads as an empty line, which the callers skip.
    const bool CrLf = AText[End] == '\r' && End + 1 < AText.size() && AText[End + 1] == '\n';
    AText.erase(0, End + (CrLf ? 2 : 1));
    return Line;
}

// ---- TId3To4Coder -----------------------------------------------------------

TId3To4Coder::TId3To4Coder(TComponent* AOwner) : TIdASCIICoder(AOwner) { SetAlphabetSize(64); }

TId3To4Coder::~TId3To4Coder() = default;

// The bytes 77, 97, 110 split into the values 19, 22, 5, 46, which base64 writes as "TWFu".
std::string TId3To4Coder::EncodeGroup(uint8_t AB1, uint8_t AB2, uint8_t AB3) const {
    const std::string& A = Alphabet();
    auto Char = [&A](unsigned AIndex) {
        // An alphabet shorter than 64 characters raises here instead of being read past its end.
        if (AIndex >= A.size()) throw EIdTableNotFound(TableNotFoundText);
        return A[AIndex];
    };
    std::string Group(4, '\0');
    Group[0] = Char(AB1 >> 2);
    Group[1] = Char(((AB1 << 4) | (AB2 >> 4)) & 63);
    Group[2] = Char(((AB2 << 2) | (AB3 >> 6)) & 63);
    Group[3] = Char(AB3 & 63);
    return Group;
}

// The four lookups come before the first append, so AOut is unchanged when one of them raises.
void TId3To4Coder::DecodeGroup(char AC1, char AC2, char AC3, char AC4, std::string& AOut) const {
    const uint32_t V = (static_cast<uint32_t>(AlphabetIndex(AC1)) << 18) |
                       (static_cast<uint32_t>(AlphabetIndex(AC2)) << 12) |
                       (static_cast<uint32_t>(AlphabetIndex(AC3)) << 6) |
                       static_cast<uint32_t>(AlphabetIndex(AC4));
    AOut += static_cast<char>((V >> 16) & 255);
    AOut += static_cast<char>((V >> 8) & 255);
    AOut += static_cast<char>(V & 255);
}

// The caller must keep AFrom + ALength within AData. The 1 or 2 bytes beyond the last whole group
// are not coded; the returned count tells the caller where they start.
size_t TId3To4Coder::EncodeWholeGroups(const std::string& AData, size_t AFrom, size_t ALength,
                                       std::string& AOut) const {
    const size_t Whole = ALength - ALength % 3;
    AOut.reserve(AOut.size() + Whole / 3 * 4);
    for (size_t I = AFrom; I < AFrom + Whole; I += 3) {
        AOut += EncodeGroup(static_cast<uint8_t>(AData[I]), static_cast<uint8_t>(AData[I + 1]),
                            static_cast<uint8_t>(AData[I + 2]));
    }
    return Whole;
}

// Gives 4 characters whatever the number of bytes; the caller marks or cuts the padding. Base64
// overwrites it with "=", UU relies on the length character.
std::string TId3To4Coder::EncodePaddedGroup(const std::string& ABytes) const {
    const auto Byte = [&ABytes](size_t I) {
        return I < ABytes.size() ? static_cast<uint8_t>(ABytes[I]) : uint8_t{0};
    };
    return EncodeGroup(Byte(0), Byte(1), Byte(2));
}

// Two characters carry 12 bits, one byte and 4 spare bits; three carry 18, two bytes and 2 spare
// bits. For base64 "QR" the values are 16 and 17: the byte is 65, and the spare bits 0001 give a
// second byte 16 if AKeepLowBits is set.
void TId3To4Coder::DecodeShortGroup(const std::string& AChars, bool AKeepLowBits, std::string& AOut) const {
    // A single character has 6 bits, too few for a byte.
    if (AChars.size() < 2) throw EIdTableNotFound(TableNotFoundText);
    const uint32_t I1 = static_cast<uint32_t>(AlphabetIndex(AChars[0]));
    const uint32_t I2 = static_cast<uint32_t>(AlphabetIndex(AChars[1]));
    if (AChars.size() == 2) {
        AOut += static_cast<char>(((I1 << 2) | (I2 >> 4)) & 255);
        if (AKeepLowBits && (I2 & 15) != 0) AOut += static_cast<char>((I2 & 15) << 4);
        return;
    }
    const uint32_t I3 = static_cast<uint32_t>(AlphabetIndex(AChars[2]));
    AOut += static_cast<char>(((I1 << 2) | (I2 >> 4)) & 255);
    AOut += static_cast<char>(((I2 << 4) | (I3 >> 2)) & 255);
    if (AKeepLowBits && (I3 & 3) != 0) AOut += static_cast<char>((I3 & 3) << 6);
}

// ---- Base64 -----------------------------------------------------------------

TIdBase64Encoder::TIdBase64Encoder(TComponent* AOwner) : TId3To4Coder(AOwner) {
    LoadAlphabet(Base64Alphabet);
    ResizeBuffer(4096);
}

TIdBase64Encoder::~TIdBase64Encoder() = default;

void TIdBase64Encoder::CodeFullBuffer() {
    const std::string Buffer = BufferedText();
    std::string Out;
    // A buffer of 4096 bytes gives 1365 groups, 5460 characters, and leaves 1 byte.
    const size_t Coded = EncodeWholeGroups(Buffer, 0, Buffer.size(), Out);
    // The 1 or 2 bytes of an incomplete group lead the next buffer, so the
    // output is the encoding of the input as a whole.
    SetBufferedText(Buffer.substr(Coded));
    OutputString(Out);
}

void TIdBase64Encoder::CodeRemainder() {
    if (BufferedCount() == 0) return;
    const std::string Buffer = BufferedText();
    std::string Out;
    const size_t Coded = EncodeWholeGroups(Buffer, 0, Buffer.size(), Out);
    if (Coded < Buffer.size()) {
        const std::string Last = Buffer.substr(Coded);
        std::string Group = EncodePaddedGroup(Last);
        // One byte leaves positions 2 and 3 to overwrite, two bytes only position 3: the single
        // byte 77 becomes "TQ==".
        for (size_t I = Last.size() + 1; I < 4; ++I) Group[I] = '=';
        Out += Group;
    }
    SetBufferedText(std::string());
    OutputString(Out);
}

TIdBase64Decoder::TIdBase64Decoder(TComponent* AOwner) : TId3To4Coder(AOwner) {
    LoadAlphabet(Base64Alphabet);
    ResizeBuffer(4096);
}

TIdBase64Decoder::~TIdBase64Decoder() = default;

namespace {

// Decodes the whole groups of ACarry + AChars onto AOut and leaves the
// incomplete group (0 to 3 characters) in ACarry, so that line breaks may
// fall anywhere. A group ending in "=" padding is a last group: it gives
// the bytes it holds, as the end of the input would.
void DecodeGroupsOfLine(const TId3To4Coder& ACoder, const std::string& AChars, std::string& AOut,
                        std::string& ACarry,
                        void (TId3To4Coder::*AShortGroup)(const std::string&, bool, std::string&) const) {
    // With "TW" carried over and "FuQQ" as the new line, "TWFu" is decoded and "QQ" becomes the
    // new carry.
    const std::string Text = ACarry + AChars;
    size_t I = 0;
    for (; I + 4 <= Text.size(); I += 4) {
        std::string Group = Text.substr(I, 4);
        if (Group.find('=') == std::string::npos) {
            ACoder.DecodeGroup(Group[0], Group[1], Group[2], Group[3], AOut);
            continue;
        }
        while (!Group.empty() && Group.back() == '=') Group.pop_back();
        // A group of nothing but "=" holds no bytes.
        if (Group.empty()) continue;
        // An "=" before the end of the group is no padding; a lone character
        // lacks its second one. Both are outside the alphabet.
        (ACoder.*AShortGroup)(Group, true, AOut);
    }
    ACarry = Text.substr(I);
}

}  // namespace

void TIdBase64Decoder::CodeFullBuffer() {
    std::string Text = BufferedText();
    std::string Out;
    std::string Carry;
    // The first line is always decoded, so a buffer without a line end makes progress too. Further
    // lines are cut while a CR remains; the text after the last one is not decoded yet. "QUJDR",
    // CR LF, "EVG" decodes "QUJD", carries "R" and leaves "REVG" in the buffer.
    do {
        std::string Line = CutLine(Text);
        // A CR LF split over two buffers shows up as one empty line.
        if (Line.empty() && !Text.empty()) Line = CutLine(Text);
        // DecodeShortGroup is protected, so the free function cannot name it. The pointer is
        // formed here, and through TIdBase64Decoder, because that is where access is granted.
        DecodeGroupsOfLine(*this, Line, Out, Carry, &TIdBase64Decoder::DecodeShortGroup);
    } while (Text.find('\r') != std::string::npos);
    // Nothing is kept or handed out unless the whole buffer decoded.
    SetBufferedText(Carry + Text);
    if (!Out.empty()) OutputString(Out);
}

void TIdBase64Decoder::CodeRemainder() {
    // Set before the early return, so an empty buffer marks the end of the input as well.
    SetFinishing(true);
    if (BufferedCount() == 0) return;
    std::string Text;
    for (const char C : BufferedText()) {
        if (C != '\r' && C != '\n') Text += C;
    }
    std::string Out;
    size_t I = 0;
    while (Text.size() - I > 4) {
        DecodeGroup(Text[I], Text[I + 1], Text[I + 2], Text[I + 3], Out);
        I += 4;
    }
    std::string Last = Text.substr(I);
    while (!Last.empty() && Last.back() == '=') Last.pop_back();
    switch (Last.size()) {
        case 4: DecodeGroup(Last[0], Last[1], Last[2], Last[3], Out); break;
        case 3:
        case 2: DecodeShortGroup(Last, true, Out); break;
        case 1: throw EIdTableNotFound(TableNotFoundText);  // the second character is missing
        default: break;
    }
    // Reached only when everything decoded; an exception above leaves the buffer as it was.
    SetBufferedText(std::string());
    OutputString(Out);
}

// ---- UU and XX encoding -----------------------------------------------------

TIdUUEncoder::TIdUUEncoder(TComponent* AOwner) : TId3To4Coder(AOwner) {
    LoadAlphabet(UUAlphabet);
    SetAppendLineEnd(true);
    // With 61 bytes buffered, CodeFullBuffer sends a line of 60 and keeps 1 for the next.
    ResizeBuffer(61);
}

TIdUUEncoder::~TIdUUEncoder() = default;

// An override has to clear FHeaderPending itself, or the header goes out again with the next
// buffer.
void TIdUUEncoder::EmitHeader() {
    if (FSendAlphabet) {
        // The table goes out as two lines of half the alphabet, the form that decoder states 1 and
        // 2 read back.
        const size_t Half = static_cast<size_t>(AlphabetSize() / 2);
        OutputString("TABLE");
        OutputString(Alphabet().substr(0, Half));
        OutputString(Alphabet().substr(Half, Half));
    }
    // Lower case: decoders of this format look for exactly "begin " and "end".
    OutputString("begin " + IntToStr(FFileMode) + " " + CodedFileName());
    FHeaderPending = false;
}

// ACount must be a multiple of 3 unless APadLast is set, since otherwise the length character
// would announce bytes that the line lacks. Lines split at 63 bytes, 21 whole groups, so only the
// last line can end in a partial one.
void TIdUUEncoder::EmitDataLines(size_t ACount, bool APadLast) {
    const std::string Buffer = BufferedText();
    const std::string& A = Alphabet();
    size_t From = 0;
    while (From < ACount) {
        const size_t N = std::min(MaxLineBytes, ACount - From);
        // The length is itself written as an alphabet character, so the alphabet must reach index
        // N.
        if (N >= A.size()) throw EIdTableNotFound(TableNotFoundText);
        std::string Line(1, A[N]);
        const size_t Coded = EncodeWholeGroups(Buffer, From, N, Line);
        // The length character holds the true count N, which lets the decoder drop the zero bytes
        // added here.
        if (Coded < N && APadLast) Line += EncodePaddedGroup(Buffer.substr(From + Coded, N - Coded));
        OutputString(Line);
        From += N;
    }
    SetBufferedText(Buffer.substr(ACount));
}

void TIdUUEncoder::CodeFullBuffer() {
    if (FHeaderPending) EmitHeader();
    // Only whole groups go out; the rest leads the next line.
    const size_t Count = static_cast<size_t>(BufferedCount());
    EmitDataLines(Count - Count % 3, false);
}

void TIdUUEncoder::CodeRemainder() {
    // An input too short to fill a buffer, or empty, still gets its header.
    if (FHeaderPending) EmitHeader();
    if (BufferedCount() > 0) EmitDataLines(static_cast<size_t>(BufferedCount()), true);
    // The character of value 0 announces a line of no bytes, which ends the data.
    OutputString(std::string(1, Alphabet().empty() ? '`' : Alphabet()[0]));
    OutputString("end");
}

// The base constructor has loaded the UU alphabet by now; this load replaces it.
TIdXXEncoder::TIdXXEncoder(TComponent* AOwner) : TIdUUEncoder(AOwner) { LoadAlphabet(XXAlphabet); }

TIdXXEncoder::~TIdXXEncoder() = default;

// ---- UU and XX decoding -----------------------------------------------------

TIdUUDecoder::TIdUUDecoder(TComponent* AOwner)
    : TId3To4Coder(AOwner), FErrorList(std::make_unique<TStringList>()) {
    LoadAlphabet(UUAlphabet);
    // Eight characters hold "begin " even behind a leftover CR LF.
    ResizeBuffer(8);
}

TIdUUDecoder::~TIdUUDecoder() = default;

// Problems accumulate; ResetCoder clears neither the flag nor the list.
void TIdUUDecoder::AddError(const std::string& AText) {
    FHadError = true;
    FErrorList->Add(AText);
}

// Data lines are accepted again afterwards. A header already read is not expected a second time.
void TIdUUDecoder::ResetCoder() {
    TId3To4Coder::ResetCoder();
    FDataEnded = false;
    FEndLinePending = false;
}

void TIdUUDecoder::CodeFullBuffer() {
    if (FHeaderPending) {
        ParseHeader();
    } else {
        DecodeDataLines(false);
    }
}

void TIdUUDecoder::CodeRemainder() {
    // Each round either changes the header state or consumes the buffer; a
    // file-mode field or name line cut short by the end is still read.
    while (FHeaderPending && (BufferedCount() > 0 || FHeaderState >= 5)) ParseHeader();
    // If no header was found, the input yields no data.
    if (!FHeaderPending) DecodeDataLines(true);
}

// ARest is the text behind "begin ". State and buffer size are set before FeedInput, so that the
// text is buffered under the new state; the other header steps keep the same order.
void TIdUUDecoder::StartModeField(const std::string& ARest) {
    FHeaderState = 5;
    OutputNotification(42, std::string());
    FModeText.clear();
    FModeLength = 0;
    ResizeBuffer(3);
    FeedInput(TrimLeadingBlanks(ARest));
}

// Accepts exactly three digits. A bad field is reported and leaves FFileMode as it was, and the
// state moves on either way, so the name and data are still read.
void TIdUUDecoder::FinishModeField() {
    bool AllDigits = FModeLength == 3;
    for (const char C : FModeText) AllDigits = AllDigits && IsDigitChar(C);
    if (AllDigits) {
        FFileMode = StrToInt(FModeText);
        OutputNotification(47, IntToStr(FFileMode));
    } else {
        OutputNotification(48, std::string());
        if (FModeLength == 3) {
            AddError("Privilege chars not numeric");
        } else if (FModeLength > 3) {
            AddError("Too many chars for three-digit Privilege");
        } else {
            AddError("Not enough chars for three-digit Privilege");
        }
    }
    FHeaderState = 6;
}

// Handles one state per call: 0 looks for a table or "begin ", 1 and 2 read the halves of the
// table, 3 requires "begin ", 5 collects the file mode and 6 takes the name.
void TIdUUDecoder::ParseHeader() {
    const std::string Text = BufferedText();
    const size_t Half = static_cast<size_t>(AlphabetSize() / 2);
    switch (FHeaderState) {
        case 0: {
            const size_t Table = FindNoCase(Text, "TABLE");
            if (Table != std::string::npos) {
                FHeaderState = 1;
                OutputNotification(41, std::string());
                std::string Rest = Text.substr(Table + 5);
                if (!Rest.empty() && (Rest[0] == '\r' || Rest[0] == '\n')) CutLine(Rest);
                // Room for half the alphabet and a CR LF: 34 characters for an alphabet of 64.
                ResizeBuffer(static_cast<int32_t>(Half + 2));
                FeedInput(Rest);
                return;
            }
            const size_t Begin = FindNoCase(Text, "BEGIN ");
            if (Begin != std::string::npos) {
                StartModeField(Text.substr(Begin + 6));
                return;
            }
            // Emptying the buffer at the end of the input lets the loop in CodeRemainder stop.
            if (Finishing()) {
                SetBufferedText(std::string());
                return;
            }
            // Keep a possible start of "table" or "begin" that the buffer cut
            // off; a match from the first two characters on would have fitted.
            const size_t Keep = Text.find_first_of("TtBb", 2);
            SetBufferedText(Keep == std::string::npos ? std::string() : Text.substr(Keep));
            return;
        }
        case 1:
        case 2: {
            // A line end the previous buffer did not reach comes first here.
            const std::string Chars = TrimLeadingLineEnds(Text);
            // A half table is never applied in part: it waits for more input, or is dropped at the
            // end.
            if (Chars.size() < Half) {
                SetBufferedText(Finishing() ? std::string() : Chars);
                return;
            }
            // State 1 replaces the values from 0 on, state 2 those from Half on.
            ReplaceAlphabetPart(FHeaderState == 1 ? 0 : Half, Chars.substr(0, Half));
            std::string Rest = Chars.substr(Half);
            // The rest of the table line is skipped; what follows it is kept.
            if (Rest.find_first_of("\r\n") != std::string::npos) {
                CutLine(Rest);
            } else {
                Rest.clear();
            }
            if (FHeaderState == 1) {
                FHeaderState = 2;
                ResizeBuffer(static_cast<int32_t>(Half + 2));
            } else {
                FHeaderState = 3;
                ResizeBuffer(8);
            }
            FeedInput(Rest);
            return;
        }
        case 3: {
            const size_t Begin = FindNoCase(Text, "BEGIN ");
            if (Begin != std::string::npos) {
                StartModeField(Text.substr(Begin + 6));
                return;
            }
            // The same text is searched again from state 0, so a later "begin " can still start
            // the data. The alphabet taken from the table stays in force.
            FHeaderState = 0;
            OutputNotification(43, std::string());
            AddError("No BEGIN statement followed a TABLE");
            ResizeBuffer(8);
            FeedInput(Text);
            return;
        }
        case 5: {
            size_t I = 0;
            // Blanks are skipped only before the first character of the field; later they end it.
            if (FModeLength == 0) {
                while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t')) ++I;
            }
            while (I < Text.size() && Text[I] != ' ' && Text[I] != '\t' && Text[I] != '\r' && Text[I] != '\n') {
                // A hostile header may send an endless field; its first
                // characters and its length are all that matter.
                if (FModeText.size() < 4) FModeText += Text[I];
                ++FModeLength;
                ++I;
            }
            // A field that reaches the end of the buffer may continue in the next. "644" fills the
            // buffer of 3, and only the blank after it shows that the field is complete.
            if (I == Text.size() && !Finishing()) {
                SetBufferedText(std::string());
                return;
            }
            FinishModeField();
            ResizeBuffer(255);
            FeedInput(Text.substr(I));
            return;
        }
        case 6:
        default: {
            std::string Rest = Text;
            // The rest of the line is the name, so blanks inside it or at its end belong to it.
            const std::string Line = CutLine(Rest);
            SetCodedFileName(TrimLeadingBlanks(Line));
            OutputNotification(5, CodedFileName());
            FHeaderPending = false;
            ResizeBuffer(FDataBufferSize);
            FeedInput(Rest);
            return;
        }
    }
}

// Works in two phases: decode lines into Items, then update the buffer and hand the items out. An
// exception from a bad character comes before the second phase, so the buffered text stays.
void TIdUUDecoder::DecodeDataLines(bool AFinal) {
    if (FDataEnded && !FEndLinePending) {
        // Whatever follows the end of the data is not data.
        SetBufferedText(std::string());
        return;
    }
    const std::string Text = BufferedText();
    // Output is collected first so that a buffer that fails to decode hands
    // out nothing.
    std::vector<std::pair<int32_t, std::string>> Items;
    std::string Data;
    // Joins the bytes of consecutive lines into one item, numbered 0. It runs before a notice is
    // added, so data and notices keep their order.
    auto FlushData = [&Items, &Data] {
        if (!Data.empty()) Items.emplace_back(0, std::move(Data));
        Data.clear();
    };
    bool Ended = false;
    size_t Pos = 0;
    while (Pos < Text.size()) {
        const size_t End = Text.find_first_of("\r\n", Pos);
        std::string Line;
        if (End == std::string::npos) {
            // An unfinished last line waits for more input, unless the input
            // is complete or the buffer holds nothing else.
            if (!AFinal && Pos > 0) break;
            Line = Text.substr(Pos);
            Pos = Text.size();
        } else {
            Line = Text.substr(Pos, End - Pos);
            const bool CrLf = Text[End] == '\r' && End + 1 < Text.size() && Text[End + 1] == '\n';
            Pos = End + (CrLf ? 2 : 1);
        }
        if (Line.empty()) continue;
        if (FEndLinePending) {
            FlushData();
            // Only the first three characters are compared, ignoring case. Another line in this
            // place ends the data too, but without notice 45.
            if (Line.size() >= 3 && EqualsIgnoreCase(Line.substr(0, 3), "END")) {
                Items.emplace_back(45, std::string());
            }
            FEndLinePending = false;
            Ended = true;
            break;
        }
        // The first character announces how many bytes the line holds, 0 to 63 with a 64-character
        // alphabet.
        const size_t N = static_cast<size_t>(AlphabetIndex(Line[0]));
        if (N == 0) {
            FlushData();
            Items.emplace_back(44, std::string());
            FDataEnded = true;
            FEndLinePending = true;
            continue;
        }
        std::string Bytes;
        size_t I = 1;
        // N bytes need N / 3 groups, rounded up: 4 bytes take 2 groups. Characters beyond them are
        // ignored, and a line that is too short gives the bytes it has.
        for (size_t Group = 0; Group < (N + 2) / 3; ++Group) {
            const size_t Avail = Line.size() - I;
            if (Avail >= 4) {
                DecodeGroup(Line[I], Line[I + 1], Line[I + 2], Line[I + 3], Bytes);
                I += 4;
            } else {
                // The spare bits are dropped here, unlike in base64, and a lone character is
                // ignored.
                if (Avail >= 2) DecodeShortGroup(Line.substr(I), false, Bytes);
                break;
            }
        }
        // Removes the padding of the last group: for N = 4 the two groups give 6 bytes, of which 4
        // stay.
        if (Bytes.size() > N) Bytes.resize(N);
        Data += Bytes;
    }
    FlushData();

    // The input stopped right after the zero-length line. The data is complete, so this counts as
    // an end without an error.
    if (AFinal && FEndLinePending) {
        FEndLinePending = false;
        Ended = true;
    }
    if (Ended) {
        ResetInput();
    } else {
        SetBufferedText(Text.substr(Pos));
    }
    // The buffer and the end flags are up to date before the first item goes out.
    for (auto& [Number, Item] : Items) {
        if (Number == 0) {
            OutputString(Item);
        } else {
            OutputNotification(Number, Item);
        }
    }
    // FDataEnded is set by the zero-length line, so its absence is what is reported, not that of
    // the "end" line.
    if (AFinal && !FDataEnded) AddError(" Data ended without an END statment");
}

// As in the encoder, this load replaces the UU alphabet of the base; a table in the header can
// still override it.
TIdXXDecoder::TIdXXDecoder(TComponent* AOwner) : TIdUUDecoder(AOwner) { LoadAlphabet(XXAlphabet); }

TIdXXDecoder::~TIdXXDecoder() = default;
