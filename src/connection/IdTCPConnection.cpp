// IdTCPConnection.cpp - the buffered, blocking TCP connection every protocol runs on.
#include "connection/IdTCPConnection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "connection/IdAntiFreezeBase.h"
#include "connection/IdIntercept.h"
#include "platform/StringList.h"
#include "stack/IdStack.h"
#include "util/IdGlobal.h"

namespace {

constexpr int32_t DefaultBufferSize = 32768;
constexpr int32_t ErrShutdown = 10058;

char* BytesOf(TIdBuffer& ABuffer) {
    return reinterpret_cast<char*>(ABuffer.Memory());
}

int32_t SizeOf(TIdBuffer& ABuffer) {
    return static_cast<int32_t>(ABuffer.Size());
}

void Append(TIdBuffer& ABuffer, const void* ASource, int32_t ACount) {
    if (ACount <= 0) {
        return;
    }
    ABuffer.Seek(0, soEnd);
    ABuffer.WriteBuffer(ASource, ACount);
}

/// Byte search from AFrom (0-based); -1 when absent.
int32_t FindBytes(const char* AData, int32_t ASize, const std::string& ANeedle, int32_t AFrom) {
    const auto n = static_cast<int32_t>(ANeedle.size());
    if (n == 0 || ASize - AFrom < n) {
        return -1;
    }
    const char* end = AData + ASize;
    const char* hit = std::search(AData + std::max(AFrom, 0), end, ANeedle.begin(), ANeedle.end());
    return hit == end ? -1 : static_cast<int32_t>(hit - AData);
}

/// The first three bytes as a decimal number, or 0 when they are not one.
int16_t ReplyCodeOf(const std::string& ALine) {
    const std::string head = ALine.substr(0, 3);
    int value = 0;
    const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), value);
    if (error != std::errc() || end != head.data() + head.size()) {
        return 0;
    }
    return static_cast<int16_t>(value);
}

bool IsBlank(char C) {
    return static_cast<unsigned char>(C) <= 32;
}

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

void TIdTCPConnection::ClearConnectionState() {
    FSocketHandle->ResetAddresses(true);
    FInputQueue->Clear();
    FPeerClosed = false;
}

bool TIdTCPConnection::IsConnected() {
    CheckPeerClosed(false, false);
    return FSocketHandle->SocketOpen();
}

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

void TIdTCPConnection::PollPeerClosed(bool ARaiseIfClosed) {
    FillInputQueue(ARaiseIfClosed, 1, true, nullptr);
}

void TIdTCPConnection::DropConnection() {
    TearDownSocket();
}

namespace {
// The teardowns the calling thread is inside, innermost last: a handler of the
// teardown's own reports may open the connection again at once.
thread_local std::vector<const TIdTCPConnection*> GTearingDownHere;
}  // namespace

bool TIdTCPConnection::TearingDownElsewhere() const {
    const int Here =
        static_cast<int>(std::count(GTearingDownHere.begin(), GTearingDownHere.end(), this));
    return FTeardowns.load() > Here;
}

void TIdTCPConnection::TearDownSocket() {
    // Counted from before the socket reads as closed until the reports and the
    // intercept's release are done, so an open on another thread sees the whole
    // teardown as one step: a flag or a release landing after it would belong to
    // the connection that open made.
    struct TTeardown {
        TIdTCPConnection& Connection;
        explicit TTeardown(TIdTCPConnection& AConnection) : Connection(AConnection) {
            ++Connection.FTeardowns;
            GTearingDownHere.push_back(&Connection);
        }
        ~TTeardown() {
            GTearingDownHere.pop_back();
            --Connection.FTeardowns;
        }
        TTeardown(const TTeardown&) = delete;
        TTeardown& operator=(const TTeardown&) = delete;
    } Teardown(*this);
    if (FSocketHandle->SocketOpen()) {
        ReportStatus(lsClosing, FSocketHandle->PeerAddress());
        FSocketHandle->CloseSocketHandle(true);
        FPeerClosed = true;
        ReportStatus(lsClosed, FSocketHandle->PeerAddress());
        NotifyDisconnected();
    }
    if (FInterceptEnabled && FIntercept != nullptr) {
        FIntercept->DetachSocket();
    }
}

