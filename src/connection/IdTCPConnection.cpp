// IdTCPConnection.cpp - the buffered, blocking TCP connection every protocol runs on.
#include "connection/IdTCPConnection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "connection/IdAntiFreezeBase.h"
#include "connection/IdIntercept.h"
#include "platform/StringList.h"
#include "stack/IdStack.h"
#include "util/IdGlobal.h"

namespace {

constexpr int32_t DefaultBufferSize = 32768;

char* BytesOf(TIdBuffer& ABuffer) { return reinterpret_cast<char*>(ABuffer.Memory()); }

int32_t SizeOf(TIdBuffer& ABuffer) { return static_cast<int32_t>(ABuffer.Size()); }

void Append(TIdBuffer& ABuffer, const void* ASource, int32_t ACount) {
    if (ACount <= 0) {
        return;
    }
    // The write lands at the stream's position, so it must move to the end first or queued bytes
    // could be overwritten.
    ABuffer.Seek(0, soEnd);
    ABuffer.WriteBuffer(ASource, ACount);
}

/// Byte search from AFrom (0-based); -1 when absent.
int32_t FindBytes(const char* AData, int32_t ASize, const std::string& ANeedle, int32_t AFrom) {
    const auto NeedleLength = static_cast<int32_t>(ANeedle.size());
    // An empty needle counts as absent. With 10 bytes, a two-byte needle and AFrom 9, one byte is
    // left, so the answer is -1.
    if (NeedleLength == 0 || ASize - AFrom < NeedleLength) {
        return -1;
    }
    const char* End = AData + ASize;
    const char* Hit = std::search(AData + std::max(AFrom, 0), End, ANeedle.begin(), ANeedle.end());
    return Hit == End ? -1 : static_cast<int32_t>(Hit - AData);
}

/// The first three bytes as a decimal number, or 0 when they are not one.
int16_t ReplyCodeOf(const std::string& ALine) {
    const std::string Head = ALine.substr(0, 3);
    int Value = 0;
    const auto [End, Error] = std::from_chars(Head.data(), Head.data() + Head.size(), Value);
    // The whole head must be digits: "250" gives 250, while "25x" stops at the x and gives 0, as
    // does an empty line.
    if (Error != std::errc() || End != Head.data() + Head.size()) {
        return 0;
    }
    return static_cast<int16_t>(Value);
}

// Without the cast, bytes from 128 up would be negative where char is signed and would count as
// blank.
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= 32; }

}  // namespace

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner)
    : TIdComponent(AOwner),
      FSocketHandle(std::make_unique<TIdSocketHandle>(nullptr)),
      FInputQueue(std::make_unique<TIdBuffer>()),
      FReplyLines(std::make_unique<TStringList>()),
      FReceiveScratch(std::make_unique<TIdBuffer>()) {
    // The scratch block is sized when the first receive needs it: a server builds its
    // connections on its one accepting thread, and a connection that never receives
    // (or waits long before it does) should not hold the block meanwhile.
    FRecvBufferSize = DefaultBufferSize;
    FSendBufferSize = DefaultBufferSize;
}

// Members go first (queues, reply lines, then the handle, closing an open socket silently);
// the component part follows.
TIdTCPConnection::~TIdTCPConnection() = default;

// ---------------------------------------------------------------- connection state

void TIdTCPConnection::NotifyDisconnected() {
    if (OnDisconnected) {
        OnDisconnected(this);
    }
}

// Drops what an earlier connection left. A stale closed flag would make the next CheckPeerClosed
// tear down the newly opened socket.
void TIdTCPConnection::ClearConnectionState() {
    FSocketHandle->ResetAddresses(true);
    FInputQueue->Clear();
    FPeerClosed = false;
}

// Asking can have effects: a close already noted is turned into a teardown here, with its reports
// and OnDisconnected.
bool TIdTCPConnection::IsConnected() {
    CheckPeerClosed(false, false);
    return FSocketHandle->SocketOpen();
}

// Turns a noted close into a teardown and, on request, an exception. The exception is held back
// while input is queued, so a reader can finish what arrived before the close, unless
// AIgnoreQueuedInput is set.
void TIdTCPConnection::CheckPeerClosed(bool ARaiseIfClosed, bool AIgnoreQueuedInput) {
    if (!FPeerClosed && FSocketHandle->SocketOpen()) {
        return;
    }
    if (FSocketHandle->SocketOpen()) {
        TearDownSocket();
    }
    if (ARaiseIfClosed && (FInputQueue->Size() == 0 || AIgnoreQueuedInput)) {
        throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    }
}

