#pragma once

#include <string>

#include "stack/IdStack.h"

/// A way for any thread to end another thread's wait on sockets without touching the
/// sockets waited on.
///
/// A descriptor that a wait over sockets takes in like any other: an event counter where
/// the system waits on any descriptor, a datagram socket bound to 127.0.0.1 at a port
/// the system picks where it waits only on sockets. Wake makes it readable; a wait that
/// lists it among its readable sockets ends (WaitWithWake does that); Drain takes the
/// pending wakes. Wakes do not count: many before one wait end that wait once.
///
/// Costs one descriptor. Whoever wants a wait ended wakes the channel of that wait; its
/// owner makes sure it outlives every Wake, for example by handing it out under a lock
/// that its destruction also takes.
///
/// Threading: Wake from any thread at any time; Drain and the waits from one at a time.
class TIdWakeChannel {
public:
    /// Needs TheStack. Raises EIdInvalidSocket "Cannot allocate socket." or EIdSocketError
    /// when the descriptor cannot be made (or bound).
    TIdWakeChannel();
    ~TIdWakeChannel();
    TIdWakeChannel(const TIdWakeChannel&) = delete;
    TIdWakeChannel& operator=(const TIdWakeChannel&) = delete;

    int Descriptor() const noexcept { return FDescriptor; }
    /// Never blocks and never raises: a wake that cannot be sent (the channel's queue is
    /// full of wakes already) is not needed.
    void Wake() noexcept;
    /// Takes every wake sent so far without waiting; true when there was at least one.
    bool Drain();

private:
    int FDescriptor = -1;
    [[maybe_unused]] int FPort = 0;  // of the datagram socket, where the channel is one
};

/// Waits up to ATimeOut milliseconds (or WaitForever) until a descriptor of a present
/// list is ready or AWake is woken. Each present list keeps only its ready descriptors;
/// VWoken tells whether the wait was woken (the wakes are then drained). Returns the
/// number of ready descriptors of the lists (0 on time-out or on a wake alone), -1 on
/// failure with LastSocketError. The read list may hold 63 descriptors (the wake channel
/// takes the 64th place), the write list 64; more raise EIdStackSetSizeExceeded.
int WaitWithWake(TIdSocketList* ARead, TIdSocketList* AWrite, TIdWakeChannel& AWake, int ATimeOut,
                 bool& VWoken);
