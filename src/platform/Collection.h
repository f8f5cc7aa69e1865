#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Persistent.h"

class TCollection;

/// An item of a TCollection. Constructed with the collection it is meant for
/// (or null for a standalone item); the constructor may read the collection's
/// settings but does not insert itself: TCollection::Add does that and owns it.
class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* ACollection);
    ~TCollectionItem() override;

    /// The collection that owns this item (or was given at construction), or null.
    TCollection* Collection() const noexcept { return FCollection; }
    /// Position in the collection from 0, or -1 when not in one.
    int Index() const;

private:
    friend class TCollection;
    TCollection* FCollection;
};

/// Makes a new item for a collection (the item class).
using TCollectionItemClass = std::function<std::unique_ptr<TCollectionItem>(TCollection*)>;

/// A list of items it owns, all made by one item class. Not thread-safe.
///
/// Assign from another collection clears this one and, for each source item,
/// adds a new item and assigns it from the source item.
class TCollection : public TPersistent {
public:
    explicit TCollection(TCollectionItemClass AItemClass);
    ~TCollection() override;

    /// Makes a new item with the item class, appends it and returns it (owned here).
    TCollectionItem* Add();
    /// Appends an item made elsewhere; takes ownership. Returns it.
    TCollectionItem* Insert(std::unique_ptr<TCollectionItem> AItem);
    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    /// Raises EListError for a bad index.
    TCollectionItem* Items(int Index) const;
    int IndexOf(const TCollectionItem* AItem) const;
    /// Destroys the item at Index.
    void Delete(int Index);
    /// Destroys every item (last first).
    void Clear();
    /// Gives up ownership of AItem without destroying it (null if not here).
    std::unique_ptr<TCollectionItem> Extract(TCollectionItem* AItem);

    void Assign(const TPersistent& Source) override;

    /// Typed access for derived collections.
    template <class T>
    T* ItemAs(int Index) const {
        return static_cast<T*>(Items(Index));
    }

private:
    TCollectionItemClass FItemClass;
    std::vector<std::unique_ptr<TCollectionItem>> FItems;
};

/// A collection that knows the object it belongs to (a server's bindings know
/// the server). The owner pointer does not own.
class TOwnedCollection : public TCollection {
public:
    TOwnedCollection(TPersistent* AOwner, TCollectionItemClass AItemClass)
        : TCollection(std::move(AItemClass)), FOwner(AOwner) {}
    TPersistent* Owner() const noexcept { return FOwner; }

private:
    TPersistent* FOwner;
};
