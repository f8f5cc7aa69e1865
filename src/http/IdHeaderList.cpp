/*
 * Looks up, reads and rewrites header fields held as plain lines of a string list. Each lookup
 * goes through the name parsing of HeaderNameAt again, so lines changed by the plain list
 * operations need no extra bookkeeping. Reading can join a header with the continuation lines
 * after it; writing, while wrapping is on, removes those lines, folds name and value as one text
 * and stores the pieces from the same index. Later indexes may therefore shift after a write.
 */
#include "http/IdHeaderList.h"

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

namespace {

// Without the cast, bytes from 128 up would be negative where char is signed and would be trimmed
// as blanks.
bool IsBlankOrControl(char C) { return static_cast<unsigned char>(C) <= 32; }

std::string TrimRightControls(std::string S) {
    while (!S.empty() && IsBlankOrControl(S.back())) S.pop_back();
    return S;
}

std::string TrimLeftControls(const std::string& S) {
    size_t I = 0;
    while (I < S.size() && IsBlankOrControl(S[I])) ++I;
    return S.substr(I);
}

// The code page's lead bytes never change while the program runs.
const TLeadByteSet& CodePageLeadBytes() {
    static const TLeadByteSet Bytes = LeadBytes();
    return Bytes;
}

}  // namespace

TIdHeaderList::TIdHeaderList() = default;
TIdHeaderList::~TIdHeaderList() = default;

bool TIdHeaderList::IsContinuationLine(const std::string& ALine) {
    return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t');
}

std::string TIdHeaderList::HeaderNameAt(int Index) const {
    std::string Line = Get(Index);
    if (!FNamesCaseSensitive) Line = UpperCaseAscii(std::move(Line));
    // The default ": " becomes ":", so "Host:x" is recognised as well as "Host: x"; both give
    // position 5 and a name of four bytes.
    const std::string NameSep = TrimRightControls(FHeaderSeparator);
    const int P = FirstPos(NameSep, Line);
    if (P == 0) return std::string();
    return Line.substr(0, static_cast<size_t>(P - 1));
}

std::string TIdHeaderList::HeaderValueAt(int Index) const {
    std::string Value;
    if (Index >= 0) {
        const std::string& Line = Get(Index);
        // The value begins after the one character that follows the name;
        // for a line without a separator that is everything but its first byte.
        const size_t Start = HeaderNameAt(Index).size() + 1;
        if (Start < Line.size()) Value = Line.substr(Start);
        if (FJoinContinuations) {
            for (int I = Index + 1; I < Count() && IsContinuationLine(Get(I)); ++I) {
                const std::string Piece = TrimLeftControls(Get(I));
                // A fold reads as one blank: "a" followed by " b" gives "a b", while an empty or
                // blank-ended value gets none added.
                if (Value.empty() || Value.back() == ' ' || Value.back() == '\t') {
                    Value += Piece;
                } else {
                    Value += ' ';
                    Value += Piece;
                }
            }
        }
    }
    return TrimLeftControls(Value);
}

int TIdHeaderList::FindHeader(const std::string& AName) const {
    for (int I = 0; I < Count(); ++I) {
        if (EqualsIgnoreCase(HeaderNameAt(I), AName)) return I;
    }
    return -1;
}

std::string TIdHeaderList::HeaderValue(const std::string& AName) const {
    return HeaderValueAt(FindHeader(AName));
}

void TIdHeaderList::SetHeaderValue(const std::string& AName, const std::string& AValue) {
    int Index = FindHeader(AName);
    if (!AValue.empty()) {
        if (Index < 0) Index = Add(std::string());
        if (FWrapLongLines) {
            RemoveContinuationLines(Index);
            ReplaceWithWrapped(AName + FHeaderSeparator + AValue, Index);
        } else {
            Put(Index, AName + FHeaderSeparator + AValue);
        }
    } else if (Index >= 0) {
        // Must come before Delete, while Index still points at the header; left behind, these
        // lines would read as part of the header above.
        if (FWrapLongLines) RemoveContinuationLines(Index);
        Delete(Index);
    }
}

void TIdHeaderList::CollectHeaderValues(const std::string& AName, TStringList* ADest) const {
    if (ADest == nullptr) return;
    for (int I = 0; I < Count(); ++I) {
        if (EqualsIgnoreCase(HeaderNameAt(I), AName)) ADest->Add(HeaderValueAt(I));
    }
}