// Waits at most 1 ms for the socket to become readable and queues what arrives, so looking for a
// close loses no input.
void TIdTCPConnection::PollPeerClosed(bool ARaiseIfClosed) { FillInputQueue(ARaiseIfClosed, 1, true, nullptr); }

void TIdTCPConnection::DropConnection() { TearDownSocket(); }

// The calling thread is left out, so a handler run by a teardown may open the connection again.
bool TIdTCPConnection::TearingDownElsewhere() const {
    std::scoped_lock Guard(FTeardownLock);
    const auto Here = std::this_thread::get_id();
    return std::any_of(FTearingThreads.begin(), FTearingThreads.end(),
                       [Here](std::thread::id AThread) { return AThread != Here; });
}

void TIdTCPConnection::TearDownSocket() {
    // Counted from before the socket reads as closed until the reports and the
    // intercept's release are done, so an open on another thread sees the whole
    // teardown as one step: a flag or a release landing after it would belong to
    // the connection that open made.
    struct TTeardown {
        TIdTCPConnection& Connection;
        explicit TTeardown(TIdTCPConnection& AConnection) : Connection(AConnection) {
            std::scoped_lock Guard(Connection.FTeardownLock);
            // A list of threads is kept rather than a flag, because several threads may tear down
            // at once and a handler may nest a second teardown on the same thread.
            Connection.FTearingThreads.push_back(std::this_thread::get_id());
        }
        ~TTeardown() {
            std::scoped_lock Guard(Connection.FTeardownLock);
            auto& Threads = Connection.FTearingThreads;
            // Erases a single entry, so a nested teardown leaves the entry of the outer call in
            // place.
            Threads.erase(std::find(Threads.begin(), Threads.end(), std::this_thread::get_id()));
        }
        TTeardown(const TTeardown&) = delete;
        TTeardown& operator=(const TTeardown&) = delete;
    } Teardown(*this);
    if (FSocketHandle->SocketOpen()) {
        ReportStatus(lsClosing, FSocketHandle->PeerAddress());
        FSocketHandle->CloseSocketHandle(true);
        // A local close is marked like one by the peer; ClearConnectionState removes the mark
        // before the next open.
        FPeerClosed = true;
        ReportStatus(lsClosed, FSocketHandle->PeerAddress());
        NotifyDisconnected();
    }
    // Runs even if the socket was already closed, so a repeated teardown still releases the
    // intercept.
    if (FInterceptEnabled && FIntercept != nullptr) {
        FIntercept->DetachSocket();
    }
}

// ---------------------------------------------------------------- receiving

void TIdTCPConnection::SetReadDeadline(int32_t AMs) {
    // The deadline is one point in time shared by the reads that follow, not a wait for each:
    // after 5000, ten reads have five seconds between them. Zero or less removes it.
    FHasReadDeadline = AMs > 0;
    if (FHasReadDeadline) {
        FReadDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
    }
}

// Trims a wait to the time left. With 300 ms left, a wait of 1000 becomes 300, one of 100 stays,
// and WaitForever becomes 300; past the deadline the result is 0.
int32_t TIdTCPConnection::WaitWithinDeadline(int32_t AWaitMs) const {
    if (!FHasReadDeadline) {
        return AWaitMs;
    }
    // Rounds up, so 0.4 ms left gives a wait of 1 and not a run of zero waits just before the
    // deadline.
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(FReadDeadline - std::chrono::steady_clock::now()).count();
    const int32_t Bounded = Left > 0 ? static_cast<int32_t>(std::min<int64_t>(Left, INT32_MAX)) : 0;
    return AWaitMs == WaitForever ? Bounded : std::min(AWaitMs, Bounded);
}

