#include "stack/IdWakeChannel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

// Here a wait takes any descriptor, so the channel is an event counter: one call to
// make, nothing bound, and nobody else can reach it.

TIdWakeChannel::TIdWakeChannel() {
    FDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FDescriptor == -1) throw EIdInvalidSocket("Cannot allocate socket.");
}

TIdWakeChannel::~TIdWakeChannel() { close(FDescriptor); }

void TIdWakeChannel::Wake() noexcept {
    const uint64_t One = 1;
    // Fails only when the counter is about to overflow, which means woken already.
    [[maybe_unused]] const ssize_t Written = write(FDescriptor, &One, sizeof(One));
}

bool TIdWakeChannel::Drain() {
    uint64_t Count = 0;
    return read(FDescriptor, &Count, sizeof(Count)) == static_cast<ssize_t>(sizeof(Count)) && Count > 0;
}