void TIdHeaderList::RemoveContinuationLines(int Index) {
    while (Index + 1 < Count() && IsContinuationLine(Get(Index + 1))) Delete(Index + 1);
}

std::unique_ptr<TStringList> TIdHeaderList::WrapIntoLines(const std::string& AText) const {
    auto Lines = std::make_unique<TStringList>();
    // The break text ends in a blank, but the cut below is at CR LF alone, so the blank stays at
    // the start of the next piece and marks it as a continuation line. The right trim drops the
    // blank after which the line was broken.
    std::string Wrapped = WrapHeaderText(AText, "\r\n ", " \t", FWrapWidth);
    while (!Wrapped.empty()) Lines->Add(TrimRightControls(CutToken(Wrapped, "\r\n", true)));
    return Lines;
}

void TIdHeaderList::ReplaceWithWrapped(const std::string& AText, int Index) {
    const std::unique_ptr<TStringList> Pieces = WrapIntoLines(AText);
    if (Pieces->Count() == 0) {
        Put(Index, std::string());
        return;
    }
    // The last piece takes over the old line and the others go in before it, backwards: for A, B,
    // C the list holds C, then B C, then A B C.
    Put(Index, Pieces->Strings(Pieces->Count() - 1));
    for (int I = Pieces->Count() - 2; I >= 0; --I) Insert(Index, Pieces->Strings(I));
}

std::string TIdHeaderList::WrapHeaderText(const std::string& ALine, const std::string& ABreakStr,
                                          const std::string& ABreakChars, int32_t AMaxCol) {
    // Positions count from 1, as in the rest of the text helpers; At(P) is
    // the byte at position P.
    const int Len = static_cast<int>(ALine.size());
    const int BreakLen = static_cast<int>(ABreakStr.size());
    auto At = [&ALine](int P) { return ALine[static_cast<size_t>(P - 1)]; };
    auto IsBreakChar = [&ABreakChars](char C) { return ABreakChars.find(C) != std::string::npos; };
    auto Copy = [&ALine](int From, int Count) {
        if (Count <= 0) return std::string();
        return ALine.substr(static_cast<size_t>(From - 1), static_cast<size_t>(Count));
    };
    const TLeadByteSet& Lead = CodePageLeadBytes();

    int Col = 1;
    int Pos = 1;
    int LinePos = 1;
    int BreakPos = 0;
    char Quote = ' ';  // a blank stands for "outside quotes"
    bool ExistingBreak = false;
    std::string Result;

    while (Pos <= Len) {
        const char Cur = At(Pos);
        // The extra step passes over the second byte of the pair, so a value there that equals a
        // blank or a quote is not taken for one.
        if (Lead.test(static_cast<unsigned char>(Cur))) {
            ++Pos;
            ++Col;
        } else if (BreakLen > 0 && Cur == ABreakStr[0]) {
            if (Quote == ' ') {
                ExistingBreak = EqualsIgnoreCase(Copy(Pos, BreakLen), ABreakStr);
                if (ExistingBreak) {
                    Pos += BreakLen - 1;
                    BreakPos = Pos;
                }
            }
        } else if (IsBreakChar(Cur)) {
            if (Quote == ' ') BreakPos = Pos;
        } else if (Cur == '"') {
            if (Quote == '"') {
                Quote = ' ';
            } else if (Quote == ' ') {
                Quote = '"';
            }
        }
        ++Pos;
        ++Col;
        if (Quote != ' ') continue;
        // BreakPos must lie beyond LinePos, so a break already used is not taken again and a blank
        // that starts the line is no place to break.
        if (!(ExistingBreak || (Col > AMaxCol && BreakPos > LinePos))) continue;

        // With "aaa bbbb" and a limit of 6, the sixth byte brings Col to 7 while BreakPos is 4:
        // "aaa " is written and Col restarts at 7 - 4 = 3, since two bytes of the next line are
        // already scanned.
        Col = Pos - BreakPos;
        Result += Copy(LinePos, BreakPos - LinePos + 1);
        if (Cur != '"') {
            while (Pos <= Len && (IsBreakChar(At(Pos)) || At(Pos) == '\r' || At(Pos) == '\n')) {
                ++Pos;
            }
        }
        // A break found in the text was copied with the piece above, so adding another would
        // double it.
        if (!ExistingBreak && Pos < Len) Result += ABreakStr;
        LinePos = BreakPos + 1;
        ExistingBreak = false;
    }
    Result += Copy(LinePos, Len - LinePos + 1);
    return Result;
}
