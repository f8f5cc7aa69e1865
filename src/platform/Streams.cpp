/*
 * Implements the shared stream operations and the two streams held in memory. The base class
 * builds exact reads, exact writes and copying on the virtual Read, Write and Seek, so a
 * descendant supplies only the primitives. The memory and string streams each keep a byte
 * container and a position that may lie past the end: reading there yields nothing, writing there
 * fills the gap with zeros.
 */
#include "platform/Streams.h"

#include <algorithm>
#include <cstring>

TStream::~TStream() = default;

int64_t TStream::Size() {
    // Measures by seeking to the end, then puts the position back, so callers see no movement.
    int64_t pos = Seek(0, soCurrent);
    int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    // Read may deliver less than asked, so the loop goes on until Count bytes are in. When it
    // raises, the bytes already read stay in Buffer and the position stays advanced.
    while (done < Count) {
        int64_t n = Read(p + done, Count - done);
        if (n <= 0) throw EReadError("Stream read error");
        done += n;
    }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    auto* p = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        int64_t n = Write(p + done, Count - done);
        if (n <= 0) throw EWriteError("Stream write error");
        done += n;
    }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    // A count that happens to come out as 0 copies the whole source, not nothing, so callers with
    // a computed count must test it first.
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    // Count runs down to 0 in the loop, so the total is kept here for the return.
    const int64_t result = Count;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(Count, 61440) + 1));
    while (Count > 0) {
        int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(buf.size()));
        Source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        Count -= n;
    }
    return result;
}

// ---- TMemoryStream ------------------------------------------------------------

TMemoryStream::~TMemoryStream() = default;

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0 || FPosition >= DataSize()) return 0;
    int64_t n = std::min(Count, DataSize() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // With 4 bytes held and the position at 10, writing 2 gives end 12: the block grows to 12 and
    // bytes 4 to 9 are zero.
    int64_t end = FPosition + Count;
    if (end > DataSize()) FData.resize(static_cast<size_t>(end));  // grows geometrically
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : DataSize();
    int64_t p = base + Offset;
    // A target before the beginning is clamped to 0 instead of failing; one past the end is kept
    // and does not grow the block.
    FPosition = p < 0 ? 0 : p;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    FData.resize(static_cast<size_t>(NewSize));
    if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
    // Swapping with an empty vector frees the storage; clear() would keep the capacity.
    std::vector<uint8_t>().swap(FData);
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
    Source.SetPosition(0);
    int64_t n = Source.Size();
    // Reads into a separate block and swaps at the end, so a read error leaves the old content and
    // position as they were.
    std::vector<uint8_t> data(static_cast<size_t>(n));
    if (n > 0) Source.ReadBuffer(data.data(), n);
    FData.swap(data);
    FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& Dest) {
    // Writes the whole block whatever the position is, and leaves the position alone. Dest is
    // written from its own current position and is not truncated first.
    if (!FData.empty()) Dest.WriteBuffer(FData.data(), DataSize());
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
    TFileStream f(FileName, fmCreate);
    SaveToStream(f);
}

// ---- TStringStream ------------------------------------------------------------

TStringStream::TStringStream(std::string AString) : FData(std::move(AString)) {}

TStringStream::~TStringStream() = default;

int64_t TStringStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0 || FPosition >= Size()) return 0;
    int64_t n = std::min(Count, Size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TStringStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // Overwrites from the position and lengthens the string only when the end passes it: "abcdef"
    // with position 2 and "XY" written becomes "abXYef".
    int64_t end = FPosition + Count;
    if (end > Size()) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

int64_t TStringStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    int64_t p = base + Offset;
    FPosition = p < 0 ? 0 : p;
    return FPosition;
}

void TStringStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    FData.resize(static_cast<size_t>(NewSize));
    if (FPosition > NewSize) FPosition = NewSize;
}

std::string TStringStream::ReadString(int64_t Count) {
    if (Count <= 0 || FPosition >= Size()) return std::string();
    int64_t n = std::min(Count, Size() - FPosition);
    // Counts bytes, so a multi-byte character can be split between two calls. Zero bytes are kept.
    std::string s = FData.substr(static_cast<size_t>(FPosition), static_cast<size_t>(n));
    FPosition += n;
    return s;
}

void TStringStream::WriteString(const std::string& S) { Write(S.data(), static_cast<int64_t>(S.size())); }
