#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Collection.h"
#include "platform/StringList.h"
#include "util/IdBaseComponent.h"
#include "util/IdException.h"

class TIdCoder;

/// Receives coded data (the coder, the data) when DeliverByEvent is set.
using TStringEvent = std::function<void(TIdCoder* ASender, const std::string& AOut)>;
/// Receives a notice (the coder, its number, its text) when DeliverByEvent is set.
using TIntStringEvent = std::function<void(TIdCoder* ASender, int32_t AVal, const std::string& AOut)>;

/// A character that is not part of a coder's alphabet.
class EIdTableNotFound : public EIdException {
public:
    using EIdException::EIdException;
};

/// A streaming text coder: input is fed piece by piece with CodeText,
/// collected in a buffer of CodeBufferSize bytes and coded the moment the
/// buffer is exactly full; FinishInput codes what is left. Output goes to
/// OutputQueue as items "0;<coded data>" and "<number>;<notice text>", or
/// through OnCodedOutput / OnNotice when DeliverByEvent is set.
///
/// This base class codes nothing: it copies its input to its output.
/// A coder belongs to one thread at a time.
class TIdCoder : public TIdBaseComponent {
public:
    explicit TIdCoder(TComponent* AOwner = nullptr);
    ~TIdCoder() override;

    /// Feeds AStr; returns the next output item (see TakeNextOutput), or with
    /// AutoFinish the item FinishInput returns.
    std::string CodeText(const std::string& AStr);

    /// Codes the buffer, which is exactly full.
    virtual void CodeFullBuffer();
    /// Codes what is buffered once the input is complete.
    virtual void CodeRemainder();
    /// Declares the input complete, codes what is buffered and returns the
    /// next output item.
    virtual std::string FinishInput();
    /// The next coded data without its "0;" prefix; "" when the queue is empty
    /// or starts with a notice (notices at the front are dropped first when
    /// DropNotices is set).
    virtual std::string TakeCodedData();
    /// The next item: all coded data at the front of the queue joined into
    /// one "0;" item, or else the first notice as it was queued.
    virtual std::string TakeNextOutput();
    /// Forgets buffered input, queued output and Finishing; buffer size,
    /// alphabet and settings stay.
    virtual void ResetCoder();
    /// Stores a key (none of the coders here uses one).
    virtual void SetCoderKey(const std::string& AKey);
    /// Sets the buffer size (at least 1) and drops buffered input.
    virtual void ResizeBuffer(int32_t ASize);

    bool AppendLineEnd() const noexcept { return FAppendLineEnd; }
    void SetAppendLineEnd(bool AValue) noexcept { FAppendLineEnd = AValue; }
    bool AutoFinish() const noexcept { return FAutoFinish; }
    void SetAutoFinish(bool AValue) noexcept { FAutoFinish = AValue; }
    int32_t CodeBufferSize() const noexcept { return FCodeBufferSize; }
    int32_t BufferedCount() const noexcept { return FBufferedCount; }
    /// The bytes now buffered.
    std::string BufferedText() const;
    const std::string& CodedFileName() const noexcept { return FCodedFileName; }
    void SetCodedFileName(const std::string& AValue) { FCodedFileName = AValue; }
    bool DropCodedData() const noexcept { return FDropCodedData; }
    void SetDropCodedData(bool AValue) noexcept { FDropCodedData = AValue; }
    bool DropNotices() const noexcept { return FDropNotices; }
    void SetDropNotices(bool AValue) noexcept { FDropNotices = AValue; }
    bool Finishing() const noexcept { return FFinishing; }
    const std::string& CoderKey() const noexcept { return FCoderKey; }
    bool UsesFileName() const noexcept { return FUsesFileName; }
    bool UsesKey() const noexcept { return FUsesKey; }
    bool DeliverByEvent() const noexcept { return FDeliverByEvent; }
    void SetDeliverByEvent(bool AValue) noexcept { FDeliverByEvent = AValue; }
    /// Output items in order; owned by the coder.
    TStringList& OutputQueue() noexcept { return *FOutputQueue; }

