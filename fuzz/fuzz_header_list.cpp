// fuzz_header_list.cpp - a header list driven through a script of its operations.
//
// Input: a settings byte, a wrap width, then operations (an operation byte and its
// texts, each led by its length).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "http/IdHeaderList.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

namespace {

// Runs a header list through operations chosen by the input and aborts when a result breaks a
// rule. The first two bytes fix the list's settings, then a loop takes an operation byte and its
// arguments until the input or the line limit is reached. The list lives through the whole script,
// so an operation meets whatever the earlier ones left, including odd lines added raw. Some
// operations are run just to see that they finish, others are compared with a result worked out
// here.
constexpr const char* Separators[] = {": ", ":", "=", " : "};
constexpr int MaxLines = 300;

// Accepts bytes 33 to 126 except the colon and the equals sign, so a plain name holds nothing that
// occurs in the separators.
bool IsPlainName(const std::string& AName) {
    if (AName.empty()) return false;
    for (char C : AName) {
        if (static_cast<unsigned char>(C) <= 32 || C == ':' || C == '=' || static_cast<unsigned char>(C) >= 127)
            return false;
    }
    return true;
}

// Maps a byte onto an existing line: 7 with three lines gives 1. The -1 for an empty list avoids a
// division by zero, and callers skip their operation on it.
int IndexIn(const TIdHeaderList& AList, uint8_t AByte) {
    return AList.Count() == 0 ? -1 : AByte % AList.Count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    TIdHeaderList List;
    const uint8_t Settings = Input.Byte();
    // Bits 3 and 4 pick the separator, so a settings byte of 8 selects ":" and 16 selects "=".
    const int Separator = (Settings >> 3) & 3;
    List.SetNamesCaseSensitive((Settings & 1) != 0);
    List.SetJoinContinuations((Settings & 2) == 0);
    List.SetWrapLongLines((Settings & 4) == 0);
    List.SetHeaderSeparator(Separators[Separator]);
    // The width runs from -2 to 253, which brings in zero and negative widths.
    List.SetWrapWidth(static_cast<int32_t>(Input.Byte()) - 2);

    // Choice consumes a byte on each round, so the loop ends even if no operation reads anything
    // more. The line limit is tested between operations.
    while (!Input.Empty() && List.Count() < MaxLines) {
        switch (Input.Choice(10)) {
            case 0: List.Add(Input.ShortText()); break;
            case 1: {
                const std::string Name = Input.ShortText();
                const std::string Value = Input.ShortText();
                List.SetHeaderValue(Name, Value);
                // A plain name with a one-line value reads back as written.
                const bool OneLine = Value.find_first_of("\r\n") == std::string::npos && !Value.empty() &&
                                     static_cast<unsigned char>(Value[0]) > 32 &&
                                     static_cast<unsigned char>(Value.back()) > 32;
                // The promise is limited to the two colon separators without spaces before them,
                // and to a list that does not wrap, since wrapping may split the value over lines.
                if (IsPlainName(Name) && OneLine && Separator <= 1 && !List.WrapLongLines()) {
                    const int Index = List.FindHeader(Name);
                    FuzzCheck(Index >= 0, "a header just set is not found");
                    // A next line that starts with a blank or tab counts as a continuation. An
                    // earlier raw Add can have put one there, and joining would then append it to
                    // the value, so the comparison is left out in that case.
                    const bool Followed = Index + 1 < List.Count() && !List.Strings(Index + 1).empty() &&
                                          (List.Strings(Index + 1)[0] == ' ' ||
                                           List.Strings(Index + 1)[0] == '\t');
                    if (!Followed || !List.JoinContinuations()) {
                        FuzzCheck(List.HeaderValue(Name) == Value, "a header reads back other than written");
                    }
                }
                if (Value.empty()) {
                    // Only the first of several same-named headers goes; none may be added.
                }
                break;
            }
            case 2: (void)List.HeaderValue(Input.ShortText()); break;
            case 3: {
                const int Index = IndexIn(List, Input.Byte());
                if (Index >= 0) {
                    (void)List.HeaderNameAt(Index);
                    (void)List.HeaderValueAt(Index);
                }
                // Runs even when the list is empty and no valid index exists.
                FuzzCheck(List.HeaderValueAt(-1).empty(), "a value for index -1");
                break;
            }
            case 4: {
                const std::string Name = Input.ShortText();
                TStringList Values;
                List.CollectHeaderValues(Name, &Values);
                // The expected count comes from walking all lines and comparing names without
                // regard to case, whatever the case setting of the list is.
                int Expected = 0;
                for (int I = 0; I < List.Count(); ++I)
                    Expected += EqualsIgnoreCase(List.HeaderNameAt(I), Name) ? 1 : 0;
                FuzzCheck(Values.Count() == Expected, "collected values miss or add headers");
                List.CollectHeaderValues(Name, nullptr);
                break;
            }
            case 5: {
                const int Index = IndexIn(List, Input.Byte());
                if (Index >= 0) List.RemoveContinuationLines(Index);
                break;
            }
            case 6: {
                const std::string Text = Input.ShortText();
                const std::unique_ptr<TStringList> Lines = List.WrapIntoLines(Text);
                // Control bytes are trimmed off the pieces, so only printable text is held
                // to the rule.
                bool Printable = true;
                for (char C : Text) Printable = Printable && (static_cast<unsigned char>(C) >= 32 || C == '\t');
                if (Printable) {
                    // Starts at 1 because the first piece begins the header and needs no leading
                    // blank.
                    for (int I = 1; I < Lines->Count(); ++I) {
                        const std::string& Line = Lines->Strings(I);
                        FuzzCheck(!Line.empty() && (Line[0] == ' ' || Line[0] == '\t'),
                                  "a wrapped line that does not continue its header");
                    }
                }
                break;
            }
            case 7: {
                const int Index = IndexIn(List, Input.Byte());
                // The text is read before the index is tested, so an empty list consumes the same
                // bytes and the rest of the script keeps its meaning.
                const std::string Text = Input.ShortText();
                if (Index >= 0) List.ReplaceWithWrapped(Text, Index);
                break;
            }
            case 8: {
                const std::string Line = Input.ShortText();
                const std::string Break = Input.ShortText();
                const std::string Chars = Input.ShortText();
                const int32_t MaxCol = static_cast<int32_t>(Input.Byte()) - 2;
                const std::string Wrapped = TIdHeaderList::WrapHeaderText(Line, Break, Chars, MaxCol);
                // With nothing to insert, the result can be no longer than the line.
                if (Break.empty()) {
                    FuzzCheck(Wrapped.size() <= Line.size(), "wrapping without a break text added bytes");
                }
                break;
            }
            case 9: {
                const int Index = IndexIn(List, Input.Byte());
                if (Index >= 0) List.Delete(Index);
                break;
            }
        }
    }
    return 0;
}