// Does one receive for the reading methods. With AAppend the bytes join the input queue; otherwise
// they stay in the target block for the caller. The result is the number of bytes, or 0 when the
// wait ran out or the connection closed without an exception.
int32_t TIdTCPConnection::FillInputQueue(bool ARaiseIfClosed, int32_t AWaitMs, bool AAppend,
                                         TIdBuffer* ATarget) {
    CheckPeerClosed(ARaiseIfClosed, false);
    if (!IsConnected()) {
        // Closed by another thread since the check above.
        CheckPeerClosed(ARaiseIfClosed, false);
        return 0;
    }
    TIdBuffer& Target = ATarget != nullptr ? *ATarget : *FReceiveScratch;
    const int32_t WaitMs = WaitWithinDeadline(AWaitMs);
    if (!FSocketHandle->WaitReadable(WaitMs)) {
        // A wait cut short by another thread closing the socket is a close, not a time-out.
        CheckPeerClosed(ARaiseIfClosed, false);
        // Only an expired deadline raises. An ordinary wait that ran out returns 0, which ReadLine
        // reports through FLineTimedOut.
        if (FHasReadDeadline && std::chrono::steady_clock::now() >= FReadDeadline) {
            throw EIdReadTimeout("Read timed out.");
        }
        return 0;
    }
    // The shared block is brought to the configured size just before use. A caller's own target
    // keeps its size, which caps what this receive may take.
    if (ATarget == nullptr && SizeOf(Target) != FRecvBufferSize) {
        Target.SetSize(FRecvBufferSize);
    }
    int32_t Received;
    if (FInterceptEnabled && FIntercept != nullptr && FIntercept->HandlesReceive()) {
        Received = FIntercept->ReceiveInto(BytesOf(Target), SizeOf(Target));
    } else {
        Received = FSocketHandle->ReceiveData(BytesOf(Target), SizeOf(Target), 0);
    }
    if (Received == -1 && !FSocketHandle->SocketOpen()) {
        // Another thread closed the socket under this receive: that is a close, whatever
        // error the dead descriptor gave.
        Received = 0;
    }
    // The close is only noted here; the check at the end of the method does the teardown and
    // raises.
    FPeerClosed = (Received == 0);
    if (Received != 0) {
        // A shut-down socket counts as a close without data. It raises here only if no queued
        // input remains to be read first.
        if (TheStack->CheckSocketResult(Received, {Id_WSAESHUTDOWN})) {
            Received = 0;
            if (FSocketHandle->SocketOpen()) {
                TearDownSocket();
            }
            if (FInputQueue->Size() == 0) {
                TheStack->RaiseSocketFailure(Id_WSAESHUTDOWN);
            }
        }
        // Clears the top bit in place, so 0xC1 becomes 0x41, before the bytes are queued or shown
        // to the intercept.
        if (FASCIIFilter) {
            char* Bytes = BytesOf(Target);
            for (int32_t I = 0; I < Received; ++I) {
                Bytes[I] = static_cast<char>(Bytes[I] & 0x7F);
            }
        }
    }
    // Queued bytes are not counted as progress yet: ConsumeInput counts them when a reader takes
    // them, and counting here too would report them twice.
    if (AAppend) {
        Append(*FInputQueue, BytesOf(Target), Received);
    } else {
        WorkProgress(wkReceive, Received);
    }
    // A close reaches the intercept as a block of zero bytes, so an override must accept that
    // count.
    if (FInterceptEnabled && FIntercept != nullptr) {
        FIntercept->NoteReceived(BytesOf(Target), Received);
    }
    CheckPeerClosed(ARaiseIfClosed, false);
    return Received;
}

int32_t TIdTCPConnection::InputQueueSize() const { return SizeOf(*FInputQueue); }

// Works on queued bytes alone and does not wait. Asking for more than is queued raises and leaves
// the queue as it was.
std::string TIdTCPConnection::TakeFromInput(int32_t ACount) {
    if (ACount > InputQueueSize()) {
        throw EIdNotEnoughDataInBuffer("Not enough data in buffer.");
    }
    if (ACount <= 0) {
        return std::string();
    }
    std::string Result(BytesOf(*FInputQueue), static_cast<size_t>(ACount));
    ConsumeInput(ACount);
    return Result;
}

void TIdTCPConnection::ConsumeInput(int32_t ACount) {
    FInputQueue->RemoveFront(ACount);
    WorkProgress(wkReceive, ACount);
}

// Waits for one more receive even when input is already queued, then returns everything. A close
// during that receive does not raise, so the last bytes are still delivered.
std::string TIdTCPConnection::TakeAllInput() {
    if (!IsConnected()) {
        return std::string();
    }
    FillInputQueue(false, WaitForever, true, nullptr);
    return TakeFromInput(InputQueueSize());
}

