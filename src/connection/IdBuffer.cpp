// IdBuffer.cpp - growable byte block used for every queue and scratch area of a connection.
#include "connection/IdBuffer.h"

#include <cstring>

#include "connection/IdTCPConnection.h"

void TIdBuffer::RemoveFront(int64_t ACount) {
    const int64_t size = Size();
    if (ACount > size) {
        throw EIdNotEnoughDataInBuffer("Not enough data in buffer.");
    }
    if (ACount <= 0) {
        return;
    }
    if (ACount == size) {
        Clear();
        return;
    }
    char* bytes = reinterpret_cast<char*>(Memory());
    std::memmove(bytes, bytes + ACount, static_cast<size_t>(size - ACount));
    SetSize(size - ACount);
}