// ---------------------------------------------------------------- receiving

void TIdTCPConnection::SetReadDeadline(int32_t AMs) {
    FHasReadDeadline = AMs > 0;
    if (FHasReadDeadline) {
        FReadDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
    }
}

int32_t TIdTCPConnection::WaitWithinDeadline(int32_t AWaitMs) const {
    if (!FHasReadDeadline) {
        return AWaitMs;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(FReadDeadline - std::chrono::steady_clock::now()).count();
    const int32_t bounded = left > 0 ? static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)) : 0;
    return AWaitMs == WaitForever ? bounded : std::min(AWaitMs, bounded);
}

int32_t TIdTCPConnection::FillInputQueue(bool ARaiseIfClosed, int32_t AWaitMs, bool AAppend,
                                         TIdBuffer* ATarget) {
    CheckPeerClosed(ARaiseIfClosed, false);
    if (!IsConnected()) {
        // Closed by another thread since the check above.
        CheckPeerClosed(ARaiseIfClosed, false);
        return 0;
    }
    TIdBuffer& target = ATarget != nullptr ? *ATarget : *FReceiveScratch;
    const int32_t waitMs = WaitWithinDeadline(AWaitMs);
    if (!FSocketHandle->WaitReadable(waitMs)) {
        // A wait cut short by another thread closing the socket is a close, not a time-out.
        CheckPeerClosed(ARaiseIfClosed, false);
        if (FHasReadDeadline && std::chrono::steady_clock::now() >= FReadDeadline) {
            throw EIdReadTimeout("Read timed out.");
        }
        return 0;
    }
    if (ATarget == nullptr && SizeOf(target) != FRecvBufferSize) {
        target.SetSize(FRecvBufferSize);
    }
    int32_t n;
    if (FInterceptEnabled && FIntercept != nullptr && FIntercept->HandlesReceive()) {
        n = FIntercept->ReceiveInto(BytesOf(target), SizeOf(target));
    } else {
        n = FSocketHandle->ReceiveData(BytesOf(target), SizeOf(target), 0);
    }
    if (n == -1 && !FSocketHandle->SocketOpen()) {
        // Another thread closed the socket under this receive: that is a close, whatever
        // error the dead descriptor gave.
        n = 0;
    }
    FPeerClosed = (n == 0);
    if (n != 0) {
        if (TheStack->CheckSocketResult(n, {ErrShutdown})) {
            n = 0;
            if (FSocketHandle->SocketOpen()) {
                TearDownSocket();
            }
            if (FInputQueue->Size() == 0) {
                TheStack->RaiseSocketFailure(ErrShutdown);
            }
        }
        if (FASCIIFilter) {
            char* bytes = BytesOf(target);
            for (int32_t i = 0; i < n; ++i) {
                bytes[i] = static_cast<char>(bytes[i] & 0x7F);
            }
        }
    }
    if (AAppend) {
        Append(*FInputQueue, BytesOf(target), n);
    } else {
        WorkProgress(wkReceive, n);
    }
    if (FInterceptEnabled && FIntercept != nullptr) {
        FIntercept->NoteReceived(BytesOf(target), n);
    }
    CheckPeerClosed(ARaiseIfClosed, false);
    return n;
}

int32_t TIdTCPConnection::InputQueueSize() const {
    return SizeOf(*FInputQueue);
}

std::string TIdTCPConnection::TakeFromInput(int32_t ACount) {
    if (ACount > InputQueueSize()) {
        throw EIdNotEnoughDataInBuffer("Not enough data in buffer.");
    }
    if (ACount <= 0) {
        return std::string();
    }
    std::string result(BytesOf(*FInputQueue), static_cast<size_t>(ACount));
    ConsumeInput(ACount);
    return result;
}

void TIdTCPConnection::ConsumeInput(int32_t ACount) {
    FInputQueue->RemoveFront(ACount);
    WorkProgress(wkReceive, ACount);
}