// Receives until the terminator is queued and returns the line without it. An empty ATerminator
// means a line feed with an optional CR before it. If a receive brings nothing, the result is
// empty, FLineTimedOut is set and the partial line stays queued for a later call.
std::string TIdTCPConnection::ReadLine(const std::string& ATerminator, int32_t AWaitMs) {
    const bool DefaultTerminator = ATerminator.empty();
    const std::string Terminator = DefaultTerminator ? std::string("\n") : ATerminator;
    const auto TerminatorLength = static_cast<int32_t>(Terminator.size());
    FLineTimedOut = false;

    // Bytes already searched cannot start a match, except a terminator's worth at the end,
    // so a long line arriving in small pieces is not searched over and over.
    int32_t SearchFrom = 0;
    int32_t Found = -1;
    for (;;) {
        const int32_t Size = InputQueueSize();
        if (Size > 0) {
            Found = FindBytes(BytesOf(*FInputQueue), Size, Terminator, SearchFrom);
            if (Found >= 0) {
                break;
            }
            // After 10 bytes and a two-byte terminator the next search starts at 9, as that last
            // byte may be the first half of a split terminator.
            SearchFrom = std::max(0, Size - TerminatorLength + 1);
            if (FMaxLineLength > 0) {
                // The shortest line a later terminator could still end; the CR that the
                // default line end drops does not count.
                int32_t Shortest = SearchFrom;
                if (DefaultTerminator && Shortest > 0 && BytesOf(*FInputQueue)[Shortest - 1] == '\r') {
                    --Shortest;
                }
                // Raised before any terminator arrives, so an unending line cannot keep growing
                // the queue. With a limit of 80, 81 bytes ending in CR count as 80 and pass.
                if (Shortest > FMaxLineLength) {
                    throw EIdLineTooLong("Line exceeds the maximum length.");
                }
            }
        }
        // Queued input does not hold the exception back here: it contains no complete line, and
        // after a close none can form.
        CheckPeerClosed(true, true);
        const int32_t Received = FillInputQueue(true, AWaitMs, true, nullptr);
        FLineTimedOut = (Received == 0);
        if (Received == 0) {
            return std::string();
        }
    }
    // With an explicit terminator, a CR before it belongs to the line. For "OK\r\n" and the
    // default, Found is 3 and the length 2.
    const bool DropCR = DefaultTerminator && Found > 0 && BytesOf(*FInputQueue)[Found - 1] == '\r';
    const int32_t LineLength = DropCR ? Found - 1 : Found;
    // Tested again because a line arriving together with its terminator leaves the loop before the
    // test there.
    if (FMaxLineLength > 0 && LineLength > FMaxLineLength) {
        throw EIdLineTooLong("Line exceeds the maximum length.");
    }
    // Takes the terminator along, so the next read starts after it: "OK\r\n" removes 3 + 1 bytes,
    // and the resize keeps 2.
    std::string Line = TakeFromInput(Found + TerminatorLength);
    Line.resize(static_cast<size_t>(LineLength));
    return Line;
}

// Skips lines of blanks and trims both ends, so ReadReply can look for the code at the very start
// of the line.
std::string TIdTCPConnection::ReadNonEmptyLine() {
    for (;;) {
        const std::string Line = ReadLine(std::string(), WaitForever);
        size_t First = 0;
        size_t Last = Line.size();
        while (First < Last && IsBlank(Line[First])) {
            ++First;
        }
        while (Last > First && IsBlank(Line[Last - 1])) {
            --Last;
        }
        if (Last > First) {
            return Line.substr(First, Last - First);
        }
    }
}

// Gathers the full count before copying, so a close or expired deadline midway leaves the
// destination untouched and the bytes so far queued.
void TIdTCPConnection::ReadExactly(void* ADest, int32_t ACount) {
    if (ACount <= 0 || ADest == nullptr) {
        return;
    }
    while (InputQueueSize() < ACount) {
        CheckPeerClosed(true, true);
        FillInputQueue(true, WaitForever, true, nullptr);
    }
    std::memcpy(ADest, BytesOf(*FInputQueue), static_cast<size_t>(ACount));
    ConsumeInput(ACount);
}

// With AConvert the bytes 00 00 01 00 read as 256 on any host; without it they are taken in the
// host's own order.
int32_t TIdTCPConnection::ReadInt32(bool AConvert) {
    uint32_t Value = 0;
    ReadExactly(&Value, 4);
    if (AConvert) {
        Value = TheStack->NetToHostLong(Value);
    }
    return static_cast<int32_t>(Value);
}

