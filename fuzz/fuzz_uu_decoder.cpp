// fuzz_uu_decoder.cpp - the UU and XX decoders on any text, fed in two different ways,
// and on what the matching encoder made of the same bytes.
//
// Input: a choice of UU or XX, two piece patterns, a file name, then the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CoderRun.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "util/IdCoder3To4.h"

namespace {

struct TDecodeResult {
    TCoderOutput Output;
    bool HadError = false;
    bool operator==(const TDecodeResult&) const = default;
};

TDecodeResult Decode(bool AXX, const std::string& AText, uint8_t APattern) {
    std::unique_ptr<TIdUUDecoder> Decoder = AXX ? std::make_unique<TIdXXDecoder>(nullptr)
                                                : std::make_unique<TIdUUDecoder>(nullptr);
    Decoder->SetAppendLineEnd(false);
    TDecodeResult Result;
    Result.Output = RunCoder(*Decoder, AText, APattern);
    Result.HadError = Decoder->HadError();
    return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const bool XX = (Input.Byte() & 1) != 0;
    const uint8_t PatternA = Input.Byte();
    const uint8_t PatternB = Input.Byte();
    std::string FileName;
    for (char C : Input.ShortText()) {
        if (C > ' ' && C < 127) FileName += C;
    }
    const std::string Text(Input.Rest());

    const TDecodeResult Whole = Decode(XX, Text, 0);
    FuzzCheck(Decode(XX, Text, PatternA) == Whole, "decoding depends on the input pieces");
    FuzzCheck(Decode(XX, Text, PatternB) == Whole, "decoding depends on the input pieces");

    std::unique_ptr<TIdUUEncoder> Encoder = XX ? std::make_unique<TIdXXEncoder>(nullptr)
                                               : std::make_unique<TIdUUEncoder>(nullptr);
    Encoder->SetCodedFileName(FileName.empty() ? std::string("data.bin") : FileName);
    Encoder->SetSendAlphabet((PatternA & 1) != 0);
    const TCoderOutput Encoded = RunCoder(*Encoder, Text, PatternA);
    FuzzCheck(!Encoded.Raised, "the encoder failed");
    const TDecodeResult Back = Decode(XX, Encoded.Data, PatternB);
    FuzzCheck(!Back.Output.Raised && !Back.HadError, "the decoder refused the encoder's output");
    FuzzCheck(Back.Output.Data == Text, "encoding and decoding lost or changed bytes");
    return 0;
}
