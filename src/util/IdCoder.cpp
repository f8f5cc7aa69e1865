/*
 * Collects input in a fixed-size buffer, hands each full buffer to a virtual coding step and keeps
 * the results in a queue until the caller takes them. Derived coders replace the coding steps and
 * reuse the buffering and output, and an alphabet layer adds fast lookup of a character's
 * position. Finishing codes the partly filled buffer; a reset is needed to clear the finishing
 * mark. The rest is a registry that pairs coder factories with content types and transfer
 * encodings.
 */
#include "util/IdCoder.h"

#include <algorithm>

#include "platform/SysUtils.h"
#include "util/IdCoder3To4.h"

namespace {

// Coded data and notices share one queue and are told apart by this prefix alone, so a notice
// numbered 0 would be taken for data.
const char* const CodedDataPrefix = "0;";

// "0;" on its own counts as coded data of no bytes, while "10;x" is a notice because its first
// character is not 0.
bool IsCodedDataItem(const std::string& AItem) {
    return AItem.size() >= 2 && AItem[0] == '0' && AItem[1] == ';';
}

}  // namespace

// ---- TIdCoder ---------------------------------------------------------------

TIdCoder::TIdCoder(TComponent* AOwner)
    : TIdBaseComponent(AOwner),
      FCodeBuffer(static_cast<size_t>(FCodeBufferSize), '\0'),
      FOutputQueue(std::make_unique<TStringList>()) {}

TIdCoder::~TIdCoder() = default;

// Without AutoFinish the result is whatever stands at the front of the queue, which may stem from
// an earlier call, or "" while the buffer has not filled yet.
std::string TIdCoder::CodeText(const std::string& AStr) {
    FeedInput(AStr);
    if (FAutoFinish) return FinishInput();
    return TakeNextOutput();
}

// With a buffer of 4, "abcdefghij" is coded as "abcd" and "efgh", and "ij" stays buffered for the
// next call.
void TIdCoder::FeedInput(const std::string& AStr) {
    size_t Done = 0;
    while (Done < AStr.size()) {
        // Re-read each round: CodeFullBuffer may resize the buffer or leave
        // bytes in it.
        const size_t Room = static_cast<size_t>(std::max(FCodeBufferSize - FBufferedCount, 0));
        const size_t Left = AStr.size() - Done;
        // Strictly greater: input that fills the buffer exactly takes the other branch and is
        // coded at once, so a full buffer does not wait for more input.
        if (Room > Left) {
            FCodeBuffer.replace(static_cast<size_t>(FBufferedCount), Left, AStr, Done, Left);
            FBufferedCount += static_cast<int32_t>(Left);
            Done = AStr.size();
        } else {
            FCodeBuffer.replace(static_cast<size_t>(FBufferedCount), Room, AStr, Done, Room);
            Done += Room;
            FBufferedCount = FCodeBufferSize;
            CodeFullBuffer();
        }
    }
}

// An override must also leave room, by lowering the buffered count or enlarging the buffer;
// otherwise FeedInput would call it again without making progress.
void TIdCoder::CodeFullBuffer() {
    OutputString(BufferedText());
    FBufferedCount = 0;
}

void TIdCoder::CodeRemainder() {
    // When the input ended exactly on a full buffer nothing is left, and no empty item is queued.
    if (FBufferedCount > 0) OutputString(BufferedText());
    FBufferedCount = 0;
}

std::string TIdCoder::FinishInput() {
    // Set before the remainder is coded, so that an override of CodeRemainder can see it. It stays
    // set until ResetInput.
    FFinishing = true;
    CodeRemainder();
    return TakeNextOutput();
}

// A queue of "0;ab", "0;cd", "5;x", "0;ef" yields "0;abcd", then "5;x", then "0;ef". Joining stops
// at a notice, which keeps the order of data and notices. One drop flag alone changes nothing
// here; both together empty the queue.
std::string TIdCoder::TakeNextOutput() {
    TStringList& Queue = *FOutputQueue;
    if (FDropCodedData && FDropNotices) {
        Queue.Clear();
        return std::string();
    }
    if (Queue.Count() == 0) return std::string();
    if (!IsCodedDataItem(Queue[0])) {
        std::string Notice = Queue[0];
        Queue.Delete(0);
        return Notice;
    }
    std::string Joined = CodedDataPrefix;
    int Taken = 0;
    while (Taken < Queue.Count() && IsCodedDataItem(Queue[Taken])) {
        Joined.append(Queue[Taken], 2, std::string::npos);
        ++Taken;
    }
    // Deleting from the back keeps the lower indexes valid.
    for (int I = Taken - 1; I >= 0; --I) Queue.Delete(I);
    return Joined;
}