// The close is the normal end here, not an error. The total is announced as 0 because it is
// unknown, and WorkFinished follows on both ways out.
std::string TIdTCPConnection::ReadAll() {
    std::string Result;
    WorkStarted(wkReceive, 0);
    try {
        while (IsConnected()) {
            Result += TakeAllInput();
        }
    } catch (...) {
        WorkFinished(wkReceive);
        throw;
    }
    WorkFinished(wkReceive);
    return Result;
}

// Receives a block at the stream's current position. ACount -1 without AReadUntilClosed means a
// four-byte length in network order comes first, as WriteStreamData sends with ASizePrefix.
void TIdTCPConnection::ReadStreamData(TStream* AStream, int32_t ACount, bool AReadUntilClosed) {
    if (ACount == -1 && !AReadUntilClosed) {
        ACount = ReadInt32(true);
    }
    // Reserves a known length in one step, then restores the position so that writing starts where
    // the caller left the stream.
    if (ACount >= 0) {
        const int64_t Position = AStream->Position();
        AStream->SetSize(Position + ACount);
        AStream->SetPosition(Position);
    }
    int32_t Remaining = AReadUntilClosed ? std::numeric_limits<int32_t>::max() : ACount;
    WorkStarted(wkReceive, AReadUntilClosed ? 0 : ACount);
    try {
        // Bytes queued by earlier reads precede those still in the socket, so they must be written
        // first to keep the order.
        const int32_t Queued = std::min(InputQueueSize(), Remaining);
        if (Queued > 0) {
            AStream->WriteBuffer(BytesOf(*FInputQueue), Queued);
            FInputQueue->RemoveFront(Queued);
            Remaining -= Queued;
        }
        TIdBuffer Piece;
        while (Remaining >= 1 && IsConnected()) {
            // Never asks for more than is missing, so data after the block is not drawn into the
            // stream. With 40000 missing and the default size, the pieces are at most 32768 and
            // then 7232.
            Piece.SetSize(std::min(Remaining, RecvBufferSize()));
            const int32_t Got = FillInputQueue(!AReadUntilClosed, WaitForever, false, &Piece);
            if (Got > 0) {
                AStream->WriteBuffer(BytesOf(Piece), Got);
                Remaining -= Got;
            }
        }
        // The loop also ends on a connection that was found closed before the block was
        // complete; a short block must not pass for a whole one.
        if (!AReadUntilClosed && Remaining > 0) {
            CheckPeerClosed(true, true);
        }
    } catch (...) {
        WorkFinished(wkReceive);
        throw;
    }
    WorkFinished(wkReceive);
    // Cuts everything past the last byte written, including older content of a longer stream. An
    // exception skips this step.
    if (AStream->Size() > AStream->Position()) {
        AStream->SetSize(AStream->Position());
    }
}

// ---------------------------------------------------------------- intercept properties

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
    // The notification lets this connection forget an intercept that is destroyed first; the one
    // being replaced no longer needs it.
    if (FIntercept != nullptr && FIntercept != AValue) {
        RemoveFreeNotification(FIntercept);
    }
    FIntercept = AValue;
    if (AValue == nullptr) {
        FInterceptEnabled = false;
    } else {
        FreeNotification(AValue);
    }
}

void TIdTCPConnection::SetInterceptEnabled(bool AValue) {
    // During loading the flag may be set before the intercept is known, so the transfer code tests
    // the pointer as well as the flag.
    if (AValue && FIntercept == nullptr && (ComponentState() & csLoading) == 0) {
        throw EIdInterceptPropIsNil("InterceptEnabled cannot be set to true when Intercept is nil.");
    }
    FInterceptEnabled = AValue;
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
    TIdComponent::Notification(AComponent, Operation);
    // The pointer must be cleared when the intercept goes away, or the next transfer would call a
    // destroyed object.
    if (Operation == opRemove && AComponent != nullptr && AComponent == static_cast<TComponent*>(FIntercept)) {
        FIntercept = nullptr;
        FInterceptEnabled = false;
    }
}

int32_t TIdTCPConnection::RecvBufferSize() const { return FRecvBufferSize; }

void TIdTCPConnection::SetRecvBufferSize(int32_t AValue) {
    FRecvBufferSize = std::max(AValue, 0);
    // An empty block has not been used yet and stays empty until the first receive sizes it.
    if (FReceiveScratch->Size() != 0) {
        FReceiveScratch->SetSize(FRecvBufferSize);
    }
}

// ---------------------------------------------------------------- replies