    TStringEvent OnCodedOutput;
    TIntStringEvent OnNotice;

protected:
    /// Hands out coded data (CR LF appended when AppendLineEnd is set).
    void OutputString(const std::string& AData);
    /// Hands out notice ANumber with AText.
    void OutputNotification(int32_t ANumber, const std::string& AText);
    /// The buffering step of CodeText without taking any output: coders use
    /// it to feed text they have looked at back into their (resized) buffer.
    void FeedInput(const std::string& AStr);
    /// Replaces the buffered bytes (no longer than the buffer).
    void SetBufferedText(const std::string& AText);
    /// ResetCoder without touching the output queue.
    void ResetInput();
    void SetFinishing(bool AValue) noexcept { FFinishing = AValue; }
    void SetUsesFileName(bool AValue) noexcept { FUsesFileName = AValue; }
    void SetUsesKey(bool AValue) noexcept { FUsesKey = AValue; }

private:
    bool FAppendLineEnd = false;
    bool FAutoFinish = false;
    int32_t FCodeBufferSize = 4096;
    int32_t FBufferedCount = 0;
    std::string FCodeBuffer;  // at least FCodeBufferSize long
    std::string FCodedFileName;
    bool FDropCodedData = false;
    bool FDropNotices = false;
    bool FFinishing = false;
    std::string FCoderKey;
    bool FUsesFileName = false;
    bool FUsesKey = false;
    bool FDeliverByEvent = false;
    std::unique_ptr<TStringList> FOutputQueue;
};

/// A coder whose output is drawn from an alphabet of characters.
class TIdASCIICoder : public TIdCoder {
public:
    explicit TIdASCIICoder(TComponent* AOwner = nullptr);
    ~TIdASCIICoder() override;

    /// Makes AAlphabet the coding alphabet.
    virtual void LoadAlphabet(const std::string& AAlphabet);

    const std::string& Alphabet() const noexcept { return FAlphabet; }
    int32_t AlphabetSize() const noexcept { return FAlphabetSize; }

    /// The 0-based position of AChar in the alphabet (its first occurrence);
    /// raises EIdTableNotFound "Coding table entry not found." when absent.
    int AlphabetIndex(char AChar) const;

protected:
    void SetAlphabetSize(int32_t AValue) noexcept { FAlphabetSize = AValue; }
    /// Overwrites the alphabet from AStart (0-based) with AChars.
    void ReplaceAlphabetPart(size_t AStart, const std::string& AChars);

private:
    void RebuildIndex();

    std::string FAlphabet;
    int32_t FAlphabetSize = 0;
    std::array<int16_t, 256> FIndex{};  // -1 for characters outside the alphabet
};

/// Makes a new coder of one class, owned by the caller.
using TIdCoderClass = std::function<std::unique_ptr<TIdCoder>()>;

/// The coder class for T.
template <class T>
TIdCoderClass CoderClassOf() {
    return [] { return std::unique_ptr<TIdCoder>(std::make_unique<T>(nullptr)); };
}

/// One row of the coder registry.
class TIdCoderItem : public TCollectionItem {
public:
    explicit TIdCoderItem(TCollection* ACollection);
    ~TIdCoderItem() override;

    /// 0 for an encoder, 128 for a decoder.
    uint8_t Kind() const noexcept { return FKind; }
    uint8_t Priority() const noexcept { return FPriority; }
    const std::string& ContentType() const noexcept { return FContentType; }
    const std::string& TransferEncoding() const noexcept { return FTransferEncoding; }
    const TIdCoderClass& CoderClass() const noexcept { return FCoderClass; }
    /// The class name of the coders this row makes.
    const std::string& CoderClassName() const noexcept { return FCoderClassName; }

    void Setup(const TIdCoderClass& AClass, uint8_t AKind, uint8_t APriority, const std::string& AContentType,
               const std::string& ATransferEncoding);

private:
    uint8_t FKind = 0;
    uint8_t FPriority = 0;
    std::string FContentType;
    std::string FTransferEncoding;
    TIdCoderClass FCoderClass;
    std::string FCoderClassName;
};

/// The rows of the coder registry, in registration order.
class TIdCoderCollection : public TCollection {
public:
    TIdCoderCollection();
    ~TIdCoderCollection() override;

    TIdCoderItem* Items(int Index) const { return ItemAs<TIdCoderItem>(Index); }
    /// Appends one row.
    TIdCoderItem* Add(const TIdCoderClass& AClass, uint8_t AKind, uint8_t APriority,
                      const std::string& AContentType, const std::string& ATransferEncoding);
};

/// The process-wide registry, filled on first use with the plain copy coder
/// and the base64, UU and XX coders, and released at exit. Read-only once
/// filled; safe to read from any thread.
TIdCoderCollection& CoderRegistry();

/// Appends a row to CoderRegistry. Not thread-safe: call it at start-up.
void RegisterCoder(const TIdCoderClass& AClass, uint8_t AKind, uint8_t APriority,
                   const std::string& AContentType, const std::string& ATransferEncoding);
