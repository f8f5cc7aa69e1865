// IdTCPConnectionWriteTest.cpp - the sending side of the connection, on real sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "PeerProcess.h"
#include "platform/Streams.h"
#include "stack/IdStack.h"

namespace {

/// A peer that records everything the client sends until the client closes.
class TRecordingPeer {
public:
    // The script stores its result only when RecvUntilClose returns, so FReceived stays empty
    // until the client has closed.
    TRecordingPeer() : FPeer([this](int AFd) { FReceived = RecvUntilClose(AFd); }) {}

    int Port() const { return FPeer.Port(); }
    /// Everything received; waits for the client's close.
    const std::string& Received() {
        // Joining makes the script's result safe to read from this thread. The client must be
        // closed before this call, or it waits without end.
        FPeer.Join();
        return FReceived;
    }

private:
    // Declared before FPeer so that it exists before the script can write to it and is destroyed
    // after the peer.
    std::string FReceived;
    TScriptedPeer FPeer;
};

std::vector<size_t> SizesOf(const std::vector<std::string>& ABlocks) {
    std::vector<size_t> sizes;
    for (const auto& block : ABlocks) {
        sizes.push_back(block.size());
    }
    return sizes;
}

std::string Pattern(size_t ASize) {
    std::string s(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i) {
        // The letters repeat every 26 bytes, so index 27 holds "b". As 32768 is no multiple of 26,
        // swapped or repeated pieces of that size would change the text.
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

}  // namespace

class ConnectionWrite : public ::testing::Test {
protected:
    // The intercept is attached from the start, so tests can check how the bytes were divided into
    // sends, which the peer cannot see.
    void SetUp() override { Client = ConnectedClient(Peer.Port(), &Intercept); }

    /// Closes the client and returns what the peer received.
    const std::string& Received() {
        // The drop has to come first, since the peer's result is complete only after the close.
        Client->DropConnection();
        return Peer.Received();
    }

    TRecordingPeer Peer;
    TRecordingIntercept Intercept;
    // Declared last and so destroyed first, while the intercept and the peer it uses still exist.
    std::unique_ptr<TIdTCPClient> Client;
};

TEST_F(ConnectionWrite, WriteLineIsOneSend) {
    Client->WriteLine("HookOn");
    // Text and line end must leave in a single block, not as two sends.
    EXPECT_EQ(Intercept.SentBlocks(), std::vector<std::string>{"HookOn\r\n"});
    EXPECT_EQ(Received(), "HookOn\r\n");
}

TEST_F(ConnectionWrite, BufferingWithoutThresholdSendsOnceAtTheEnd) {
    Client->BeginWriteBuffering();
    Client->WriteLine("one");
    Client->WriteLine("two");
    Client->WriteLine("three");
    // Without a threshold nothing leaves before EndWriteBuffering, however much is queued.
    EXPECT_TRUE(Intercept.SentBlocks().empty());
    Client->EndWriteBuffering();
    EXPECT_FALSE(Client->WriteBuffering());
    EXPECT_EQ(Intercept.SentBlocks(), std::vector<std::string>{"one\r\ntwo\r\nthree\r\n"});
    EXPECT_EQ(Received(), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(ConnectionWrite, BufferingThresholdSendsThatManyBytes) {
    const std::string text = Pattern(25);
    Client->BeginWriteBuffering(10);
    Client->WriteText(text);
    // One write of 25 bytes at a threshold of 10 releases a single block of 10. The other 15 stay
    // queued, although they exceed the threshold, until buffering ends.
    EXPECT_EQ(SizesOf(Intercept.SentBlocks()), std::vector<size_t>{10});
    Client->EndWriteBuffering();
    EXPECT_EQ(SizesOf(Intercept.SentBlocks()), (std::vector<size_t>{10, 15}));
    EXPECT_EQ(Received(), text);
}

TEST_F(ConnectionWrite, DiscardedQueueIsNeverSent) {
    Client->BeginWriteBuffering();
    Client->WriteLine("secret");
    Client->DiscardWriteQueue();
    // Ending after a discard finds an empty queue and sends nothing.
    Client->EndWriteBuffering();
    Client->WriteLine("after");
    EXPECT_EQ(Received(), "after\r\n");
}

TEST_F(ConnectionWrite, BeginningAgainDropsTheOldQueue) {
    Client->BeginWriteBuffering();
    Client->WriteText("old");
    // Beginning does not nest: the second call starts with an empty queue, and a single end is
    // enough to send "new".
    Client->BeginWriteBuffering();
    Client->WriteText("new");
    Client->EndWriteBuffering();
    EXPECT_EQ(Received(), "new");
}

TEST_F(ConnectionWrite, IntegersGoMostSignificantFirstWhenConverted) {
    Client->WriteInt32(0x01020304, true);
    EXPECT_EQ(Received(), std::string("\x01\x02\x03\x04", 4));
}

TEST_F(ConnectionWrite, StreamWithSizePrefix) {
    TStringStream stream("hello");
    Client->WriteStreamData(&stream, true, true);
    // The prefix is the size 5 in four bytes, most significant first, followed by the text: 9
    // bytes. The length is given because the literal starts with zero bytes.
    EXPECT_EQ(Received(), std::string("\x00\x00\x00\x05hello", 9));
}

TEST_F(ConnectionWrite, StreamFromItsPositionReportsTheRestAsWork) {
    TStringStream stream("0123456789");
    stream.SetPosition(3);
    std::vector<int32_t> begins;
    std::vector<int32_t> totals;
    int ends = 0;
    Client->OnWorkBegin = [&](TComponent*, TWorkMode AMode, int32_t AMax) {
        if (AMode == wkSend) begins.push_back(AMax);
    };
    Client->OnWork = [&](TComponent*, TWorkMode AMode, int32_t ACount) {
        if (AMode == wkSend) totals.push_back(ACount);
    };
    Client->OnWorkEnd = [&](TComponent*, TWorkMode AMode) { ends += AMode == wkSend; };
    Client->WriteStreamData(&stream, false, false);
    // Ten bytes from position 3 leave 7, and that is the total announced, not the size of the
    // stream.
    EXPECT_EQ(begins, std::vector<int32_t>{7});
    EXPECT_EQ(totals, std::vector<int32_t>{7});
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(Received(), "3456789");
}

TEST_F(ConnectionWrite, StreamGoesInSendBufferSizePieces) {
    // This makes 65636 bytes: two full pieces of 32768 and a remainder of 100.
    const std::string data = Pattern(2 * 32768 + 100);
    TStringStream stream(data);
    Client->WriteStreamData(&stream);
    EXPECT_EQ(SizesOf(Intercept.SentBlocks()), (std::vector<size_t>{32768, 32768, 100}));
    EXPECT_EQ(Received(), data);
}

TEST_F(ConnectionWrite, StreamWrittenWhileBufferingGoesToTheQueue) {
    TStringStream stream("body");
    Client->BeginWriteBuffering();
    Client->WriteLine("head");
    Client->WriteStreamData(&stream);
    Client->EndWriteBuffering();
    // The stream joins the queue behind "head", which keeps the order and makes one send of both.
    EXPECT_EQ(Intercept.SentBlocks(), std::vector<std::string>{"head\r\nbody"});
    EXPECT_EQ(Received(), "head\r\nbody");
}

TEST_F(ConnectionWrite, StreamThatDeliversNothingRaisesAndEndsTheWork) {
    // Claims a size but never delivers a byte.
    class TEmptyStream : public TStream {
    public:
        // Returning 0 while Size still promises 10 bytes would keep a copy loop waiting for
        // progress forever, so the writer must raise instead.
        int64_t Read(void*, int64_t) override { return 0; }
        int64_t Write(const void*, int64_t) override { return 0; }
        int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
        int64_t Size() override { return 10; }
        void SetSize(int64_t) override {}
    } stream;
    int ends = 0;
    Client->OnWorkEnd = [&](TComponent*, TWorkMode) { ++ends; };
    try {
        Client->WriteStreamData(&stream);
        FAIL() << "no exception";
    } catch (const EIdNoDataToRead& e) {
        EXPECT_STREQ(e.what(), "No data to read.");
    }
    // The end of the work is reported exactly once even though an exception cut it short, so a
    // progress display is not left open.
    EXPECT_EQ(ends, 1);
}

TEST_F(ConnectionWrite, ShortSendIsFollowedByTheRestWithRunningTotals) {
    Intercept.SetHandlesSend(true);
    // The first send takes only 1000 of the 4000 bytes, which forces WriteBlock to go on with the
    // rest.
    Intercept.FirstSendCap = 1000;
    const std::string data = Pattern(4000);
    std::vector<int32_t> totals;
    Client->OnWork = [&](TComponent*, TWorkMode AMode, int32_t ACount) {
        if (AMode == wkSend) totals.push_back(ACount);
    };
    // WriteBlock is called directly here, so the test itself opens and closes the work that the
    // totals belong to.
    Client->WorkStarted(wkSend, 4000);
    Client->WriteBlock(data.data(), 4000);
    Client->WorkFinished(wkSend);
    EXPECT_EQ(Intercept.SendRequests, (std::vector<int32_t>{4000, 3000}));
    // The totals accumulate: 1000 after the first send, then 1000 + 3000 = 4000.
    EXPECT_EQ(totals, (std::vector<int32_t>{1000, 4000}));
    EXPECT_EQ(Received(), data);
}

TEST_F(ConnectionWrite, WritingOnAClosedConnection) {
    Client->DropConnection();
    // Empty text has nothing to send and passes; an empty line still has its line end to send and
    // raises.
    EXPECT_NO_THROW(Client->WriteText(""));
    EXPECT_THROW(Client->WriteLine(""), EIdConnClosedGracefully);
    Client->BeginWriteBuffering();
    // Buffering does not postpone the failure to the end; the write itself notices the closed
    // connection.
    EXPECT_THROW(Client->WriteText("x"), EIdConnClosedGracefully);
    EXPECT_EQ(Received(), "");
}

TEST(ConnectionWriteClosed, WriteFailsEvenWithUnreadInputQueued) {
    TScriptedPeer peer([](int AFd) { SendAll(AFd, "unread"); });
    auto client = ConnectedClient(peer.Port());
    while (!client->PeerClosed()) {
        client->FillInputQueue(false, 5000, true, nullptr);
    }
    ASSERT_GT(client->InputQueueSize(), 0);
    // Unread input keeps reads going after a close, but it must not make a write look possible.
    EXPECT_THROW(client->WriteLine("x"), EIdConnClosedGracefully);
}

TEST(ConnectionWriteClosed, SendOnAShutDownSocketTearsDownAndRaises) {
    TScriptedPeer peer([](int AFd) { RecvUntilClose(AFd); });
    auto client = ConnectedClient(peer.Port());
    std::vector<std::string> events;
    client->OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string&) {
        events.push_back(std::to_string(AStatus));
    };
    client->OnDisconnected = [&](TComponent*) { events.push_back("disconnected"); };
    // The sending side is shut down under the connection's feet.
    ::shutdown(client->SocketHandle()->Descriptor(), SHUT_WR);
    try {
        client->WriteLine("too late");
        FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.ErrorNumber(), 10058);
    }
    // By the time the caller catches the error, the connection has been taken down and its events
    // have fired in order.
    EXPECT_EQ(events,
              (std::vector<std::string>{std::to_string(lsClosing), std::to_string(lsClosed), "disconnected"}));
    EXPECT_FALSE(client->IsConnected());
}

// A peer that ends the session on reading a line may have the socket torn down, by the
// thread that reads its end, right after the send handed that line over: the line went
// out, and saying otherwise made a delivered last command look lost.
TEST(ConnectionWriteClosed, BytesHandedOverAreSentEvenWhenTheSocketIsClosedRightAfter) {
    class TClosingAfterSend : public TIdConnectionIntercept {
    public:
        TClosingAfterSend() : TIdConnectionIntercept(nullptr) { SetHandlesSend(true); }
        int32_t SendFrom(const void* AData, int32_t ACount) override {
            TIdSocketHandle* Handle = BoundHandle();
            const int32_t Sent = Handle->SendData(AData, ACount, 0);
            Handle->CloseSocketHandle();
            return Sent;
        }
    } intercept;
    TRecordingPeer peer;
    auto client = ConnectedClient(peer.Port(), &intercept);
    EXPECT_NO_THROW(client->WriteLine("exit"));
    EXPECT_EQ(peer.Received(), "exit\r\n");
    // What follows finds the connection closed.
    EXPECT_THROW(client->WriteLine("more"), EIdConnClosedGracefully);
}

// ---------------------------------------------------------------- files

class ConnectionSendFile : public ConnectionWrite {
protected:
    void SetUp() override {
        ConnectionWrite::SetUp();
        FileData = Pattern(40000);
        FilePath = Dir.WriteFile("data.bin", FileData);
        // FastFileSender is shared by the whole program, so its value is saved here and put back
        // in TearDown, which runs even when a test fails.
        SavedSender = FastFileSender;
    }
    void TearDown() override { FastFileSender = SavedSender; }

    // A static member can be assigned as a plain function, but it has no fixture to write to. The
    // call list is therefore static too and outlives each test, so tests that check it clear it
    // first.
    static uint32_t RecordingSender(int ADescriptor, const std::string& AFileName) {
        FastCalls.push_back(std::to_string(ADescriptor) + " " + AFileName);
        // Deliberately different from the file size of 40000, so a result of 1234 can only have
        // come from this sender.
        return 1234;
    }

    TTempDir Dir;
    std::string FileData;
    std::string FilePath;
    TIdFastFileSender SavedSender = nullptr;
    static inline std::vector<std::string> FastCalls;
};

TEST_F(ConnectionSendFile, FastPathHandsTheWholeFileOver) {
    FastCalls.clear();
    FastFileSender = &ConnectionSendFile::RecordingSender;
    // The fixture's intercept would rule out the fast path, because bytes handed over that way
    // never pass through it.
    Client->SetIntercept(nullptr);
    int works = 0;
    Client->OnWork = [&](TComponent*, TWorkMode, int32_t) { ++works; };
    EXPECT_EQ(Client->SendFileContents(FilePath), 1234);
    EXPECT_EQ(FastCalls,
              std::vector<std::string>{std::to_string(Client->SocketHandle()->Descriptor()) + " " + FilePath});
    // The connection does not see the bytes on this path, so it reports no progress.
    EXPECT_EQ(works, 0);
}

TEST_F(ConnectionSendFile, CopiesThroughTheConnectionWhenFastPathIsNotAllowedOrIntercepted) {
    FastCalls.clear();
    FastFileSender = &ConnectionSendFile::RecordingSender;
    // The intercept is enabled: no fast path even though it is allowed.
    EXPECT_EQ(Client->SendFileContents(FilePath, true), 40000);
    // With the intercept gone, the false argument below is the only thing left to prevent the fast
    // path.
    Client->SetIntercept(nullptr);
    EXPECT_EQ(Client->SendFileContents(FilePath, false), 40000);
    EXPECT_TRUE(FastCalls.empty());
    // Both calls sent the complete file, so the peer has it twice, 80000 bytes in all.
    EXPECT_EQ(Received(), FileData + FileData);
}

TEST_F(ConnectionSendFile, MissingFileRaisesTheOpenError) {
    FastFileSender = nullptr;
    EXPECT_THROW(Client->SendFileContents(Dir.Path() + "/missing"), EFOpenError);
    // The file is opened before anything is sent, so a failed open leaves no trace at the peer.
    EXPECT_EQ(Received(), "");
}
