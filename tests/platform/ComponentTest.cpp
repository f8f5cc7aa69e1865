/*
 * Exercises component ownership, notifications and loading. A probe class writes its destruction,
 * its loaded calls and the loss of a watched component into a journal shared by the probes of one
 * test, and the order of the entries is what several tests compare. Owned children are deleted by
 * their owner or leave it when destroyed early, and free notifications link components that do not
 * own each other. The last test lets several threads add and remove children of one owner at the
 * same time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Component.h"

namespace {

// Records destruction order and notifications into a shared journal.
class TProbe : public TComponent {
public:
    TProbe(TComponent* AOwner, std::string AName, std::vector<std::string>& AJournal)
        : TComponent(AOwner), FJournal(AJournal) {
        SetName(std::move(AName));
    }
    // This body runs before the base destructor, so Name is still available, and a parent's entry
    // is written before the children are deleted.
    ~TProbe() override { FJournal.push_back("~" + Name()); }

    TComponent* Watched = nullptr;
    int LoadedCalls = 0;

protected:
    void Loaded() override {
        ++LoadedCalls;
        FJournal.push_back("loaded " + Name());
    }
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        // Other components' notices arrive here too, so both the operation and the address are
        // checked before the pointer is cleared.
        if (Operation == opRemove && AComponent == Watched) {
            Watched = nullptr;
            FJournal.push_back(Name() + " forgot " + AComponent->Name());
        }
    }

private:
    // Held by reference: the vector must outlive the probes, because their destructors still write
    // to it. The tests declare it first for that reason.
    std::vector<std::string>& FJournal;
};

class TThrowsInConstructor : public TComponent {
public:
    // The base constructor has already registered the object with its owner when the body throws.
    // C++ then runs the base destructor, which is where the entry has to be taken out again.
    explicit TThrowsInConstructor(TComponent* AOwner) : TComponent(AOwner) { throw std::runtime_error("boom"); }
};

TEST(Component, OwnerDestroysOwnedInReverseOrder) {
    std::vector<std::string> journal;
    auto* owner = new TProbe(nullptr, "owner", journal);
    new TProbe(owner, "a", journal);
    auto* b = new TProbe(owner, "b", journal);
    new TProbe(b, "b1", journal);
    new TProbe(owner, "c", journal);
    EXPECT_EQ(owner->ComponentCount(), 3);
    EXPECT_EQ(owner->Components(1), b);
    // Names are matched without regard to case: "B" finds the child named "b".
    EXPECT_EQ(owner->FindComponent("B"), b);
    delete owner;
    // The owner logs itself and then deletes its children last to first: c, b, a. Since b does the
    // same with its own child, ~b1 comes right after ~b and before ~a.
    EXPECT_EQ(journal, (std::vector<std::string>{"~owner", "~c", "~b", "~b1", "~a"}));
}

TEST(Component, EarlyDestructionUnregistersFromOwner) {
    std::vector<std::string> journal;
    TProbe owner(nullptr, "owner", journal);
    {
        // The child dies at the end of the inner block while the owner lives on. If it stayed in
        // the owner's list, the owner would later delete it a second time.
        std::unique_ptr<TProbe> child = std::make_unique<TProbe>(&owner, "child", journal);
        EXPECT_EQ(owner.ComponentCount(), 1);
    }
    EXPECT_EQ(owner.ComponentCount(), 0);
    // A constructor that throws must leave no dangling entry behind.
    EXPECT_THROW(new TThrowsInConstructor(&owner), std::runtime_error);
    EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(Component, FreeNotificationTellsEitherSide) {
    std::vector<std::string> journal;
    TProbe a(nullptr, "a", journal);
    auto* b = new TProbe(nullptr, "b", journal);
    a.Watched = b;
    a.FreeNotification(b);
    delete b;
    EXPECT_EQ(a.Watched, nullptr);

    // The link is two-way: destroying the watcher leaves the other side clean
    // (ASan would catch a later notification sent to the dead watcher).
    auto* c = new TProbe(nullptr, "c", journal);
    auto* d = new TProbe(nullptr, "d", journal);
    c->Watched = d;
    c->FreeNotification(d);
    delete c;
    delete d;

    // Removing the watch stops the notice.
    auto* e = new TProbe(nullptr, "e", journal);
    a.Watched = e;
    a.FreeNotification(e);
    a.RemoveFreeNotification(e);
    delete e;
    // No notice came, so the pointer keeps its old value. It is compared as an address and must
    // not be dereferenced, since the object is gone.
    EXPECT_EQ(a.Watched, e);
}

TEST(Component, OwnerIsToldWhenChildrenJoinAndLeave) {
    struct TOwner : TComponent {
        TOwner() : TComponent(nullptr) {}
        std::vector<std::pair<TComponent*, TOperation>> Seen;
        // The owner hears of the child during its construction and again during its destruction.
        // The pairs hold bare addresses, which are still good for comparing after the delete.
        void Notification(TComponent* AComponent, TOperation Operation) override {
            TComponent::Notification(AComponent, Operation);
            Seen.emplace_back(AComponent, Operation);
        }
    } owner;
    auto* child = new TComponent(&owner);
    delete child;
    ASSERT_EQ(owner.Seen.size(), 2u);
    EXPECT_EQ(owner.Seen[0], std::make_pair(child, opInsert));
    EXPECT_EQ(owner.Seen[1], std::make_pair(child, opRemove));
}

TEST(Component, EndLoadingCallsLoadedOnceChildrenFirst) {
    std::vector<std::string> journal;
    TProbe owner(nullptr, "owner", journal);
    auto* child = new TProbe(&owner, "child", journal);
    owner.BeginLoading();
    child->BeginLoading();
    EXPECT_TRUE(owner.ComponentState() & csLoading);
    // One call on the owner also finishes loading for the child, whose Loaded runs first, so a
    // parent's Loaded can count on finished children. The second call finds the loading state
    // already cleared and adds no journal entry.
    owner.EndLoading();
    owner.EndLoading();
    EXPECT_FALSE(owner.ComponentState() & csLoading);
    EXPECT_EQ(owner.LoadedCalls, 1);
    EXPECT_EQ(child->LoadedCalls, 1);
    EXPECT_EQ(journal, (std::vector<std::string>{"loaded child", "loaded owner"}));
}

TEST(Component, InsertComponentMovesOwnership) {
    std::vector<std::string> journal;
    TProbe first(nullptr, "first", journal);
    TProbe second(nullptr, "second", journal);
    auto* c = new TProbe(&first, "c", journal);
    // Inserting into a new owner must also remove the component from the old one, or both would
    // delete it when they are destroyed.
    second.InsertComponent(c);
    EXPECT_EQ(first.ComponentCount(), 0);
    EXPECT_EQ(second.ComponentCount(), 1);
    EXPECT_EQ(c->Owner(), &second);
}

}  // namespace

namespace {

TEST(Component, ChildrenOfOneOwnerComeAndGoOnManyThreads) {
    TComponent owner(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&owner] {
            // Each thread creates and deletes its own children, but all of them change the same
            // owner's list: 4 × 500 = 2000 insertions and as many removals, which must leave it
            // empty.
            for (int i = 0; i < 500; ++i) {
                auto* c = new TComponent(&owner);
                delete c;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(owner.ComponentCount(), 0);
}

}  // namespace
