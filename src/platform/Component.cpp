/*
 * Keeps two kinds of links between components: ownership, stored as FOwner on one side and
 * FComponents on the other, and mutual entries in FFreeNotifies. The destructor unwinds them in
 * order: owned components, then partners, then the owner. FListLock is held only while a list is
 * read or changed and is released before Notification, Loaded or a destructor runs, because the
 * mutex is not re-enterable and such a call may come back into the same component.
 */
#include "platform/Component.h"

#include <algorithm>

#include "platform/Exception.h"

TComponent::TComponent(TComponent* AOwner) {
    // The owner's Notification runs from here, before any derived constructor body, so on opInsert
    // it may rely only on the TComponent part of the new child.
    if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    FComponentState |= csDestroying;
    DestroyComponents();

    // Tell every partner, and make each forget us.
    std::vector<TComponent*> partners;
    {
        std::scoped_lock guard(FListLock);
        partners.swap(FFreeNotifies);
    }
    for (TComponent* p : partners) {
        // The partner's entry goes before its notice, so its Notification already finds this
        // component off its list.
        p->DetachFreeNotifyPartner(this);
        p->Notification(this, opRemove);
    }

    // This is also what lets the loop in DestroyComponents end: each deleted child leaves the list
    // here. If the owner is itself inside ~TComponent, its derived part is gone and only the base
    // Notification runs.
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
    // The lock is dropped while each one is destroyed because its destructor
    // calls back into RemoveComponent.
    for (;;) {
        TComponent* child = nullptr;
        {
            std::scoped_lock guard(FListLock);
            if (FComponents.empty()) break;
            child = FComponents.back();
        }
        delete child;  // removes itself from FComponents
    }
}

void TComponent::BeginLoading() { FComponentState |= csLoading; }

void TComponent::EndLoading() {
    std::vector<TComponent*> children;
    {
        std::scoped_lock guard(FListLock);
        children = FComponents;
    }
    for (TComponent* c : children)
        if (c->ComponentState() & csLoading) c->EndLoading();
    if (FComponentState & csLoading) {
        // Cleared before the call, so Loaded sees a component that is no longer loading, and a
        // repeated EndLoading does not call it again.
        FComponentState &= ~static_cast<unsigned>(csLoading);
        Loaded();
    }
}

void TComponent::SetDesigning(bool ADesigning) {
    if (ADesigning)
        FComponentState |= csDesigning;
    else
        FComponentState &= ~static_cast<unsigned>(csDesigning);
}

int TComponent::ComponentCount() const {
    std::scoped_lock guard(FListLock);
    return static_cast<int>(FComponents.size());
}

TComponent* TComponent::Components(int Index) const {
    std::scoped_lock guard(FListLock);
    if (Index < 0 || static_cast<size_t>(Index) >= FComponents.size())
        throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
    return FComponents[static_cast<size_t>(Index)];
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
    // Unnamed components hold an empty name, so without this check an empty AName would find the
    // first of them.
    if (AName.empty()) return nullptr;
    std::scoped_lock guard(FListLock);
    for (TComponent* c : FComponents) {
        const std::string& n = c->Name();
        if (n.size() == AName.size() && std::equal(n.begin(), n.end(), AName.begin(), [](char a, char b) {
                auto lower = [](char x) { return (x >= 'A' && x <= 'Z') ? char(x - 'A' + 'a') : x; };
                return lower(a) == lower(b);
            }))
            return c;
    }
    return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
    if (!AComponent || AComponent == this) return;
    if (AComponent->FOwner == this) return;
    // The old owner hears opRemove before this one hears opInsert. The call also sets FOwner to
    // null, so the new owner must be stored after it.
    if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
    {
        std::scoped_lock guard(FListLock);
        FComponents.push_back(AComponent);
    }
    AComponent->FOwner = this;
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    if (!AComponent) return;
    bool found = false;
    {
        std::scoped_lock guard(FListLock);
        auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
        if (it != FComponents.end()) {
            FComponents.erase(it);
            found = true;
        }
    }
    if (!found) return;
    AComponent->FOwner = nullptr;
    Notification(AComponent, opRemove);
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (!AComponent || AComponent == this) return;
    auto addTo = [](TComponent* Target, TComponent* Partner) {
        std::scoped_lock guard(Target->FListLock);
        auto& v = Target->FFreeNotifies;
        if (std::find(v.begin(), v.end(), Partner) == v.end()) v.push_back(Partner);
    };
    // The two locks are taken one after the other, never together, so two threads registering the
    // same pair from opposite ends cannot deadlock.
    addTo(this, AComponent);
    addTo(AComponent, this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent || AComponent == this) return;
    DetachFreeNotifyPartner(AComponent);
    AComponent->DetachFreeNotifyPartner(this);
}

void TComponent::DetachFreeNotifyPartner(TComponent* AComponent) {
    std::scoped_lock guard(FListLock);
    auto& v = FFreeNotifies;
    v.erase(std::remove(v.begin(), v.end(), AComponent), v.end());
}

void TComponent::Loaded() {}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    // No broadcast to the owned components: they may be coming and going on
    // other threads, so a component that refers to another registers with
    // FreeNotification instead.
    if (Operation == opRemove && AComponent) DetachFreeNotifyPartner(AComponent);
}
