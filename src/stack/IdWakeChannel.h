#pragma once

#include <string>

#include "stack/IdStack.h"

/// A way for any thread to end another thread's wait on sockets without touching the
/// sockets waited on.
///
/// A datagram socket bound to 127.0.0.1 at a port the system picks, made through the
/// stack, so that a wait over sockets takes it in like any other and it behaves the same
/// on every platform. Wake sends it one byte; a wait that lists it among its readable
/// sockets ends (WaitWithWake does that); Drain takes the pending wakes. Wakes do not
/// count: many before one wait end that wait once.
///
/// Costs one descriptor. Meant to be owned by the waiting thread (one per thread, reused
/// for every wait it makes) and woken by whoever wants that wait ended; the owner makes
/// sure it outlives every Wake, for example by handing it out under a lock that its
/// destruction also takes.
///
/// Threading: Wake from any thread at any time; Drain and the waits from the owner.
class TIdWakeChannel {
public:
    /// Needs TheStack. Raises EIdInvalidSocket or EIdSocketError when the socket cannot
    /// be made or bound.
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
    int FPort = 0;
};

/// Waits up to ATimeOut milliseconds (or WaitForever) until a descriptor of a present
/// list is ready or AWake is woken. Each present list keeps only its ready descriptors;
/// VWoken tells whether the wait was woken (the wakes are then drained). Returns the
/// number of ready descriptors of the lists (0 on time-out or on a wake alone), -1 on
/// failure with LastSocketError. The read list may hold 63 descriptors (the wake channel
/// takes the 64th place), the write list 64; more raise EIdStackSetSizeExceeded.
int WaitWithWake(TIdSocketList* ARead, TIdSocketList* AWrite, TIdWakeChannel& AWake, int ATimeOut,
                 bool& VWoken);
