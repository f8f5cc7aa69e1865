// IdTCPConnection.h - the buffered, blocking TCP connection every protocol runs on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/IdBuffer.h"
#include "connection/IdComponent.h"
#include "stack/IdSocketHandle.h"
#include "util/IdException.h"

class TIdSocketHandle;
class TIdConnectionIntercept;
class TStream;
class TStringList;

// EIdTCPConnectionError, the root of the connection's own failures, and
// EIdNotEnoughDataInBuffer come with the buffer (connection/IdBuffer.h).

/// "InterceptEnabled cannot be set to true when Intercept is nil."
class EIdInterceptPropIsNil : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

/// "No data to read." - a stream delivered nothing although its size says more remains.
class EIdNoDataToRead : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

/// A line read found more bytes without a line end than MaxLineLength allows. The bytes
/// stay queued; the caller is expected to drop the connection.
class EIdLineTooLong : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

/// "Read timed out." - the read deadline passed before the data asked for had arrived.
/// The caller is expected to drop the connection.
class EIdReadTimeout : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

/// Builds the exception that RaiseWithReplyText raises, from the reply text.
using TIdExceptionFactory = std::function<std::exception_ptr(const std::string& AMessage)>;

/// A buffered, blocking TCP connection.
///
/// Received bytes go into InputQueue first; every read takes from its front, so bytes
/// beyond what one read needs stay for the next one. Writes block until the socket took
/// all bytes, or append to the write queue while write buffering is on.
///
/// Threading: the connection has no lock. The read side (InputQueue, ReceiveScratch,
/// LineTimedOut, ReplyLines, ReplyCode) belongs to one thread at a time, the write side
/// (WriteQueue, WriteQueueThreshold) to one thread at a time; one thread may read while
/// another writes. PeerClosed is shared by both sides and is atomic.
class TIdTCPConnection : public TIdComponent {
public:
    explicit TIdTCPConnection(TComponent* AOwner);
    ~TIdTCPConnection() override;

    TIdTCPConnection(const TIdTCPConnection&) = delete;
    TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

    // ---- virtual operations, in slot order ----

    /// Raises OnDisconnected if it has a handler.
    virtual void NotifyDisconnected();
    /// Forgets the socket and addresses without closing anything, empties InputQueue and
    /// clears PeerClosed; the TCP client calls it before it connects.
    virtual void ClearConnectionState();
    /// Everything the peer sends until it closes (a wkReceive work unit with maximum 0).
    virtual std::string ReadAll();
    /// Tears a closed socket down; raises EIdConnClosedGracefully when ARaiseIfClosed and
    /// nothing is left to read (or queued input is to be ignored).
    virtual void CheckPeerClosed(bool ARaiseIfClosed, bool AIgnoreQueuedInput);
    /// One receive with a 1 ms wait, appended to the queue.
    virtual void PollPeerClosed(bool ARaiseIfClosed);
    /// Raises the reply error unless ACode is allowed (an empty list allows every code).
    virtual int16_t VerifyReplyCode(int16_t ACode, const std::vector<int16_t>& AAllowed);
    /// Whether the socket is open; notices (and tears down) a peer's close first.
    virtual bool IsConnected();
    /// The public way to close the connection.
    virtual void DropConnection();
    /// Closes an open socket with status reports and OnDisconnected; detaches the intercept.
    virtual void TearDownSocket();
    /// Exactly ACount bytes from the front of the queue (EIdNotEnoughDataInBuffer if fewer).
    virtual std::string TakeFromInput(int32_t ACount);
    /// Reads a reply of a line-based command protocol into ReplyLines and ReplyCode.
    virtual int16_t ReadReply(const std::vector<int16_t>& AAllowed);
    /// Raises EIdProtocolReplyError with ReplyCode and LastReplyLine.
    [[noreturn]] virtual void RaiseReplyError();
    /// Raises the exception that AFactory builds from LastReplyLine.
    [[noreturn]] virtual void RaiseWithReplyText(const TIdExceptionFactory& AFactory);
    /// Raises an E carrying LastReplyLine as its message.
    template <class E>
    [[noreturn]] void RaiseWithReplyText() {
        RaiseWithReplyText([](const std::string& AMessage) { return std::make_exception_ptr(E(AMessage)); });
        // The 32-bit Windows compiler does not trust the never-returns mark of a call
        // through the virtual table; and an override that returned anyway must not go on.
        std::terminate();
    }
    /// At most one receive; returns the number of bytes received (0 on time-out or close).
    /// ATarget of nullptr receives into ReceiveScratch.
    virtual int32_t FillInputQueue(bool ARaiseIfClosed, int32_t AWaitMs, bool AAppend, TIdBuffer* ATarget);
    /// A line up to ATerminator (LF and an optional CR before it when empty). Returns an
    /// empty text with LineTimedOut set when one receive waited AWaitMs in vain.
    virtual std::string ReadLine(const std::string& ATerminator = std::string(), int32_t AWaitMs = WaitForever);
    /// Removes ACount bytes from the queue and reports them as wkReceive progress.
    virtual void ConsumeInput(int32_t ACount);
    /// Writes ACommand as a line (if not empty) and reads the reply.
    virtual int16_t SendCommand(const std::string& ACommand, const std::vector<int16_t>& AAllowed);
    /// Sends the text's bytes; an empty text does nothing at all.
    virtual void WriteText(const std::string& AText);
    /// Sends the text followed by CR LF, through WriteText.
    virtual void WriteLine(const std::string& AText);
    /// Sends a stream (from 0 when AWhole) in SendBufferSize pieces, optionally preceded by
    /// its length as a 4-byte network-order prefix.
    virtual void WriteStreamData(TStream* AStream, bool AWhole = true, bool ASizePrefix = false);
    /// Sends a whole file; through FastFileSender when allowed and possible. Returns its size.
    virtual int32_t SendFileContents(const std::string& AFileName, bool AFastPathAllowed = true);

