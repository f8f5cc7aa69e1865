// The listen queue the server asks the system for, read back from the system's own table
// of listening sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "server/IdTCPServer.h"
#include "stack/IdStack.h"

namespace {

/// The queue length the system reports for the socket listening on 127.0.0.1:APort, or
/// -1 when there is none.
int SystemListenQueue(int APort) {
    const std::string Command = "ss -ltnH 'sport = :" + std::to_string(APort) + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> Pipe(popen(Command.c_str(), "r"), pclose);
    if (!Pipe) return -1;
    char Line[512];
    while (fgets(Line, sizeof(Line), Pipe.get()) != nullptr) {
        // State, current queue, queue length, local address, peer address.
        std::istringstream Fields(Line);
        std::string State, Local;
        int Waiting = 0, Length = -1;
        if (Fields >> State >> Waiting >> Length >> Local && Local == "127.0.0.1:" + std::to_string(APort))
            return Length;
    }
    return -1;
}

/// A server listening on 127.0.0.1 at a port the system picks.
int Activate(TIdTCPServer& AServer) {
    if (AServer.Bindings()->Count() == 0) {
        TIdSocketHandle* Binding = AServer.Bindings()->AddBinding();
        Binding->SetIP("127.0.0.1");
        Binding->SetPort(0);
    }
    AServer.SetActive(true);
    return AServer.Bindings()->BindingAt(0)->Port();
}

TEST(TCPServerListenBacklog, DefaultIsFiveAndASetValueIsUsedAtTheNextActivation) {
    TIdTCPServer Server(nullptr);
    Server.OnExecute = [](TIdPeerThread* AThread) { AThread->ServedConnection()->DropConnection(); };
    EXPECT_EQ(5, Server.ListenBacklog());
    int Port = Activate(Server);
    ASSERT_NE(0, Port);
    EXPECT_EQ(5, SystemListenQueue(Port));

    // Changed while active: the socket already listening keeps its queue.
    Server.SetListenBacklog(200);
    EXPECT_EQ(5, SystemListenQueue(Port));
    Server.SetActive(false);

    Server.Bindings()->BindingAt(0)->SetPort(0);
    Port = Activate(Server);
    EXPECT_EQ(200, SystemListenQueue(Port));
    Server.SetActive(false);
}

}  // namespace
