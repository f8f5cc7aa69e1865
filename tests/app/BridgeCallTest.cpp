// A call through the whole bridge in this process, with a softphone stand-in: the call's
// log line reaches the view while the call goes on, without the main thread having to poll
// for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "RecordingView.h"
#include "app/Base.h"
#include "app/DialRules.h"
#include "connection/IdTCPClient.h"
#include "platform/IniFile.h"
#include "platform/MainThread.h"
#include "server/IdTCPServer.h"
#include "stack/IdSocketHandle.h"

namespace {

/// Takes command lines until "exit", then ends the session, as the softphone does.
class TSoftphoneStandIn {
public:
    TSoftphoneStandIn() : FServer(std::make_unique<TIdTCPServer>(nullptr)) {
        FServer->OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPServerConnection* Connection = AThread->ServedConnection();
            const std::string Line = Connection->ReadLine();
            {
                std::scoped_lock Guard(FLock);
                FLines.push_back(Line);
            }
            if (Line.find("exit") != std::string::npos) Connection->DropConnection();
        };
        TIdSocketHandle* Binding = FServer->Bindings()->AddBinding();
        Binding->SetIP("127.0.0.1");
        Binding->SetPort(0);
        FServer->SetActive(true);
        FPort = FServer->Bindings()->BindingAt(0)->Port();
    }
    int Port() const { return FPort; }
    std::vector<std::string> Lines() {
        std::scoped_lock Guard(FLock);
        return FLines;
    }
    /// The lines once ACount have arrived (they may still be on their way after the answer).
    std::vector<std::string> WaitLines(size_t ACount) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Lines().size() < ACount && std::chrono::steady_clock::now() < Deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Lines();
    }

private:
    std::mutex FLock;  // guards FLines
    std::vector<std::string> FLines;
    int FPort = 0;
    // Last, so that it goes first: its peer threads use the members above.
    std::unique_ptr<TIdTCPServer> FServer;
};

/// The whole answer to one request, read until the server closes.
std::string Exchange(int APort, const std::string& ARequest) {
    TIdTCPClient Client(nullptr);
    Client.SetHost("127.0.0.1");
    Client.SetPort(APort);
    Client.OpenConnection();
    Client.WriteText(ARequest);
    return Client.ReadAll();
}

bool Contains(const std::vector<std::string>& ALines, const std::string& ALine) {
    return std::find(ALines.begin(), ALines.end(), ALine) != ALines.end();
}

TEST(BridgeCall, TheCallsLogLineIsShownDuringItsPausesOrRightAfterItsAnswer) {
    struct Case {
        uint32_t Delay;
        bool ShownBeforeTheAnswer;
    };
    // Three pauses of half a second leave ample time to show the line before the answer,
    // even under the sanitizers or an emulator.
    for (const Case& C : {Case{0, false}, Case{500, true}}) {
        SCOPED_TRACE("Delay=" + std::to_string(C.Delay));
        TSoftphoneStandIn Softphone;
        TTempDir Dir;
        const int HttpPort = FreeTcpPort();
        Settings = std::make_unique<TIniFile>(Dir.WriteFile(
            "Options.ini", "[Telnet]\nHost=127.0.0.1\nPort=" + std::to_string(Softphone.Port()) +
                               "\nDelay=" + std::to_string(C.Delay) +
                               "\n[HTTP]\nBind=127.0.0.1\nPort=" + std::to_string(HttpPort) + "\n"));
        TRecordingView View;
        {
            TMainForm Form(View);
            ASSERT_TRUE(Contains(View.Lines, "WEB server start on " + std::to_string(HttpPort) + " port"))
                << View.Lines.back();
            const std::string Line = "Request for a set of numbers 5 was received";
            std::string Answer;
            std::thread Caller([&] {
                // The main thread is to be waiting by then: a line already queued when it
                // looks would be shown without any wake.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                Answer = Exchange(HttpPort, "GET /make_call=5 HTTP/1.1\r\n\r\n");
            });
            // Far longer than the call takes: only a wake makes the main thread show the line soon.
            constexpr auto Wait = std::chrono::seconds(60);
            const auto Start = std::chrono::steady_clock::now();
            while (!Contains(View.Lines, Line) && std::chrono::steady_clock::now() - Start < Wait)
                CheckSynchronize(static_cast<int>(std::chrono::milliseconds(Wait).count()));
            // The softphone's view of the call's progress: "HookOff" leaves one pause
            // before the answer, so it has surely arrived once the answer has been written.
            const size_t LinesWhenShown = Softphone.Lines().size();
            const auto Shown = std::chrono::steady_clock::now() - Start;
            Caller.join();
            EXPECT_TRUE(Contains(View.Lines, Line));
            EXPECT_LT(Shown, Wait / 2);
            if (C.ShownBeforeTheAnswer) {
                EXPECT_LT(LinesWhenShown, 3u) << "the line waited for the end of the call";
            }
            EXPECT_EQ(Answer.substr(Answer.size() - std::string(CallReceivedText).size()), CallReceivedText)
                << Answer;
            EXPECT_EQ(Softphone.WaitLines(4),
                      (std::vector<std::string>{"HookOn", "SetNumber 5", "HookOff", "exit"}));
        }
        Settings.reset();
    }
}

}  // namespace
