/*
 * Waits on the caller's sockets and a wake descriptor in one select, then takes that descriptor
 * out of the list and the count. Each round selects on fresh copies, so a repeated round starts
 * again from the caller's full lists.
 */
#include "stack/IdWakeChannel.h"

#include <algorithm>
#include <chrono>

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
            // Rounded up, so 0.4 ms left waits 1 ms rather than 0: Wait becomes 0 only once the
            // deadline has passed, and that ends the loop.
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline -
                                                                           std::chrono::steady_clock::now());
            Wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(Left.count(), 0));
        }
        TIdSocketList Read = ARead != nullptr ? *ARead : TIdSocketList();
        Read.push_back(AWake.Descriptor());
        TIdSocketList Write = AWrite != nullptr ? *AWrite : TIdSocketList();
        const int Result = TheStack->SelectSockets(&Read, AWrite != nullptr ? &Write : nullptr, nullptr, Wait);
        // The caller's lists are still as passed in, and VWoken is false.
        if (Result == -1) return -1;
        // Result counts the wake descriptor too: two ready sockets and a wake give 3, returned as
        // 2.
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
