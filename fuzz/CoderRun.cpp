// CoderRun.cpp - a coder fed in pieces, its output gathered.
#include "CoderRun.h"

#include <algorithm>

#include "util/IdCoder.h"

namespace {

// Feeds a coder and sorts what it hands out. An item led by "0;" adds the rest of its bytes to the
// data, while any other non-empty item becomes a line of notices. RunCoder passes on what each
// feeding and the finish return, then takes queued items until an empty one comes.
void Gather(TCoderOutput& AOut, const std::string& AItem) {
    if (AItem.empty()) return;
    if (AItem.size() >= 2 && AItem[0] == '0' && AItem[1] == ';') {
        AOut.Data.append(AItem, 2, std::string::npos);
    } else {
        AOut.Notices += AItem;
        AOut.Notices += '\n';
    }
}

}  // namespace

TCoderOutput RunCoder(TIdCoder& ACoder, std::string_view AText, uint8_t APattern) {
    TCoderOutput Out;
    uint32_t State = APattern;
    size_t Done = 0;
    try {
        while (Done < AText.size()) {
            size_t Piece = AText.size() - Done;
            if (APattern != 0) {
                State = State * 1103515245u + 12345u;
                // At least 1 byte and at most what is left, so Done moves forward and ends exactly
                // at the size.
                Piece = std::min<size_t>(Piece, (State >> 16) % 64u + 1);
            }
            Gather(Out, ACoder.CodeText(std::string(AText.substr(Done, Piece))));
            Done += Piece;
        }
        Gather(Out, ACoder.FinishInput());
    } catch (const EIdTableNotFound&) {
        Out.Raised = true;
    }
    for (std::string Item = ACoder.TakeNextOutput(); !Item.empty(); Item = ACoder.TakeNextOutput()) {
        Gather(Out, Item);
    }
    return Out;
}
