// IdHeldSet.cpp - the held connections and their deadlines.
#include "server/IdHeldSet.h"

#include <algorithm>
#include <utility>

#include "server/IdTCPServer.h"

TIdHeldSet::TIdHeldSet() : FClock([] { return std::chrono::steady_clock::now(); }) {}

TIdHeldSet::~TIdHeldSet() = default;

void TIdHeldSet::SetTiming(int ASilentTimeoutMs, std::chrono::milliseconds AYoung,
                           std::chrono::milliseconds ARecheck) {
    FSilentTimeout = std::chrono::milliseconds(ASilentTimeoutMs);
    FYoung = AYoung;
    FRecheck = ARecheck;
}

void TIdHeldSet::Hold(std::unique_ptr<TIdTCPServerConnection> AConnection, int ADescriptor) {
    std::scoped_lock Guard(FLock);
    // Read under the lock, so that the list stays in the order of the times.
    const TTime Since = FClock();
    const TTime Deadline = FSilentTimeout.count() > 0 ? Since + FSilentTimeout : TTime::max();
    FHeld.push_back({std::move(AConnection), ADescriptor, Since, Deadline});
}

int TIdHeldSet::PlanWait(TIdSocketList& VWatch) {
    std::scoped_lock Guard(FLock);
    FWatchedFrom = 0;
    FWatchedTo = FHeld.size();
    if (FHeld.empty()) return WaitForever;
    // A wait on every held connection costs time for each of them, and while clients
    // keep arriving the watcher waits again and again: those held for a while are
    // watched only every so often then, the ones just held every time.
    const TTime Now = FClock();
    const bool All = Now - FAllWatched >= FRecheck;
    if (All) {
        FAllWatched = Now;
    } else {
        const TTime Young = Now - FYoung;
        FWatchedFrom = static_cast<size_t>(
            std::partition_point(FHeld.begin(), FHeld.end(),
                                 [Young](const THeld& A) { return A.Since < Young; }) -
            FHeld.begin());
    }
    for (size_t i = FWatchedFrom; i < FHeld.size(); ++i) VWatch.push_back(FHeld[i].Descriptor);
    long long WaitMs = -1;
    if (FHeld.front().Deadline != TTime::max())
        WaitMs = std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(FHeld.front().Deadline - Now).count());
    if (!All) {
        const long long Left =
            std::chrono::ceil<std::chrono::milliseconds>(FAllWatched + FRecheck - Now).count();
        WaitMs = WaitMs < 0 ? Left : std::min(WaitMs, Left);
    }
    return WaitMs < 0 ? WaitForever : static_cast<int>(std::min<long long>(WaitMs, 0x7FFFFFFF));
}

std::vector<std::unique_ptr<TIdTCPServerConnection>> TIdHeldSet::Sort(const TIdSocketList& AReady) {
    std::vector<std::unique_ptr<TIdTCPServerConnection>> Spoken;
    std::vector<std::unique_ptr<TIdTCPServerConnection>> Closing;
    {
        std::scoped_lock Guard(FLock);
        bool Gone = false;
        // Only those the wait watched: one held since may share a number with none of them.
        for (size_t i = FWatchedFrom; i < std::min(FWatchedTo, FHeld.size()) && !AReady.empty(); ++i) {
            if (!std::binary_search(AReady.begin(), AReady.end(), FHeld[i].Descriptor)) continue;
            Spoken.push_back(std::move(FHeld[i].Connection));
            FHeld[i].Descriptor = -1;
            Gone = true;
        }
        // Held in order, so the first ones are the first to be due.
        const TTime Now = FClock();
        for (size_t i = 0; i < FHeld.size() && FHeld[i].Deadline <= Now; ++i) {
            if (FHeld[i].Descriptor < 0) continue;
            Closing.push_back(std::move(FHeld[i].Connection));
            FHeld[i].Descriptor = -1;
            Gone = true;
        }
        if (Gone)
            FHeld.erase(
                std::remove_if(FHeld.begin(), FHeld.end(), [](const THeld& A) { return A.Descriptor < 0; }),
                FHeld.end());
        FWatchedFrom = FWatchedTo = 0;
    }
    // Closed outside the lock: a close may take a while, and holding goes on meanwhile.
    Closing.clear();
    return Spoken;
}

void TIdHeldSet::CloseAll() {
    std::vector<THeld> Closing;
    {
        std::scoped_lock Guard(FLock);
        Closing.swap(FHeld);
        FWatchedFrom = FWatchedTo = 0;
    }
}

int TIdHeldSet::Count() const {
    std::scoped_lock Guard(FLock);
    return static_cast<int>(FHeld.size());
}