std::string TIdTCPConnection::TakeAllInput() {
    if (!IsConnected()) {
        return std::string();
    }
    FillInputQueue(false, WaitForever, true, nullptr);
    return TakeFromInput(InputQueueSize());
}

std::string TIdTCPConnection::ReadLine(const std::string& ATerminator, int32_t AWaitMs) {
    const bool defaultTerminator = ATerminator.empty();
    const std::string terminator = defaultTerminator ? std::string("\n") : ATerminator;
    const auto termLen = static_cast<int32_t>(terminator.size());
    FLineTimedOut = false;

    // Bytes already searched cannot start a match, except a terminator's worth at the end,
    // so a long line arriving in small pieces is not searched over and over.
    int32_t searchFrom = 0;
    int32_t found = -1;
    for (;;) {
        const int32_t size = InputQueueSize();
        if (size > 0) {
            found = FindBytes(BytesOf(*FInputQueue), size, terminator, searchFrom);
            if (found >= 0) {
                break;
            }
            searchFrom = std::max(0, size - termLen + 1);
            if (FMaxLineLength > 0) {
                // The shortest line a later terminator could still end; the CR that the
                // default line end drops does not count.
                int32_t shortest = searchFrom;
                if (defaultTerminator && shortest > 0 &&
                    BytesOf(*FInputQueue)[shortest - 1] == '\r') {
                    --shortest;
                }
                if (shortest > FMaxLineLength) {
                    throw EIdLineTooLong("Line exceeds the maximum length.");
                }
            }
        }
        CheckPeerClosed(true, true);
        const int32_t received = FillInputQueue(true, AWaitMs, true, nullptr);
        FLineTimedOut = (received == 0);
        if (received == 0) {
            return std::string();
        }
    }
    const bool dropCR = defaultTerminator && found > 0 && BytesOf(*FInputQueue)[found - 1] == '\r';
    const int32_t lineLen = dropCR ? found - 1 : found;
    if (FMaxLineLength > 0 && lineLen > FMaxLineLength) {
        throw EIdLineTooLong("Line exceeds the maximum length.");
    }
    std::string line = TakeFromInput(found + termLen);
    line.resize(static_cast<size_t>(lineLen));
    return line;
}

std::string TIdTCPConnection::ReadNonEmptyLine() {
    for (;;) {
        const std::string line = ReadLine(std::string(), WaitForever);
        size_t first = 0;
        size_t last = line.size();
        while (first < last && IsBlank(line[first])) {
            ++first;
        }
        while (last > first && IsBlank(line[last - 1])) {
            --last;
        }
        if (last > first) {
            return line.substr(first, last - first);
        }
    }
}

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

int32_t TIdTCPConnection::ReadInt32(bool AConvert) {
    uint32_t value = 0;
    ReadExactly(&value, 4);
    if (AConvert) {
        value = TheStack->NetToHostLong(value);
    }
    return static_cast<int32_t>(value);
}

std::string TIdTCPConnection::ReadAll() {
    std::string result;
    WorkStarted(wkReceive, 0);
    try {
        while (IsConnected()) {
            result += TakeAllInput();
        }
    } catch (...) {
        WorkFinished(wkReceive);
        throw;
    }
    WorkFinished(wkReceive);
    return result;
}

void TIdTCPConnection::ReadStreamData(TStream* AStream, int32_t ACount, bool AReadUntilClosed) {
    if (ACount == -1 && !AReadUntilClosed) {
        ACount = ReadInt32(true);
    }
    if (ACount >= 0) {
        const int64_t position = AStream->Position();
        AStream->SetSize(position + ACount);
        AStream->SetPosition(position);
    }
    int32_t remaining = AReadUntilClosed ? std::numeric_limits<int32_t>::max() : ACount;
    WorkStarted(wkReceive, AReadUntilClosed ? 0 : ACount);
    try {
        const int32_t queued = std::min(InputQueueSize(), remaining);
        if (queued > 0) {
            AStream->WriteBuffer(BytesOf(*FInputQueue), queued);
            FInputQueue->RemoveFront(queued);
            remaining -= queued;
        }
        TIdBuffer piece;
        while (remaining >= 1 && IsConnected()) {
            piece.SetSize(std::min(remaining, RecvBufferSize()));
            const int32_t n = FillInputQueue(!AReadUntilClosed, WaitForever, false, &piece);
            if (n > 0) {
                AStream->WriteBuffer(BytesOf(piece), n);
                remaining -= n;
            }
        }
        // The loop also ends on a connection that was found closed before the block was
        // complete; a short block must not pass for a whole one.
        if (!AReadUntilClosed && remaining > 0) {
            CheckPeerClosed(true, true);
        }
    } catch (...) {
        WorkFinished(wkReceive);
        throw;
    }
    WorkFinished(wkReceive);
    if (AStream->Size() > AStream->Position()) {
        AStream->SetSize(AStream->Position());
    }
}

