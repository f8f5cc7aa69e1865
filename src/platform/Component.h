#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Persistent.h"

/// What a free-notification reports.
enum TOperation { opInsert, opRemove };

/// Component state flags (a bit set).
enum TComponentStateFlag : unsigned {
    csLoading = 1u << 0,     ///< between BeginLoading and EndLoading
    csDesigning = 1u << 1,   ///< never set by the running system; kept for callers that test it
    csDestroying = 1u << 2,  ///< set as the destructor starts
};
using TComponentState = unsigned;

/// A named object that may own other components.
///
/// Ownership: a component constructed with an owner is destroyed by that owner:
/// the owner's destructor destroys its owned components in reverse order of
/// insertion, before anything else of the owner goes away. A component destroyed
/// earlier (by delete, or a unique_ptr) removes itself from its owner first, so a
/// derived constructor that throws leaves nothing dangling in the owner.
///
/// Free-notification: A->FreeNotification(B) makes A and B watch each other;
/// when either is destroyed, the other's Notification(dying, opRemove) runs
/// (from the dying component's destructor, on the destroying thread). An owner
/// also gets Notification(child, opInsert/opRemove) when a child joins or
/// leaves. Notices are not passed on to siblings: a component that refers to a
/// sibling registers with FreeNotification like any other.
///
/// Threading: each component's lists are guarded by its own mutex, which is
/// never held while calling out, so components may be created and destroyed
/// on different threads with the same owner; the owner's Notification then
/// runs on those threads, and an override must be safe for that. The caller
/// must not destroy one component on two threads at once, destroy a component
/// while another thread destroys its owner, or destroy two free-notification
/// partners at the same time on different threads.
class TComponent : public TPersistent {
public:
    /// Registers with AOwner (may be null) and tells it opInsert.
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* Owner() const noexcept { return FOwner; }

    const std::string& Name() const noexcept { return FName; }
    void SetName(const std::string& AName) { FName = AName; }

    TComponentState ComponentState() const noexcept { return FComponentState; }
    /// Sets csLoading (the state while a stored description is applied).
    void BeginLoading();
    /// Clears csLoading and then calls Loaded() on this component and, first,
    /// on every owned component that is still loading.
    void EndLoading();
    void SetDesigning(bool ADesigning);

    /// Number and list of the components this one owns (snapshot semantics
    /// under concurrency: the answer may be stale when other threads change it).
    int ComponentCount() const;
    TComponent* Components(int Index) const;
    TComponent* FindComponent(const std::string& AName) const;

    /// Ownership transfer; InsertComponent takes a component from its old owner.
    void InsertComponent(TComponent* AComponent);
    /// Releases AComponent from this owner without destroying it.
    void RemoveComponent(TComponent* AComponent);
    /// Destroys the owned components now, newest first. The destructor does
    /// this too; a derived owner calls it early when its owned components must
    /// go while the derived part still exists.
    void DestroyComponents();

    /// Ask to be told (Notification opRemove) when AComponent is destroyed, and
    /// tell AComponent when this one is. Null is ignored.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

protected:
    /// Called when loading ends (the TCP server activates itself here).
    virtual void Loaded();
    /// Called for insertions into / removals from this owner and for the
    /// destruction of free-notification partners. Overrides must call the base,
    /// which drops the watch on a removed component.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

private:
    void DetachFreeNotifyPartner(TComponent* AComponent);

    TComponent* FOwner = nullptr;
    std::string FName;
    TComponentState FComponentState = 0;
    mutable std::mutex FListLock;            // guards FComponents and FFreeNotifies
    std::vector<TComponent*> FComponents;    // owned, in insertion order
    std::vector<TComponent*> FFreeNotifies;  // partners, not owned
};
