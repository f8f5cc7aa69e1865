/*
 * Keeps a table of failures per client key and turns repeated failures into growing lock-outs. A
 * caller asks RetryAfter first, then reports the outcome through Failed or Succeeded. The caller
 * supplies the time, and the private helpers rely on the public method already holding FLock,
 * which is not recursive.
 */
#include "app/FailedAttempts.h"

#include <algorithm>

#include "stack/IdStack.h"

int32_t TFailedAttempts::RetryAfter(const std::string& AAddress, TClock::time_point ANow) {
    const std::string Key = TIdStack::ClientAddressKey(AAddress);
    std::scoped_lock Guard(FLock);
    const auto Found = FEntries.find(Key);
    if (Found == FEntries.end() || Found->second.LockedUntil <= ANow) return 0;
    // Rounded up, since 0 means not locked out: 200 ms left gives 1.
    const auto Left = std::chrono::ceil<std::chrono::seconds>(Found->second.LockedUntil - ANow);
    return static_cast<int32_t>(std::max<std::chrono::seconds::rep>(Left.count(), 1));
}

int32_t TFailedAttempts::Failed(const std::string& AAddress, TClock::time_point ANow) {
    const std::string Key = TIdStack::ClientAddressKey(AAddress);
    std::scoped_lock Guard(FLock);
    auto Found = FEntries.find(Key);
    // A stale entry is dropped before counting, so the address starts again from zero failures and
    // a 1 s lock-out.
    if (Found != FEntries.end() && Forgotten(Found->second, ANow)) {
        FEntries.erase(Found);
        Found = FEntries.end();
    }
    bool NoRoom = false;
    if (Found == FEntries.end()) {
        NoRoom = FEntries.size() >= FCapacity && !MakeRoom(ANow);
        Found = FEntries.emplace(Key, TEntry()).first;
    }
    TEntry& Entry = Found->second;
    // Free attempts only while the table can keep counting them.
    if (NoRoom) Entry.Failures = FreeAttempts - 1;
    // An entry added without room goes from 4 to 5 here and is locked at once.
    ++Entry.Failures;
    Entry.LastFailure = ANow;
    if (Entry.Failures < FreeAttempts) return 0;
    // Successive lock-outs last 1, 2, 4, 8, 16, 32, then 60 s.
    Entry.LockSeconds = Entry.LockSeconds == 0 ? 1 : std::min(Entry.LockSeconds * 2, MaxLockSeconds);
    Entry.LockedUntil = ANow + std::chrono::seconds(Entry.LockSeconds);
    return Entry.LockSeconds;
}

void TFailedAttempts::Succeeded(const std::string& AAddress) {
    const std::string Key = TIdStack::ClientAddressKey(AAddress);
    std::scoped_lock Guard(FLock);
    FEntries.erase(Key);
}

size_t TFailedAttempts::Count() {
    std::scoped_lock Guard(FLock);
    return FEntries.size();
}

bool TFailedAttempts::Forgotten(const TEntry& AEntry, TClock::time_point ANow) const {
    // The quiet minute starts when the lock-out ends: during it nothing can fail.
    return ANow - std::max(AEntry.LastFailure, AEntry.LockedUntil) >= ForgetAfter;
}

bool TFailedAttempts::MakeRoom(TClock::time_point ANow) {
    std::erase_if(FEntries, [this, ANow](const auto& AItem) { return Forgotten(AItem.second, ANow); });
    if (FEntries.size() < FCapacity) return true;
    // A locked-out address stays whatever else fails: forgetting it would give it its
    // free attempts again.
    auto Quietest = FEntries.end();
    for (auto It = FEntries.begin(); It != FEntries.end(); ++It) {
        // LockSeconds stays set after a lock-out ends, so such an address is kept until it is
        // forgotten.
        if (It->second.LockSeconds == 0 &&
            (Quietest == FEntries.end() || It->second.LastFailure < Quietest->second.LastFailure))
            Quietest = It;
    }
    if (Quietest == FEntries.end()) return false;
    FEntries.erase(Quietest);
    return true;
}
