// fuzz_base64_decoder.cpp - the base64 decoder on any text, fed in two different ways,
// and on what the encoder made of the same bytes.
//
// Input: two piece patterns, a buffer-size choice, then the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoderRun.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "util/IdCoder3To4.h"

namespace {

constexpr int32_t BufferSizes[] = {4, 5, 7, 8, 12, 64, 77, 4096};

TCoderOutput Decode(const std::string& AText, int32_t ABufferSize, uint8_t APattern) {
    TIdBase64Decoder Decoder(nullptr);
    Decoder.SetAppendLineEnd(false);
    Decoder.ResizeBuffer(ABufferSize);
    return RunCoder(Decoder, AText, APattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t PatternA = Input.Byte();
    const uint8_t PatternB = Input.Byte();
    const int32_t BufferSize = BufferSizes[Input.Choice(std::size(BufferSizes))];
    const std::string Text(Input.Rest());

    // The output depends on the bytes and the buffer size, never on how the bytes were
    // handed over.
    const TCoderOutput Whole = Decode(Text, BufferSize, 0);
    FuzzCheck(Decode(Text, BufferSize, PatternA) == Whole, "decoding depends on the input pieces");
    FuzzCheck(Decode(Text, BufferSize, PatternB) == Whole, "decoding depends on the input pieces");

    // Whatever the encoder writes decodes back to the bytes it was given.
    TIdBase64Encoder Encoder(nullptr);
    Encoder.SetAppendLineEnd((PatternA & 1) != 0);
    Encoder.ResizeBuffer(BufferSizes[PatternB % std::size(BufferSizes)]);
    const TCoderOutput Encoded = RunCoder(Encoder, Text, PatternA);
    FuzzCheck(!Encoded.Raised && Encoded.Notices.empty(), "the encoder failed");
    const TCoderOutput Back = Decode(Encoded.Data, BufferSize, PatternB);
    FuzzCheck(!Back.Raised, "the decoder refused the encoder's output");
    FuzzCheck(Back.Data == Text, "encoding and decoding lost or changed bytes");
    return 0;
}
