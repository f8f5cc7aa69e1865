#include "stack/IdWakeChannel.h"

#include <algorithm>
#include <chrono>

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

TIdWakeChannel::~TIdWakeChannel() {
    TheStack->CloseDescriptor(FDescriptor);
}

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

int WaitWithWake(TIdSocketList* ARead, TIdSocketList* AWrite, TIdWakeChannel& AWake, int ATimeOut,
                 bool& VWoken) {
    VWoken = false;
    if (ARead != nullptr && ARead->size() >= static_cast<size_t>(Id_SelectSetSize)) {
        throw EIdStackSetSizeExceeded("Set Size Exceeded.");
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ATimeOut, 0));
    for (;;) {
        int Wait = ATimeOut;
        if (ATimeOut != WaitForever) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
            Wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(Left.count(), 0));
        }
        TIdSocketList Read = ARead != nullptr ? *ARead : TIdSocketList();
        Read.push_back(AWake.Descriptor());
        TIdSocketList Write = AWrite != nullptr ? *AWrite : TIdSocketList();
        const int Result = TheStack->SelectSockets(&Read, AWrite != nullptr ? &Write : nullptr, nullptr, Wait);
        if (Result == -1) return -1;
        int Ready = Result;
        const auto Wake = std::find(Read.begin(), Read.end(), AWake.Descriptor());
        if (Wake != Read.end()) {
            Read.erase(Wake);
            --Ready;
            VWoken = AWake.Drain();
        }
        // A datagram that was no wake (some other local program's) ends nothing: wait on
        // for what is left of the time.
        if (Ready == 0 && !VWoken && Result != 0 && Wait != 0) continue;
        if (ARead != nullptr) *ARead = std::move(Read);
        if (AWrite != nullptr) *AWrite = std::move(Write);
        return Ready;
    }
}
