#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "connection/IdComponent.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

/// Keeps TheStack alive for a test, as a live component does in the program.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override { FKeeper = std::make_unique<TIdComponent>(nullptr); }
    void TearDown() override { FKeeper.reset(); }

private:
    std::unique_ptr<TIdComponent> FKeeper;
};

/// A listening handle on 127.0.0.1 at a port the system chose.
inline void Listen(TIdSocketHandle& AListener, int ABacklog = 16) {
    AListener.OpenSocket();
    AListener.SetIP("127.0.0.1");
    AListener.SetPort(0);
    AListener.BindLocal();
    AListener.StartListening(ABacklog);
}

/// A client handle connected to the listener, and the accepted other end.
struct TConnectedPair {
    TIdSocketHandle Listener;
    TIdSocketHandle Client;
    TIdSocketHandle Server;

    TConnectedPair() {
        Listen(Listener);
        Client.OpenSocket();
        Client.SetPeerAddress("127.0.0.1", Listener.Port());
        if (Client.ConnectToPeer() != 0) TheStack->CheckSocketResult(-1);
        Server.AcceptConnection(Listener);
    }
};