// ---------------------------------------------------------------- intercept properties

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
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
    if (AValue && FIntercept == nullptr && (ComponentState() & csLoading) == 0) {
        throw EIdInterceptPropIsNil(
            "InterceptEnabled cannot be set to true when Intercept is nil.");
    }
    FInterceptEnabled = AValue;
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
    TIdComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr &&
        AComponent == static_cast<TComponent*>(FIntercept)) {
        FIntercept = nullptr;
        FInterceptEnabled = false;
    }
}

int32_t TIdTCPConnection::RecvBufferSize() const {
    return FRecvBufferSize;
}

void TIdTCPConnection::SetRecvBufferSize(int32_t AValue) {
    FRecvBufferSize = std::max(AValue, 0);
    if (FReceiveScratch->Size() != 0) {
        FReceiveScratch->SetSize(FRecvBufferSize);
    }
}

// ---------------------------------------------------------------- replies

int16_t TIdTCPConnection::ReadReply(const std::vector<int16_t>& AAllowed) {
    FReplyLines->Clear();
    std::string line = ReadNonEmptyLine();
    FReplyLines->Add(line);
    if (line.size() > 3 && line[3] == '-') {
        const std::string endMarker = line.substr(0, 3) + " ";
        for (;;) {
            line = ReadNonEmptyLine();
            FReplyLines->Add(line);
            if (line.size() < 4 || EqualsIgnoreCase(line.substr(0, 4), endMarker)) {
                break;
            }
        }
    }
    const std::string last = LastReplyLine();
    if (EqualsIgnoreCase(last.substr(0, 3), "+OK")) {
        FReplyCode = 1;
    } else if (EqualsIgnoreCase(last.substr(0, 4), "-ERR")) {
        FReplyCode = 0;
    } else {
        FReplyCode = ReplyCodeOf(last);
    }
    return VerifyReplyCode(FReplyCode, AAllowed);
}

int16_t TIdTCPConnection::VerifyReplyCode(int16_t ACode, const std::vector<int16_t>& AAllowed) {
    if (!AAllowed.empty() && std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end()) {
        RaiseReplyError();
    }
    return ACode;
}

void TIdTCPConnection::RaiseReplyError() {
    throw EIdProtocolReplyError::CreateWithCode(FReplyCode, LastReplyLine());
}

void TIdTCPConnection::RaiseWithReplyText(const TIdExceptionFactory& AFactory) {
    std::rethrow_exception(AFactory(LastReplyLine()));
}

std::string TIdTCPConnection::LastReplyLine() const {
    const int count = FReplyLines->Count();
    return count == 0 ? std::string() : FReplyLines->Strings(count - 1);
}

int16_t TIdTCPConnection::SendCommand(const std::string& ACommand,
                                      const std::vector<int16_t>& AAllowed) {
    if (!ACommand.empty()) {
        WriteLine(ACommand);
    }
    return ReadReply(AAllowed);
}

// ---------------------------------------------------------------- writing