int16_t TIdTCPConnection::ReadReply(const std::vector<int16_t>& AAllowed) {
    FReplyLines->Clear();
    std::string Line = ReadNonEmptyLine();
    FReplyLines->Add(Line);
    if (Line.size() > 3 && Line[3] == '-') {
        // A hyphen in fourth place marks a reply of several lines: after "250-first", reading goes
        // on until a line starts with "250 ".
        const std::string EndMarker = Line.substr(0, 3) + " ";
        for (;;) {
            Line = ReadNonEmptyLine();
            FReplyLines->Add(Line);
            // A line under four characters cannot hold the marker and also ends the reply, so a
            // bare "250" is enough.
            if (Line.size() < 4 || EqualsIgnoreCase(Line.substr(0, 4), EndMarker)) {
                break;
            }
        }
    }
    const std::string Last = LastReplyLine();
    // These two textual replies carry no number and become 1 and 0. A line with no numeric code
    // also gives 0.
    if (EqualsIgnoreCase(Last.substr(0, 3), "+OK")) {
        FReplyCode = 1;
    } else if (EqualsIgnoreCase(Last.substr(0, 4), "-ERR")) {
        FReplyCode = 0;
    } else {
        FReplyCode = ReplyCodeOf(Last);
    }
    return VerifyReplyCode(FReplyCode, AAllowed);
}

int16_t TIdTCPConnection::VerifyReplyCode(int16_t ACode, const std::vector<int16_t>& AAllowed) {
    if (!AAllowed.empty() && std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end()) {
        RaiseReplyError();
    }
    return ACode;
}

// Reports the stored code and last line, so a reply must have been read beforehand.
void TIdTCPConnection::RaiseReplyError() {
    throw EIdProtocolReplyError::CreateWithCode(FReplyCode, LastReplyLine());
}

// Rethrowing the factory's exception pointer keeps its type, so the caller can catch its own
// class.
void TIdTCPConnection::RaiseWithReplyText(const TIdExceptionFactory& AFactory) {
    std::rethrow_exception(AFactory(LastReplyLine()));
}

std::string TIdTCPConnection::LastReplyLine() const {
    const int Count = FReplyLines->Count();
    return Count == 0 ? std::string() : FReplyLines->Strings(Count - 1);
}

// An empty command sends nothing and only reads, which suits a greeting that the server sends
// unasked.
int16_t TIdTCPConnection::SendCommand(const std::string& ACommand, const std::vector<int16_t>& AAllowed) {
    if (!ACommand.empty()) {
        WriteLine(ACommand);
    }
    return ReadReply(AAllowed);
}

// ---------------------------------------------------------------- writing

void TIdTCPConnection::SetWriteTimeout(int32_t AMs) {
    // The system bounds each blocked send itself, so a send stuck on a peer that reads
    // nothing returns without any other thread having to close the socket under it.
    const int32_t Value = std::max(AMs, 0);
    FSocketHandle->SetOption(Id_SOL_SOCKET, Id_SO_SNDTIMEO, &Value, sizeof(Value));
}

void TIdTCPConnection::WriteBlock(const void* ASource, int32_t ACount, bool AWriteNow) {
    if (ACount <= 0 || ASource == nullptr) {
        return;
    }
    CheckPeerClosed(true, true);
    if (FWriteQueue != nullptr && !AWriteNow) {
        Append(*FWriteQueue, ASource, ACount);
        if (FWriteQueueThreshold > 0 && SizeOf(*FWriteQueue) >= FWriteQueueThreshold) {
            FlushWriteQueue(FWriteQueueThreshold);
        }
        return;
    }
    const char* Source = static_cast<const char*>(ASource);
    int32_t Offset = 0;
    while (Offset < ACount) {
        const int32_t Rest = ACount - Offset;
        int32_t Sent;
        if (FInterceptEnabled && FIntercept != nullptr && FIntercept->HandlesSend()) {
            Sent = FIntercept->SendFrom(Source + Offset, Rest);
        } else {
            Sent = FSocketHandle->SendData(Source + Offset, Rest, 0);
            AntiFreezeStep(false);
        }
        // Bytes handed to the system are sent, also when another thread tears the socket
        // down right after (a peer that closes on reading them): only a send that took
        // nothing says the connection has gone. A send never clears what a read saw.
        if (Sent == 0) FPeerClosed = true;
        if (Sent <= 0) CheckPeerClosed(true, false);
        if (TheStack->CheckSocketResult(Sent, {Id_WSAESHUTDOWN})) {
            TearDownSocket();
            TheStack->RaiseSocketFailure(Id_WSAESHUTDOWN);
        }
        WorkProgress(wkSend, Sent);
        if (FInterceptEnabled && FIntercept != nullptr) {
            FIntercept->NoteSent(Source + Offset, Sent);
        }
        Offset += Sent;
    }
}

