/*
 * Exercises an owned collection through a small item type that carries a port and a host. The
 * collection's factory makes each item and passes itself to the constructor, which copies the
 * collection's default port at that moment. The tests then follow items as they are added,
 * deleted, copied between collections and extracted, checking index, owner and count after each
 * step. Assignment between unrelated types has to end in a conversion error.
 */
#include <gtest/gtest.h>

#include "platform/Collection.h"
#include "platform/Exception.h"

namespace {

// A collection with a setting its items copy when they are made, as server
// bindings take the collection's default port.
class TPortItem;

class TPortCollection : public TOwnedCollection {
public:
    // Defined below TPortItem, because the factory's make_unique needs the complete item type.
    explicit TPortCollection(TPersistent* AOwner);
    int DefaultPort = 0;
    TPortItem* Items(int Index) const { return ItemAs<TPortItem>(Index); }
};

class TPortItem : public TCollectionItem {
public:
    explicit TPortItem(TCollection* ACollection) : TCollectionItem(ACollection) {
        // The cast yields null for a null collection or one of another type, and Port then keeps
        // its initial 0. The value is copied once, so a later change of DefaultPort leaves
        // existing items alone.
        if (auto* c = dynamic_cast<TPortCollection*>(ACollection)) Port = c->DefaultPort;
    }
    void Assign(const TPersistent& Source) override {
        if (auto* s = dynamic_cast<const TPortItem*>(&Source)) {
            Port = s->Port;
            Host = s->Host;
            return;
        }
        // A source of another type goes to the base class, which raises the conversion error.
        TCollectionItem::Assign(Source);
    }
    int Port = 0;
    std::string Host;
};

TPortCollection::TPortCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* C) { return std::make_unique<TPortItem>(C); }) {}

class TOther : public TPersistent {};

TEST(Collection, AddUsesItemClassAndKnowsIndexAndCollection) {
    TOther owner;
    TPortCollection c(&owner);
    EXPECT_EQ(c.Owner(), &owner);
    c.DefaultPort = 8080;
    auto* a = static_cast<TPortItem*>(c.Add());
    c.DefaultPort = 81;
    auto* b = static_cast<TPortItem*>(c.Add());
    EXPECT_EQ(a->Port, 8080);
    EXPECT_EQ(b->Port, 81);
    EXPECT_EQ(c.Count(), 2);
    EXPECT_EQ(a->Index(), 0);
    EXPECT_EQ(b->Index(), 1);
    EXPECT_EQ(b->Collection(), &c);
    // Deleting the first item shifts the second from index 1 to 0 without replacing the object, so
    // b stays valid and index 1 is now out of range.
    c.Delete(0);
    EXPECT_EQ(b->Index(), 0);
    EXPECT_EQ(c.Items(0), b);
    EXPECT_THROW(c.Items(1), EListError);
    c.Clear();
    EXPECT_EQ(c.Count(), 0);
}

TEST(Collection, StandaloneItemHasNoIndex) {
    TPortItem item(nullptr);
    EXPECT_EQ(item.Collection(), nullptr);
    EXPECT_EQ(item.Index(), -1);
}

TEST(Collection, AssignRebuildsItemsFromSource) {
    TPortCollection src(nullptr), dst(nullptr);
    for (int p : {1, 2, 3}) {
        auto* i = static_cast<TPortItem*>(src.Add());
        i->Port = p;
        i->Host = "h" + std::to_string(p);
    }
    // The target starts with one item of its own. A count of 3 rather than 4 after the assignment
    // shows that the old contents are dropped first.
    dst.Add();
    dst.Assign(src);
    ASSERT_EQ(dst.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dst.Items(i)->Port, i + 1);
        EXPECT_EQ(dst.Items(i)->Host, "h" + std::to_string(i + 1));
        // The fields match but the objects differ: each collection owns its own copies.
        EXPECT_NE(dst.Items(i), src.Items(i));
    }
}

TEST(Collection, AssignFromUnrelatedTypeNamesBothClasses) {
    TPortItem item(nullptr);
    TOther other;
    try {
        item.Assign(other);
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        // The message names the source first and the target second. The checks below search for
        // the bare class name within ClassName, so they allow for text around it.
        EXPECT_EQ(e.Message(), "Cannot assign a " + other.ClassName() + " to a " + item.ClassName());
        EXPECT_NE(other.ClassName().find("TOther"), std::string::npos);
        EXPECT_NE(item.ClassName().find("TPortItem"), std::string::npos);
    }
    TPortCollection c(nullptr);
    EXPECT_THROW(c.Assign(item), EConvertError);
}

TEST(Collection, ExtractGivesUpOwnership) {
    TPortCollection c(nullptr);
    auto* a = c.Add();
    // The returned pointer now owns the item, so a stays valid until the end of the test although
    // the collection is empty. Its index is -1, as for an item that never had a collection.
    std::unique_ptr<TCollectionItem> taken = c.Extract(a);
    EXPECT_EQ(taken.get(), a);
    EXPECT_EQ(c.Count(), 0);
    EXPECT_EQ(a->Index(), -1);
}

}  // namespace
