/*
 * The default intercept watches without interfering: attaching stores the handle before raising
 * OnConnect, so a handler can read BoundHandle, and the traffic hooks do nothing until a derived
 * class overrides them.
 */
#include "connection/IdIntercept.h"

void TIdConnectionIntercept::AttachSocket(TIdSocketHandle* ASocket) {
    FBoundHandle = ASocket;
    if (OnConnect) OnConnect(this);
}

void TIdConnectionIntercept::NoteReceived(const void* /*AData*/, int32_t /*ACount*/) {}

void TIdConnectionIntercept::NoteSent(const void* /*AData*/, int32_t /*ACount*/) {}

void TIdConnectionIntercept::DetachSocket() { FBoundHandle = nullptr; }

int32_t TIdConnectionIntercept::ReceiveInto(void* /*ABuffer*/, int32_t /*ACapacity*/) { return 0; }

int32_t TIdConnectionIntercept::SendFrom(const void* /*AData*/, int32_t /*ACount*/) { return 0; }
