// IdBuffer.cpp - growable byte block used for every queue and scratch area of a connection.
#include "connection/IdBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Below this many skipped bytes the block is never compacted: a short queue is cheaper
// to leave alone than to move on every few takes.
constexpr int64_t CompactThreshold = 4096;

}  // namespace

int64_t TIdBuffer::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t Target = Offset;
    if (Origin == soCurrent) {
        Target += TMemoryStream::Seek(0, soCurrent) - FStart;
    } else if (Origin == soEnd) {
        Target += Size();
    }
    return TMemoryStream::Seek(std::max<int64_t>(Target, 0) + FStart, soBeginning) - FStart;
}

void TIdBuffer::SetSize(int64_t NewSize) {
    if (NewSize <= 0) {
        // Nothing is kept, so the skipped bytes go as well.
        FStart = 0;
        TMemoryStream::SetSize(0);
        return;
    }
    TMemoryStream::SetSize(NewSize + FStart);
}

// Bytes are skipped only while some remain after them, so with FStart 0 the block may be
// empty and without memory, and otherwise it is not.
uint8_t* TIdBuffer::Memory() noexcept {
    return FStart == 0 ? TMemoryStream::Memory() : TMemoryStream::Memory() + FStart;
}

const uint8_t* TIdBuffer::Memory() const noexcept {
    return FStart == 0 ? TMemoryStream::Memory() : TMemoryStream::Memory() + FStart;
}

void TIdBuffer::Clear() {
    FStart = 0;
    TMemoryStream::Clear();
}

void TIdBuffer::LoadFromStream(TStream& Source) {
    FStart = 0;
    TMemoryStream::LoadFromStream(Source);
}

void TIdBuffer::SaveToStream(TStream& Dest) {
    Compact();
    TMemoryStream::SaveToStream(Dest);
}

void TIdBuffer::LoadFromFile(const std::string& FileName) {
    FStart = 0;
    TMemoryStream::LoadFromFile(FileName);
}

void TIdBuffer::SaveToFile(const std::string& FileName) {
    Compact();
    TMemoryStream::SaveToFile(FileName);
}

void TIdBuffer::RemoveFront(int64_t ACount) {
    const int64_t OldSize = Size();
    if (ACount > OldSize) {
        throw EIdNotEnoughDataInBuffer("Not enough data in buffer.");
    }
    if (ACount <= 0) {
        return;
    }
    if (ACount == OldSize) {
        Clear();
        return;
    }
    const int64_t Position = Seek(0, soCurrent);
    FStart += ACount;
    const int64_t NewSize = OldSize - ACount;
    // Giving the skipped bytes back moves at most as many bytes as were skipped, so all
    // moves together cost no more than the takes did.
    if (FStart >= CompactThreshold && FStart >= NewSize) Compact();
    Seek(std::min(Position, NewSize), soBeginning);
}

void TIdBuffer::Compact() {
    if (FStart == 0) return;
    const int64_t Kept = Size();
    const int64_t Position = Seek(0, soCurrent);
    uint8_t* Block = TMemoryStream::Memory();
    std::memmove(Block, Block + FStart, static_cast<size_t>(Kept));
    FStart = 0;
    TMemoryStream::SetSize(Kept);
    Seek(Position, soBeginning);
}