// Takes a single item and joins nothing: from "0;ab", "0;cd" it returns "ab". An empty result can
// also mean an item without data.
std::string TIdCoder::TakeCodedData() {
    TStringList& Queue = *FOutputQueue;
    if (FDropCodedData && FDropNotices) {
        Queue.Clear();
        return std::string();
    }
    while (Queue.Count() > 0) {
        if (IsCodedDataItem(Queue[0])) {
            std::string Data = Queue[0].substr(2);
            Queue.Delete(0);
            return Data;
        }
        // Unless notices are dropped, one at the front blocks the data behind it until
        // TakeNextOutput removes it.
        if (!FDropNotices) break;
        Queue.Delete(0);
    }
    return std::string();
}

// The storage only ever grows; old bytes may remain in it, but with a count of 0 they are not
// read.
void TIdCoder::ResetInput() {
    if (FCodeBuffer.size() < static_cast<size_t>(FCodeBufferSize)) {
        FCodeBuffer.resize(static_cast<size_t>(FCodeBufferSize), '\0');
    }
    FBufferedCount = 0;
    FFinishing = false;
}

void TIdCoder::ResetCoder() {
    ResetInput();
    FOutputQueue->Clear();
}

void TIdCoder::SetCoderKey(const std::string& AKey) { FCoderKey = AKey; }

void TIdCoder::ResizeBuffer(int32_t ASize) {
    // A buffer of no bytes could never fill, and CodeText would spin on it.
    ASize = std::max<int32_t>(ASize, 1);
    // A smaller size leaves the storage as it is, so FCodeBufferSize, not the string's length,
    // tells when the buffer is full. Buffered text that is still needed must be saved before this
    // call.
    if (FCodeBuffer.size() < static_cast<size_t>(ASize)) {
        FCodeBuffer.resize(static_cast<size_t>(ASize), '\0');
    }
    FCodeBufferSize = ASize;
    FBufferedCount = 0;
}

std::string TIdCoder::BufferedText() const {
    return FCodeBuffer.substr(0, static_cast<size_t>(FBufferedCount));
}

// Nothing is coded here, even if the text fills the buffer. The next non-empty FeedInput then
// finds no room and codes it before taking new bytes.
void TIdCoder::SetBufferedText(const std::string& AText) {
    if (FCodeBuffer.size() < AText.size()) FCodeBuffer.resize(AText.size(), '\0');
    FCodeBuffer.replace(0, AText.size(), AText);
    FBufferedCount = static_cast<int32_t>(AText.size());
}

// The line end is added per call, so items joined later each keep their own CR LF.
void TIdCoder::OutputString(const std::string& AData) {
    std::string Data = AData;
    if (FAppendLineEnd) Data += "\r\n";
    if (FDeliverByEvent) {
        // In event mode the queue is bypassed, so without a handler the data is lost.
        if (OnCodedOutput) OnCodedOutput(this, Data);
    } else {
        FOutputQueue->Add(CodedDataPrefix + Data);
    }
}

void TIdCoder::OutputNotification(int32_t ANumber, const std::string& AText) {
    if (FDeliverByEvent) {
        if (OnNotice) OnNotice(this, ANumber, AText);
    } else {
        FOutputQueue->Add(IntToStr(ANumber) + ";" + AText);
    }
}

// ---- TIdASCIICoder ----------------------------------------------------------

TIdASCIICoder::TIdASCIICoder(TComponent* AOwner) : TIdCoder(AOwner) {
    SetUsesFileName(true);
    // The array starts out as zeros, which would place each character at position 0 until an
    // alphabet is loaded.
    FIndex.fill(-1);
}

TIdASCIICoder::~TIdASCIICoder() = default;

// AlphabetSize is not derived from the text; it is set separately with SetAlphabetSize.
void TIdASCIICoder::LoadAlphabet(const std::string& AAlphabet) {
    FAlphabet = AAlphabet;
    RebuildIndex();
}

