#include "app/FailedAttempts.h"

#include <algorithm>

#include "stack/IdStack.h"

int32_t TFailedAttempts::RetryAfter(const std::string& AAddress, TClock::time_point ANow) {
    const std::string Key = TIdStack::ClientAddressKey(AAddress);
    std::scoped_lock Guard(FLock);
    const auto Found = FEntries.find(Key);
    if (Found == FEntries.end() || Found->second.LockedUntil <= ANow) return 0;
    const auto Left = std::chrono::ceil<std::chrono::seconds>(Found->second.LockedUntil - ANow);
    return static_cast<int32_t>(std::max<std::chrono::seconds::rep>(Left.count(), 1));
}

int32_t TFailedAttempts::Failed(const std::string& AAddress, TClock::time_point ANow) {
    const std::string Key = TIdStack::ClientAddressKey(AAddress);
    std::scoped_lock Guard(FLock);
    auto Found = FEntries.find(Key);
    if (Found != FEntries.end() && Forgotten(Found->second, ANow)) {
        FEntries.erase(Found);
        Found = FEntries.end();
    }
    if (Found == FEntries.end()) {
        if (FEntries.size() >= FCapacity) MakeRoom(ANow);
        Found = FEntries.emplace(Key, TEntry()).first;
    }
    TEntry& Entry = Found->second;
    ++Entry.Failures;
    Entry.LastFailure = ANow;
    if (Entry.Failures < FreeAttempts) return 0;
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

void TFailedAttempts::MakeRoom(TClock::time_point ANow) {
    std::erase_if(FEntries, [this, ANow](const auto& AItem) { return Forgotten(AItem.second, ANow); });
    if (FEntries.size() < FCapacity || FEntries.empty()) return;
    const auto Quietest = std::min_element(FEntries.begin(), FEntries.end(), [](const auto& A, const auto& B) {
        return A.second.LastFailure < B.second.LastFailure;
    });
    FEntries.erase(Quietest);
}
