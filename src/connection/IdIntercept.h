#pragma once

#include <atomic>
#include <cstdint>

#include "util/IdBaseComponent.h"

class TIdSocketHandle;

/// Takes part in one connection's traffic: told of connect and close, shown
/// every block received and sent, and, when HandlesReceive/HandlesSend is set,
/// doing the receiving or sending itself (0 = peer closed, -1 = socket error,
/// exactly like the socket). Called on whichever thread reads or writes the
/// connection, possibly two at once.
class TIdConnectionIntercept : public TIdBaseComponent {
public:
    explicit TIdConnectionIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

    /// Remembers the handle (not owned) and raises OnConnect.
    virtual void AttachSocket(TIdSocketHandle* ASocket);
    virtual void NoteReceived(const void* AData, int32_t ACount);
    virtual void NoteSent(const void* AData, int32_t ACount);
    /// Forgets the handle.
    virtual void DetachSocket();
    /// Used instead of the socket receive when HandlesReceive is set.
    virtual int32_t ReceiveInto(void* ABuffer, int32_t ACapacity);
    /// Used instead of the socket send when HandlesSend is set.
    virtual int32_t SendFrom(const void* AData, int32_t ACount);

    /// The handle between attach and detach; not owned.
    TIdSocketHandle* BoundHandle() const noexcept { return FBoundHandle.load(); }
    bool HandlesReceive() const noexcept { return FHandlesReceive; }
    void SetHandlesReceive(bool AValue) noexcept { FHandlesReceive = AValue; }
    bool HandlesSend() const noexcept { return FHandlesSend; }
    void SetHandlesSend(bool AValue) noexcept { FHandlesSend = AValue; }

    TNotifyEvent OnConnect;

private:
    // A connection's teardown detaches it, and a connection may be torn down by its own
    // thread and by the thread stopping a server at the same moment.
    std::atomic<TIdSocketHandle*> FBoundHandle{nullptr};
    bool FHandlesReceive = false;
    bool FHandlesSend = false;
};

/// Gives each connection a TCP server accepts an intercept of its own.
class TIdServerIntercept : public TIdBaseComponent {
public:
    explicit TIdServerIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

    /// Prepares the intercept before the server starts; nothing calls it.
    virtual void Init() = 0;
    /// The intercept for the connection that owns ASocket. Who owns the result
    /// is the implementation's decision (give it an owner component).
    virtual TIdConnectionIntercept* InterceptFor(TIdSocketHandle* ASocket) = 0;
};
