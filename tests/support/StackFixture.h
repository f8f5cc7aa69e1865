#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

/// Gives a test a socket stack, as a live component does in the program: the
/// platform's own when none exists, freed again afterwards. Tests using it make
/// no components of their own (the first would install a stack of its own).
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (TheStack != nullptr) return;
        FStack = CreatePlatformStack();
        TheStack = FStack.get();
    }
    void TearDown() override {
        if (!FStack) return;
        TheStack = nullptr;
        FStack.reset();
    }

private:
    std::unique_ptr<TIdStack> FStack;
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
