// IdBuffer.h - growable byte block used for every queue and scratch area of a connection.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Streams.h"
#include "util/IdException.h"

/// Root of the connection's own failures; never raised itself.
class EIdTCPConnectionError : public EIdException {
public:
    using EIdException::EIdException;
};

/// "Not enough data in buffer." - a take or removal asked for more bytes than are queued.
class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

/// An in-memory stream that can also drop bytes from its front.
///
/// Serves as a connection's input queue, its receive scratch block, its write queue and
/// as temporary buffers. Not thread safe: each buffer belongs to one reading or one
/// writing side of a connection.
///
/// Bytes taken from the front are only skipped: a batch of many short lines is taken one
/// line at a time, and moving the rest down on every take would cost the square of the
/// batch. The skipped bytes are given back when they outweigh the rest, so moving costs
/// no more than taking did. Use the buffer through its own type: Memory(), Clear() and
/// the load and save operations of the in-memory stream are replaced here, not overridden.
class TIdBuffer : public TMemoryStream {
public:
    TIdBuffer() = default;

    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return TMemoryStream::Size() - FStart; }
    /// Grows (zero-filled) or shrinks at the end; the position stays unless beyond it.
    void SetSize(int64_t NewSize) override;

    /// The bytes not yet removed (valid until the size changes); null when empty.
    uint8_t* Memory() noexcept;
    const uint8_t* Memory() const noexcept;
    /// Size 0, position 0, memory released.
    void Clear();
    void LoadFromStream(TStream& Source);
    void SaveToStream(TStream& Dest);
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);

    /// Removes the first ACount bytes. Raises EIdNotEnoughDataInBuffer ("Not enough data in
    /// buffer.") and leaves the buffer unchanged when ACount exceeds the size; removing
    /// everything releases the memory. The position keeps its number, or becomes the new
    /// end when it lay beyond it.
    void RemoveFront(int64_t ACount);

private:
    /// Moves the bytes not yet removed to the start of the block.
    void Compact();

    /// Bytes at the start of the block that were removed but not yet given back.
    int64_t FStart = 0;
};