// Replacing from 3 with "xy" turns "ABCD" into "ABCxy". A start beyond the end fills the gap with
// zero characters, which then count as part of the alphabet.
void TIdASCIICoder::ReplaceAlphabetPart(size_t AStart, const std::string& AChars) {
    if (FAlphabet.size() < AStart + AChars.size()) FAlphabet.resize(AStart + AChars.size(), '\0');
    FAlphabet.replace(AStart, AChars.size(), AChars);
    RebuildIndex();
}

void TIdASCIICoder::RebuildIndex() {
    // The first occurrence wins, as a left-to-right search of the alphabet would find.
    FIndex.fill(-1);
    // Walking backwards lets earlier positions overwrite later ones: in "ABA", A first gets 2 and
    // then 0. The decrement inside the test lets the unsigned index reach 0 without wrapping.
    for (size_t I = FAlphabet.size(); I-- > 0;) {
        FIndex[static_cast<unsigned char>(FAlphabet[I])] = static_cast<int16_t>(I);
    }
}

int TIdASCIICoder::AlphabetIndex(char AChar) const {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const int Index = FIndex[static_cast<unsigned char>(AChar)];
    if (Index < 0) throw EIdTableNotFound("Coding table entry not found.");
    return Index;
}

// ---- Registry ---------------------------------------------------------------

TIdCoderItem::TIdCoderItem(TCollection* ACollection) : TCollectionItem(ACollection) {}
TIdCoderItem::~TIdCoderItem() = default;

void TIdCoderItem::Setup(const TIdCoderClass& AClass, uint8_t AKind, uint8_t APriority,
                         const std::string& AContentType, const std::string& ATransferEncoding) {
    FCoderClass = AClass;
    FKind = AKind;
    FPriority = APriority;
    FContentType = AContentType;
    FTransferEncoding = ATransferEncoding;
    // One coder is made and discarded just to learn its class name, so a non-empty factory must
    // return an object.
    FCoderClassName = AClass ? AClass()->ClassName() : std::string();
}

TIdCoderCollection::TIdCoderCollection()
    : TCollection([](TCollection* C) { return std::make_unique<TIdCoderItem>(C); }) {}

TIdCoderCollection::~TIdCoderCollection() = default;

TIdCoderItem* TIdCoderCollection::Add(const TIdCoderClass& AClass, uint8_t AKind, uint8_t APriority,
                                      const std::string& AContentType, const std::string& ATransferEncoding) {
    // The cast relies on the factory given to the constructor, which makes each row a
    // TIdCoderItem.
    auto* Item = static_cast<TIdCoderItem*>(TCollection::Add());
    Item->Setup(AClass, AKind, APriority, AContentType, ATransferEncoding);
    return Item;
}

namespace {

// Each coding gets a row of kind 0 and one of kind 128. Rows are added to the local object,
// because RegisterCoder would call CoderRegistry again while its static is still being
// initialised.
std::unique_ptr<TIdCoderCollection> MakeFilledRegistry() {
    auto Registry = std::make_unique<TIdCoderCollection>();
    Registry->Add(CoderClassOf<TIdCoder>(), 0, 0, "application/octet-stream", "");
    Registry->Add(CoderClassOf<TIdCoder>(), 128, 0, "application/octet-stream", "");
    Registry->Add(CoderClassOf<TIdBase64Encoder>(), 0, 8, "", "base64");
    Registry->Add(CoderClassOf<TIdBase64Decoder>(), 128, 8, "", "base64");
    Registry->Add(CoderClassOf<TIdUUEncoder>(), 0, 8, "", "x-uu");
    Registry->Add(CoderClassOf<TIdUUDecoder>(), 128, 8, "", "x-uu");
    Registry->Add(CoderClassOf<TIdXXEncoder>(), 0, 8, "", "x-xx");
    Registry->Add(CoderClassOf<TIdXXDecoder>(), 128, 8, "", "x-xx");
    return Registry;
}

}  // namespace

TIdCoderCollection& CoderRegistry() {
    // Built on first use (thread-safe static initialisation) and destroyed at exit.
    static const std::unique_ptr<TIdCoderCollection> Registry = MakeFilledRegistry();
    return *Registry;
}

// The first use fills the registry, so the built-in rows come before this one. Duplicates are not
// checked and simply add another row.
void RegisterCoder(const TIdCoderClass& AClass, uint8_t AKind, uint8_t APriority,
                   const std::string& AContentType, const std::string& ATransferEncoding) {
    CoderRegistry().Add(AClass, AKind, APriority, AContentType, ATransferEncoding);
}
