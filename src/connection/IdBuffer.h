// IdBuffer.h - growable byte block used for every queue and scratch area of a connection.
#pragma once

#include <cstdint>

#include "platform/Streams.h"

/// An in-memory stream that can also drop bytes from its front.
///
/// Serves as a connection's input queue, its receive scratch block, its write queue and
/// as temporary buffers. Not thread safe: each buffer belongs to one reading or one
/// writing side of a connection.
class TIdBuffer : public TMemoryStream {
public:
    TIdBuffer() = default;

    /// Removes the first ACount bytes. Raises EIdNotEnoughDataInBuffer ("Not enough data in
    /// buffer.") and leaves the buffer unchanged when ACount exceeds the size; removing
    /// everything releases the memory.
    void RemoveFront(int64_t ACount);
};
