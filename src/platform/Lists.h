#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

/// A list of pointers that it does not own, in insertion order. Not thread-safe.
template <class T>
class TList {
public:
    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    T* Items(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
    T* operator[](int Index) const { return Items(Index); }
    /// Appends; returns the new index.
    int Add(T* Item) {
        FItems.push_back(Item);
        return Count() - 1;
    }
    int IndexOf(const T* Item) const {
        auto it = std::find(FItems.begin(), FItems.end(), Item);
        return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
    }
    /// Removes the first occurrence; returns its former index or -1.
    int Remove(const T* Item) {
        int i = IndexOf(Item);
        if (i >= 0) FItems.erase(FItems.begin() + i);
        return i;
    }
    void Delete(int Index) { FItems.erase(FItems.begin() + Index); }
    void Clear() noexcept { FItems.clear(); }
    std::vector<T*>& Vector() noexcept { return FItems; }
    const std::vector<T*>& Vector() const noexcept { return FItems; }

private:
    std::vector<T*> FItems;
};

/// A pointer list with its own lock. The list is reached only through
/// LockList(), whose guard holds the lock for its lifetime:
///
///     { auto List = Threads.LockList(); for (T* t : *List) ...; }
///
/// Add/Remove/Clear/Count lock for one operation each. The lock is re-enterable: code
/// run while a guard is held (a handler called for each item) may use the list itself.
template <class T>
class TThreadList {
public:
    class TLockedList {
    public:
        TLockedList(std::recursive_mutex& M, std::vector<T*>& V) : FGuard(M), FList(&V) {}
        std::vector<T*>& operator*() const noexcept { return *FList; }
        std::vector<T*>* operator->() const noexcept { return FList; }

    private:
        std::unique_lock<std::recursive_mutex> FGuard;
        std::vector<T*>* FList;
    };

    TLockedList LockList() { return TLockedList(FLock, FItems); }

    /// Appends unless Item is already present (duplicates are ignored).
    void Add(T* Item) {
        std::scoped_lock Guard(FLock);
        if (std::find(FItems.begin(), FItems.end(), Item) == FItems.end()) FItems.push_back(Item);
    }
    /// Removes Item if present; returns whether it was.
    bool Remove(const T* Item) {
        std::scoped_lock Guard(FLock);
        auto it = std::find(FItems.begin(), FItems.end(), Item);
        if (it == FItems.end()) return false;
        FItems.erase(it);
        return true;
    }
    void Clear() {
        std::scoped_lock Guard(FLock);
        FItems.clear();
    }
    int Count() const {
        std::scoped_lock Guard(FLock);
        return static_cast<int>(FItems.size());
    }

private:
    mutable std::recursive_mutex FLock;  // guards FItems
    std::vector<T*> FItems;
};