void TIdTCPConnection::WriteText(const std::string& AText) {
    if (!AText.empty()) {
        WriteBlock(AText.data(), static_cast<int32_t>(AText.size()), false);
    }
}

void TIdTCPConnection::WriteLine(const std::string& AText) { WriteText(AText + "\r\n"); }

// With AConvert, 256 travels as 00 00 01 00, which ReadInt32 reverses.
void TIdTCPConnection::WriteInt32(int32_t AValue, bool AConvert) {
    auto Value = static_cast<uint32_t>(AValue);
    if (AConvert) {
        Value = TheStack->HostToNetLong(Value);
    }
    WriteBlock(&Value, 4, false);
}

void TIdTCPConnection::WriteStreamData(TStream* AStream, bool AWhole, bool ASizePrefix) {
    if (AWhole) {
        AStream->SetPosition(0);
    }
    // Counts only what lies after the position: at 100 of 250 bytes the length is 150.
    const auto Length = static_cast<int32_t>(AStream->Size() - AStream->Position());
    if (ASizePrefix) {
        WriteInt32(Length, true);
    }
    WorkStarted(wkSend, Length);
    try {
        std::vector<char> Piece(static_cast<size_t>(std::max(FSendBufferSize, 1)));
        for (;;) {
            const auto Chunk = static_cast<int32_t>(
                std::min<int64_t>(AStream->Size() - AStream->Position(), FSendBufferSize));
            if (Chunk <= 0) {
                break;
            }
            const auto Got = static_cast<int32_t>(AStream->Read(Piece.data(), Chunk));
            // The stream promised bytes it did not deliver; without raising, the loop would repeat
            // with the same remainder.
            if (Got <= 0) {
                throw EIdNoDataToRead("No data to read.");
            }
            WriteBlock(Piece.data(), Got, false);
        }
    } catch (...) {
        WorkFinished(wkSend);
        throw;
    }
    WorkFinished(wkSend);
}

int32_t TIdTCPConnection::SendFileContents(const std::string& AFileName, bool AFastPathAllowed) {
    // The fast sender gets the raw descriptor and bypasses WriteBlock, so an enabled intercept
    // would miss the data and rules it out.
    if (FastFileSender != nullptr && !FInterceptEnabled && AFastPathAllowed) {
        return static_cast<int32_t>(FastFileSender(FSocketHandle->Descriptor(), AFileName));
    }
    TFileStream File(AFileName, fmOpenRead | fmShareDenyNone);
    WriteStreamData(&File, true, false);
    return static_cast<int32_t>(File.Size());
}

void TIdTCPConnection::BeginWriteBuffering(int32_t AThreshold) {
    FWriteQueue = std::make_unique<TIdBuffer>();
    FWriteQueueThreshold = AThreshold;
}

void TIdTCPConnection::EndWriteBuffering() {
    // Flushing comes before the release, which would discard the bytes. If it raises, the queue
    // stays in place.
    FlushWriteQueue(-1);
    FWriteQueue.reset();
}

void TIdTCPConnection::FlushWriteQueue(int32_t ACount) {
    if (FWriteQueue == nullptr || FWriteQueue->Size() == 0) {
        return;
    }
    // An ACount of -1, or one above the queued size, sends everything.
    if (ACount != -1 && ACount <= SizeOf(*FWriteQueue)) {
        // Must write at once, or WriteBlock would append to this same queue. The bytes are removed
        // after the send, so a failed one leaves them queued.
        WriteBlock(BytesOf(*FWriteQueue), ACount, true);
        FWriteQueue->RemoveFront(ACount);
    } else {
        WriteBlock(BytesOf(*FWriteQueue), SizeOf(*FWriteQueue), true);
        DiscardWriteQueue();
    }
}

// Drops the queued bytes unsent but leaves buffering on, since the queue object itself remains.
void TIdTCPConnection::DiscardWriteQueue() {
    if (FWriteQueue != nullptr) {
        FWriteQueue->Clear();
    }
}
