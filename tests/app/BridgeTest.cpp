// The bridge's own rules, without the network: which numbers may reach the softphone,
// how a refused one is shown, and how log lines travel from workers to the view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingView.h"
#include "app/DialRules.h"
#include "app/LogHandOver.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"

namespace {

using namespace std::string_literals;

TEST(BridgeNumbers, OnlyNumbersThatCannotChangeTheCommandAreSafe) {
    struct Case {
        std::string Number;
        bool Safe;
    };
    const std::vector<Case> Cases = {
        {"", true},
        {"+79998877666", true},
        {"all=5", true},
        {"1%262", true},         // stays escaped: nothing decodes it on the way
        {"\x80\xe9\xfe", true},  // 8-bit text of the code page
        {" 1 2", true},
        {"1&HookOn", false},
        {"1\rHookOn", false},
        {"1\nHookOn", false},
        {"\t", false},
        {"\x1f", false},
        {"1\x7f", false},
        {"1\xff\xf4", false},  // 255 would start a Telnet command
        {"\0"s, false},
    };
    for (const Case& C : Cases) EXPECT_EQ(C.Safe, IsSafeNumber(C.Number)) << EscapeForLog(C.Number);
}

TEST(BridgeNumbers, PercentEscapesAreDecodedAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {"%2B79998877666", "+79998877666"},  // encodeURIComponent, Python's quote
        {"+7%20999%20887", "+7 999 887"},    // a "+" stays: no form decoding
        {"%2b1", "+1"},
        {"%23%2A", "#*"},
        {"%0D%0AHookOn", "\r\nHookOn"},
        {"1%00", "1\0"s},
        {"100%", "100%"},  // a "%" without two hex digits stays
        {"1%2", "1%2"},
        {"1%G0", "1%G0"},
        {"%%41", "%A"},
        {"%252B", "%2B"},  // decoded once
        {"", ""},
    };
    for (const auto& [Raw, Meant] : Cases) EXPECT_EQ(Meant, DecodeNumber(Raw)) << Raw;
    // What the unsafe-number rule then refuses.
    EXPECT_FALSE(IsSafeNumber(DecodeNumber("1%0D%0AHookOn")));
    EXPECT_FALSE(IsSafeNumber(DecodeNumber("1%26HookOn")));
    EXPECT_TRUE(IsSafeNumber(DecodeNumber("%2B7%20%23")));
}

TEST(BridgeNumbers, CallPathAndTheMethodsThatDial) {
    for (const auto& [Path, Call] : std::vector<std::pair<std::string, bool>>{{"/make_call=1", true},
                                                                              {"/abc/make_call=5", true},
                                                                              {"/make_call=", true},
                                                                              {"make_call=1", false},
                                                                              {"/", false},
                                                                              {"/make_call", false},
                                                                              {"*", false}})
        EXPECT_EQ(Call, IsCallPath(Path)) << Path;
    for (const auto& [Method, Dials] : std::vector<std::pair<std::string, bool>>{
             {"GET", true}, {"POST", false}, {"HEAD", false}, {"PUT", false}, {"get", false}})
        EXPECT_EQ(Dials, DialsOnMethod(Method)) << Method;
}

