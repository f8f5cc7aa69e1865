/*
 * Implements an owning list whose items point back to it. Items enter through Insert, which sets
 * that back pointer; Delete and Clear take an item out of the list before destroying it, while
 * Extract hands it to the caller. Items do not store their position, so Index is a linear search.
 */
#include "platform/Collection.h"

#include <algorithm>

#include "platform/Exception.h"

TCollectionItem::TCollectionItem(TCollection* ACollection) : FCollection(ACollection) {}

TCollectionItem::~TCollectionItem() = default;

int TCollectionItem::Index() const { return FCollection ? FCollection->IndexOf(this) : -1; }

TCollection::TCollection(TCollectionItemClass AItemClass) : FItemClass(std::move(AItemClass)) {}

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Add() {
    if (!FItemClass) throw EPlatformError("Collection has no item class");
    return Insert(FItemClass(this));
}

TCollectionItem* TCollection::Insert(std::unique_ptr<TCollectionItem> AItem) {
    if (!AItem) return nullptr;
    AItem->FCollection = this;
    FItems.push_back(std::move(AItem));
    return FItems.back().get();
}

TCollectionItem* TCollection::Items(int Index) const {
    if (Index < 0 || Index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[static_cast<size_t>(Index)].get();
}

int TCollection::IndexOf(const TCollectionItem* AItem) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == AItem) return static_cast<int>(i);
    // Also reached for an item constructed with this collection but not inserted yet: its Index is
    // -1 although Collection() is set.
    return -1;
}

void TCollection::Delete(int Index) {
    if (Index < 0 || Index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
    // Take the item out before destroying it, so its destructor sees a
    // consistent collection.
    std::unique_ptr<TCollectionItem> item = std::move(FItems[static_cast<size_t>(Index)]);
    FItems.erase(FItems.begin() + Index);
}

void TCollection::Clear() {
    while (!FItems.empty()) {
        // Destroyed at the end of each pass, after pop_back, so an item's destructor that asks for
        // its Index gets -1.
        std::unique_ptr<TCollectionItem> item = std::move(FItems.back());
        FItems.pop_back();
    }
}

std::unique_ptr<TCollectionItem> TCollection::Extract(TCollectionItem* AItem) {
    int i = IndexOf(AItem);
    if (i < 0) return nullptr;
    std::unique_ptr<TCollectionItem> item = std::move(FItems[static_cast<size_t>(i)]);
    FItems.erase(FItems.begin() + i);
    item->FCollection = nullptr;
    return item;
}

void TCollection::Assign(const TPersistent& Source) {
    if (auto* src = dynamic_cast<const TCollection*>(&Source)) {
        // Self-assignment must stop here, since Clear would destroy the very items about to be
        // copied.
        if (src == this) return;
        Clear();
        // New items come from this collection's item class, not the source's, so the item's own
        // Assign decides whether the two types fit.
        for (const auto& item : src->FItems) Add()->Assign(*item);
        return;
    }
    TPersistent::Assign(Source);
}
