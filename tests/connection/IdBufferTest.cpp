// IdBufferTest.cpp - the connection's byte buffer against a plain string doing the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "connection/IdBuffer.h"
#include "platform/Streams.h"

namespace {

// Memory() is null once every byte has been removed, and a std::string must not be built from a
// null pointer. The explicit length keeps zero bytes that a growing resize puts into the content.
std::string ContentOf(TIdBuffer& ABuffer) {
    const uint8_t* Bytes = ABuffer.Memory();
    if (Bytes == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(Bytes), static_cast<size_t>(ABuffer.Size()));
}

// WriteBuffer writes at the current position, over what is already there, so the seek is what
// makes this an append. The position ends up at the new end.
void Append(TIdBuffer& ABuffer, const std::string& AText) {
    ABuffer.Seek(0, soEnd);
    ABuffer.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}

}  // namespace

TEST(Buffer, RemovingTooMuchFailsAndKeepsEverything) {
    TIdBuffer Buffer;
    Append(Buffer, "abcdef");
    Buffer.RemoveFront(2);
    Buffer.SetPosition(3);
    try {
        // Four bytes are left after the first removal, so asking for five must throw and change
        // neither the content nor the position.
        Buffer.RemoveFront(5);
        FAIL() << "no exception";
    } catch (const EIdNotEnoughDataInBuffer& E) {
        EXPECT_STREQ(E.what(), "Not enough data in buffer.");
    }
    EXPECT_EQ(ContentOf(Buffer), "cdef");
    EXPECT_EQ(Buffer.Position(), 3);
    // Zero and negative counts are accepted and do nothing.
    Buffer.RemoveFront(0);
    Buffer.RemoveFront(-1);
    EXPECT_EQ(ContentOf(Buffer), "cdef");
}

TEST(Buffer, RemovingEverythingReleasesTheMemory) {
    TIdBuffer Buffer;
    Append(Buffer, std::string(10000, 'x'));
    Buffer.RemoveFront(9000);
    // The count equals what is left, 10000 - 9000, which is the case that frees the memory and
    // resets the position.
    Buffer.RemoveFront(1000);
    EXPECT_EQ(Buffer.Size(), 0);
    EXPECT_EQ(Buffer.Memory(), nullptr);
    EXPECT_EQ(Buffer.Position(), 0);
    Append(Buffer, "next");
    EXPECT_EQ(ContentOf(Buffer), "next");
}

// Many short takes from one large batch, mixed with appends, reads, writes in the middle,
// resizes and saves, each checked against a string: whether the taken bytes are still
// skipped or were already given back must never show.
TEST(Buffer, BehavesAsTheBytesNotYetRemoved) {
    // The fixed seed gives the same sequence on each run, so a step number from a failure can be
    // reached again.
    std::mt19937 Random(19);
    TIdBuffer Buffer;
    std::string Model;
    int64_t ModelPosition = 0;
    // Only letters are produced, so a zero byte in the model can come only from growth by SetSize.
    auto Text = [&Random](size_t ALength) {
        std::string Result(ALength, '\0');
        for (char& C : Result) C = static_cast<char>('a' + Random() % 26);
        return Result;
    };
    for (int Step = 0; Step < 4000; ++Step) {
        const int64_t Size = static_cast<int64_t>(Model.size());
        switch (Random() % 10) {
            case 0:
            case 1: {
                const std::string Piece = Text(Random() % 3000);
                Append(Buffer, Piece);
                Model += Piece;
                ModelPosition = static_cast<int64_t>(Model.size());
                break;
            }
            case 2:
            case 3:
            case 4:
            case 5: {
                // Mostly short takes, as line reads make them; now and then all or too much.
                const int64_t Count = Random() % 8 == 0 ? Size + static_cast<int64_t>(Random() % 2)
                                                        : Random() % 40;
                // One take in eight asks for Size or Size + 1 bytes, and a short take can also
                // exceed a small buffer. The model stays untouched here, so the checks below the
                // switch prove that the failed call changed nothing.
                if (Count > Size) {
                    EXPECT_THROW(Buffer.RemoveFront(Count), EIdNotEnoughDataInBuffer);
                    break;
                }
                Buffer.RemoveFront(Count);
                if (Count == Size) {
                    Model.clear();
                    ModelPosition = 0;
                } else if (Count > 0) {
                    Model.erase(0, static_cast<size_t>(Count));
                    // The position is not shifted by the removed count, only held within the new
                    // size: with 100 bytes, taking 30 leaves position 20 at 20 but moves 90 to 70.
                    ModelPosition = std::min(ModelPosition, static_cast<int64_t>(Model.size()));
                }
                break;
            }
            case 6: {
                // An empty buffer has no valid remainder, so it reads from 0.
                const int64_t From = Size == 0 ? 0 : Random() % Size;
                Buffer.SetPosition(From);
                std::string Got(50, '\0');
                // Read returns fewer than 50 bytes near the end, and the string is cut to that
                // count.
                Got.resize(static_cast<size_t>(Buffer.Read(Got.data(), 50)));
                EXPECT_EQ(Got, Model.substr(static_cast<size_t>(From), 50));
                ModelPosition = From + static_cast<int64_t>(Got.size());
                break;
            }
            case 7: {
                const int64_t At = Size == 0 ? 0 : Random() % Size;
                const std::string Piece = Text(Random() % 100);
                Buffer.SetPosition(At);
                Buffer.WriteBuffer(Piece.data(), static_cast<int64_t>(Piece.size()));
                // A write across the end grows the content: 50 bytes written at 80 of 100 give
                // 130.
                Model.resize(std::max(Model.size(), static_cast<size_t>(At) + Piece.size()));
                Model.replace(static_cast<size_t>(At), Piece.size(), Piece);
                ModelPosition = At + static_cast<int64_t>(Piece.size());
                break;
            }
            case 8: {
                const int64_t NewSize = Random() % 4 == 0 ? 0
                                                          : std::max<int64_t>(0, Size - 100 + Random() % 200);
                Buffer.SetSize(NewSize);
                // Growth must show up as zero bytes, and shrinking pulls the position back to the
                // new end.
                Model.resize(static_cast<size_t>(NewSize), '\0');
                ModelPosition = std::min(ModelPosition, NewSize);
                break;
            }
            default: {
                TStringStream Saved;
                // Saving must write the whole content wherever the position stands, and must leave
                // that position alone.
                Buffer.SaveToStream(Saved);
                EXPECT_EQ(Saved.DataString(), Model);
                break;
            }
        }
        ASSERT_EQ(Buffer.Size(), static_cast<int64_t>(Model.size())) << "step " << Step;
        ASSERT_EQ(Buffer.Position(), ModelPosition) << "step " << Step;
        ASSERT_EQ(ContentOf(Buffer), Model) << "step " << Step;
        ASSERT_EQ(Buffer.Seek(0, soEnd), static_cast<int64_t>(Model.size()));
        // The Seek above moved the position to the end; without this the next step's position
        // check would fail.
        Buffer.SetPosition(ModelPosition);
    }
}