    // ---- reading ----
    int32_t InputQueueSize() const;
    /// Waits for the next receive (even when bytes are queued) and takes everything queued.
    std::string TakeAllInput();
    /// ReadLine until a line is non-empty after stripping bytes <= 32 at both ends.
    std::string ReadNonEmptyLine();
    /// Fills ADest with exactly ACount bytes; a close before that raises and keeps the
    /// partial block queued.
    void ReadExactly(void* ADest, int32_t ACount);
    int32_t ReadInt32(bool AConvert);
    /// Reads ACount bytes (-1: a 4-byte size prefix first) or everything until the peer
    /// closes into AStream at its position; the stream ends at the data's end.
    void ReadStreamData(TStream* AStream, int32_t ACount = -1, bool AReadUntilClosed = false);

    // ---- writing ----
    void WriteBlock(const void* ASource, int32_t ACount, bool AWriteNow = false);
    void WriteInt32(int32_t AValue, bool AConvert);
    /// Starts collecting writes in a fresh write queue; with AThreshold > 0 every time the
    /// queue reaches AThreshold bytes, that many are sent.
    void BeginWriteBuffering(int32_t AThreshold = -1);
    /// Sends what is queued and ends buffering; if the send raises, buffering stays on.
    void EndWriteBuffering();
    void FlushWriteQueue(int32_t ACount = -1);
    void DiscardWriteQueue();
    bool WriteBuffering() const { return FWriteQueue != nullptr; }

    // ---- replies ----
    std::string LastReplyLine() const;
    TStringList* ReplyLines() const { return FReplyLines.get(); }
    int16_t ReplyCode() const { return FReplyCode; }

    // ---- properties ----
    bool ASCIIFilter() const { return FASCIIFilter; }
    void SetASCIIFilter(bool AValue) { FASCIIFilter = AValue; }
    /// Owned; never null.
    TIdSocketHandle* SocketHandle() const { return FSocketHandle.get(); }
    TIdBuffer* InputQueue() const { return FInputQueue.get(); }
    bool PeerClosed() const { return FPeerClosed.load(); }
    bool LineTimedOut() const { return FLineTimedOut; }
    /// Not owned; forgotten when the intercept is destroyed.
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    void SetIntercept(TIdConnectionIntercept* AValue);
    bool InterceptEnabled() const { return FInterceptEnabled; }
    void SetInterceptEnabled(bool AValue);
    int32_t RecvBufferSize() const;
    void SetRecvBufferSize(int32_t AValue);
    int32_t SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(int32_t AValue) { FSendBufferSize = AValue; }
    int32_t WriteQueueThreshold() const { return FWriteQueueThreshold; }
    /// Longest line ReadLine accepts, in bytes before the line end (a CR that the default
    /// line end drops does not count); 0, the default, means no limit. Past it the read
    /// raises EIdLineTooLong as soon as the queued bytes show it, so a peer that never
    /// ends its line cannot grow the queue much beyond the limit; the bytes stay queued
    /// and the connection should be dropped.
    int32_t MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(int32_t AValue) { FMaxLineLength = AValue; }
    /// Every receive from now on must come within AMs milliseconds of this call, all of
    /// them together: a wait that would end later is cut at the deadline and raises
    /// EIdReadTimeout, so a peer that sends a byte now and then cannot stretch a read
    /// for ever. 0 or less removes the deadline (the default).
    void SetReadDeadline(int32_t AMs);
    /// Each send that cannot hand over a single byte for AMs milliseconds fails with a
    /// socket error (a peer that stopped reading); 0 or less: sends block for as long as
    /// it takes (the default). Applies to the socket open now.
    void SetWriteTimeout(int32_t AMs);

    TNotifyEvent OnDisconnected;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    /// Whether a thread other than the caller is inside TearDownSocket: the connection is
    /// then still closing and must not be opened again.
    bool TearingDownElsewhere() const;

private:
    bool FASCIIFilter = false;
    std::unique_ptr<TIdSocketHandle> FSocketHandle;
    std::unique_ptr<TIdBuffer> FInputQueue;
    /// Written by whichever side notices a close; read by both.
    std::atomic<bool> FPeerClosed{false};
    /// The threads inside TearDownSocket now (one entry per call).
    mutable std::mutex FTeardownLock;
    std::vector<std::thread::id> FTearingThreads;  // guarded by FTeardownLock
    std::unique_ptr<TStringList> FReplyLines;
    TIdConnectionIntercept* FIntercept = nullptr;
    bool FInterceptEnabled = false;
    bool FLineTimedOut = false;
    /// Empty until the first receive into it, then RecvBufferSize bytes.
    std::unique_ptr<TIdBuffer> FReceiveScratch;
    int32_t FRecvBufferSize = 32768;
    int16_t FReplyCode = 0;
    int32_t FSendBufferSize = 32768;
    std::unique_ptr<TIdBuffer> FWriteQueue;
    int32_t FWriteQueueThreshold = 0;
    int32_t FMaxLineLength = 0;
    /// The wait AWaitMs cut to what is left before the read deadline, if one is set.
    int32_t WaitWithinDeadline(int32_t AWaitMs) const;

    bool FHasReadDeadline = false;
    std::chrono::steady_clock::time_point FReadDeadline;
};