TEST(BridgeNumbers, EscapedFormShowsNoRawControlByte) {
    EXPECT_EQ("1\\x0DHookOn", EscapeForLog("1\rHookOn"));
    EXPECT_EQ("\\x00\\x1F\\x7F\\xFF", EscapeForLog("\0\x1f\x7f\xff"s));
    EXPECT_EQ("a\\\\x0D", EscapeForLog("a\\x0D"));  // a literal backslash cannot pose as an escape
    EXPECT_EQ("1&2 \xe9", EscapeForLog("1&2 \xe9"));
    // Characters that turn the direction of what follows or show nothing, in UTF-8.
    const std::pair<const char*, const char*> Hidden[] = {
        {"+7\u202E999", "+7\\xE2\\x80\\xAE999"},  // right-to-left override
        {"\u202A\u202B\u202C\u202D", "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
        {"1\u20662\u2069", "1\\xE2\\x81\\xA62\\xE2\\x81\\xA9"},  // isolates
        {"\u2067\u2068", "\\xE2\\x81\\xA7\\xE2\\x81\\xA8"},
        {"\u200E\u200F\u061C", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"},  // marks
        {"a\u2028b\u2029", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},              // line breaks of their own
        {"\u0085\u009F", "\\xC2\\x85\\xC2\\x9F"},                            // C1 controls
        // Their neighbours stay as they are, and so does a sequence cut short.
        {"\u2065\u206A\u2027\u202F\u00A0", "\u2065\u206A\u2027\u202F\u00A0"},
        {"1\xE2\x80", "1\xE2\x80"},
    };
    for (const auto& [Text, Escaped] : Hidden) EXPECT_EQ(Escaped, EscapeForLog(Text)) << Escaped;
}

TEST(BridgeNumbers, PortsKeepTheirValueOnlyWithinSixteenBits) {
    EXPECT_TRUE(IsValidPort(0));
    EXPECT_TRUE(IsValidPort(65535));
    EXPECT_FALSE(IsValidPort(65536));
    EXPECT_FALSE(IsValidPort(-1));
}

TEST(LogHandOver, WorkerLinesReachTheViewOnTheMainThreadInOrder) {
    constexpr int Threads = 4;
    constexpr int PerThread = 250;
    TRecordingView View;
    TLogHandOver Log(View);
    Log.Append("first, from the main thread");
    ASSERT_EQ(1u, View.Lines.size()) << "a main-thread line goes to the view at once";

    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&Log, T] {
            for (int I = 0; I < PerThread; ++I) Log.Append(std::to_string(T) + ":" + std::to_string(I));
        });
    for (auto& W : Workers) W.join();
    const uint64_t Start = TickCountMs();
    while (View.Lines.size() < 1 + Threads * PerThread && TickCountMs() - Start < 30000) CheckSynchronize(10);

    EXPECT_EQ(0, View.OffMainThread);
    ASSERT_EQ(static_cast<size_t>(1 + Threads * PerThread), View.Lines.size());
    std::map<int, int> Next;
    for (size_t K = 1; K < View.Lines.size(); ++K) {
        const std::string& Line = View.Lines[K];
        const int T = std::stoi(Line.substr(0, Line.find(':')));
        EXPECT_EQ(Next[T]++, std::stoi(Line.substr(Line.find(':') + 1))) << Line;
    }
}

TEST(LogHandOver, DetachDeliversQueuedLinesAndDropsLaterOnes) {
    auto View = std::make_unique<TRecordingView>();
    auto Log = std::make_unique<TLogHandOver>(*View);
    std::thread([&] { Log->Append("queued before detach"); }).join();
    Log->Detach();
    EXPECT_EQ(std::vector<std::string>{"queued before detach"}, View->Lines);

    // A line still on its way when the view is gone must not reach it.
    std::thread([&] { Log->Append("too late"); }).join();
    View.reset();
    CheckSynchronize(0);
    Log.reset();
    CheckSynchronize(0);
}

/// A view that takes lines on any thread, and can hold one line up inside AppendLog.
class TAnyThreadView : public TMainView {
public:
    void AppendLog(const std::string& ALine) override {
        {
            std::unique_lock Guard(Lock);
            Entered = true;
            Changed.notify_all();
            Changed.wait(Guard, [&] { return !Holding; });
            Lines.push_back(ALine);
        }
        if (!IsMainThread()) OffMainThread.fetch_add(1);
    }
    void SetStatusLine(const std::string&) override {}
    bool AppendsOnAnyThread() const noexcept override { return true; }

    std::mutex Lock;
    std::condition_variable Changed;
    bool Holding = false;
    bool Entered = false;
    std::vector<std::string> Lines;
    std::atomic<int> OffMainThread{0};
};

TEST(LogHandOver, AViewForAnyThreadGetsWorkerLinesAtOnce) {
    TAnyThreadView View;
    TLogHandOver Log(View);
    std::thread([&] { Log.Append("from a worker"); }).join();
    // No hand-over was pumped.
    EXPECT_EQ(std::vector<std::string>{"from a worker"}, View.Lines);
    EXPECT_EQ(1, View.OffMainThread.load());
}

TEST(LogHandOver, DetachWaitsForALineBeingAppendedOnAnotherThread) {
    auto View = std::make_unique<TAnyThreadView>();
    auto Log = std::make_unique<TLogHandOver>(*View);
    View->Holding = true;
    std::thread Worker([&] { Log->Append("in progress"); });
    {
        std::unique_lock Guard(View->Lock);
        View->Changed.wait(Guard, [&] { return View->Entered; });
    }
    std::thread Release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::scoped_lock Guard(View->Lock);
        View->Holding = false;
        View->Changed.notify_all();
    });
    Log->Detach();
    {
        // Detach returned only once the line was in: the view may go now.
        std::scoped_lock Guard(View->Lock);
        EXPECT_EQ(std::vector<std::string>{"in progress"}, View->Lines);
    }
    Worker.join();
    Release.join();
    std::thread([&] { Log->Append("too late"); }).join();
    EXPECT_EQ(1u, View->Lines.size());
    View.reset();
    Log.reset();
}

}  // namespace
