#include "stack/IdWakeChannel.h"

#include <string>

// Windows Sockets waits only on sockets: the channel is a datagram socket on loopback
// that sends itself a byte.

TIdWakeChannel::TIdWakeChannel() {
    FDescriptor = TheStack->NewSocket(Id_SOCK_DGRAM, 0);
    try {
        // Loopback only: nothing outside the machine can wake (or flood) a wait.
        TheStack->CheckSocketResult(TheStack->BindSocket(FDescriptor, Id_PF_INET, "127.0.0.1", 0));
        int Family = 0;
        std::string IP;
        TheStack->LocalAddressOf(FDescriptor, Family, IP, FPort);
    } catch (...) {
        TheStack->CloseDescriptor(FDescriptor);
        throw;
    }
}

TIdWakeChannel::~TIdWakeChannel() { TheStack->CloseDescriptor(FDescriptor); }

void TIdWakeChannel::Wake() noexcept {
    const char Byte = 1;
    // A datagram to a full loopback queue is dropped, never waited for; and a full queue
    // means the wait is being woken already.
    TheStack->SendDatagram(FDescriptor, &Byte, 1, 0, "127.0.0.1", FPort);
}

bool TIdWakeChannel::Drain() {
    bool Woken = false;
    for (;;) {
        TIdSocketList Pending{FDescriptor};
        if (TheStack->SelectSockets(&Pending, nullptr, nullptr, 0) != 1) return Woken;
        char Bytes[16];
        std::string IP;
        int Port = 0;
        if (TheStack->ReceiveDatagram(FDescriptor, Bytes, sizeof(Bytes), 0, IP, Port) < 0) return Woken;
        // Only our own datagrams count: the port is on loopback, but any local program
        // could send to it.
        if (Port == FPort) Woken = true;
    }
}