void TIdTCPConnection::SetWriteTimeout(int32_t AMs) {
    // The system bounds each blocked send itself, so a send stuck on a peer that reads
    // nothing returns without any other thread having to close the socket under it.
    const int32_t value = std::max(AMs, 0);
    FSocketHandle->SetOption(Id_SOL_SOCKET, Id_SO_SNDTIMEO, &value, sizeof(value));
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
    const char* source = static_cast<const char*>(ASource);
    int32_t offset = 0;
    while (offset < ACount) {
        const int32_t rest = ACount - offset;
        int32_t n;
        if (FInterceptEnabled && FIntercept != nullptr && FIntercept->HandlesSend()) {
            n = FIntercept->SendFrom(source + offset, rest);
        } else {
            n = FSocketHandle->SendData(source + offset, rest, 0);
            AntiFreezeStep(false);
        }
        FPeerClosed = (n == 0);
        CheckPeerClosed(true, false);
        if (TheStack->CheckSocketResult(n, {ErrShutdown})) {
            TearDownSocket();
            TheStack->RaiseSocketFailure(ErrShutdown);
        }
        WorkProgress(wkSend, n);
        if (FInterceptEnabled && FIntercept != nullptr) {
            FIntercept->NoteSent(source + offset, n);
        }
        offset += n;
    }
}

void TIdTCPConnection::WriteText(const std::string& AText) {
    if (!AText.empty()) {
        WriteBlock(AText.data(), static_cast<int32_t>(AText.size()), false);
    }
}

void TIdTCPConnection::WriteLine(const std::string& AText) {
    WriteText(AText + "\r\n");
}

void TIdTCPConnection::WriteInt32(int32_t AValue, bool AConvert) {
    auto value = static_cast<uint32_t>(AValue);
    if (AConvert) {
        value = TheStack->HostToNetLong(value);
    }
    WriteBlock(&value, 4, false);
}

void TIdTCPConnection::WriteStreamData(TStream* AStream, bool AWhole, bool ASizePrefix) {
    if (AWhole) {
        AStream->SetPosition(0);
    }
    const auto length = static_cast<int32_t>(AStream->Size() - AStream->Position());
    if (ASizePrefix) {
        WriteInt32(length, true);
    }
    WorkStarted(wkSend, length);
    try {
        std::vector<char> piece(static_cast<size_t>(std::max(FSendBufferSize, 1)));
        for (;;) {
            const auto k = static_cast<int32_t>(
                std::min<int64_t>(AStream->Size() - AStream->Position(), FSendBufferSize));
            if (k <= 0) {
                break;
            }
            const auto got = static_cast<int32_t>(AStream->Read(piece.data(), k));
            if (got <= 0) {
                throw EIdNoDataToRead("No data to read.");
            }
            WriteBlock(piece.data(), got, false);
        }
    } catch (...) {
        WorkFinished(wkSend);
        throw;
    }
    WorkFinished(wkSend);
}

int32_t TIdTCPConnection::SendFileContents(const std::string& AFileName, bool AFastPathAllowed) {
    if (FastFileSender != nullptr && !FInterceptEnabled && AFastPathAllowed) {
        return static_cast<int32_t>(FastFileSender(FSocketHandle->Descriptor(), AFileName));
    }
    TFileStream file(AFileName, fmOpenRead | fmShareDenyNone);
    WriteStreamData(&file, true, false);
    return static_cast<int32_t>(file.Size());
}

void TIdTCPConnection::BeginWriteBuffering(int32_t AThreshold) {
    FWriteQueue = std::make_unique<TIdBuffer>();
    FWriteQueueThreshold = AThreshold;
}

void TIdTCPConnection::EndWriteBuffering() {
    FlushWriteQueue(-1);
    FWriteQueue.reset();
}

void TIdTCPConnection::FlushWriteQueue(int32_t ACount) {
    if (FWriteQueue == nullptr || FWriteQueue->Size() == 0) {
        return;
    }
    if (ACount != -1 && ACount <= SizeOf(*FWriteQueue)) {
        WriteBlock(BytesOf(*FWriteQueue), ACount, true);
        FWriteQueue->RemoveFront(ACount);
    } else {
        WriteBlock(BytesOf(*FWriteQueue), SizeOf(*FWriteQueue), true);
        DiscardWriteQueue();
    }
}

void TIdTCPConnection::DiscardWriteQueue() {
    if (FWriteQueue != nullptr) {
        FWriteQueue->Clear();
    }
}
