// fuzz_telnet_filter.cpp - the Telnet receive state machine with its negotiation answers,
// fed the same bytes whole and in batches.
//
// Input: a batch pattern, a terminal name, then the bytes the server sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "telnet/IdTelnetProtocol.h"

namespace {

using namespace TelnetBytes;

struct TRun {
    std::string Plain;
    std::string Answers;    // the three-byte negotiation answers, in order
    std::string Terminals;  // the terminal-type replies, in order
    std::string Events;
};

TRun Filter(std::string_view AData, uint8_t APattern, const std::string& ATerminal) {
    TIdTelnetProtocol Protocol;
    Protocol.SetTerminal(ATerminal);
    TRun Run;
    // The answers to one batch leave in one write: each is checked on its own.
    Protocol.SetSendProc([&Run, &ATerminal](const std::string& AWrite) {
        FuzzCheck(!AWrite.empty(), "an empty write");
        size_t At = 0;
        while (At < AWrite.size()) {
            FuzzCheck(AWrite.size() - At >= 3 && static_cast<unsigned char>(AWrite[At]) == IAC,
                      "an answer that is not a command");
            const auto Verb = static_cast<unsigned char>(AWrite[At + 1]);
            if (Verb == SB) {
                // The name is sent as it stands, so the reply is known in full: the next
                // answer starts right after it.
                const std::string Name = ATerminal.empty() ? std::string("dumb") : ATerminal;
                const std::string Expected = std::string("\xFF\xFA\x18\x00", 4) + Name + "\xFF\xF0";
                FuzzCheck(AWrite.compare(At, Expected.size(), Expected) == 0,
                          "a malformed terminal-type reply");
                Run.Terminals += Expected;
                At += Expected.size();
            } else {
                FuzzCheck(Verb == DO || Verb == DONT || Verb == WILL || Verb == WONT,
                          "a malformed negotiation answer");
                Run.Answers += AWrite.substr(At, 3);
                At += 3;
            }
        }
    });
    Protocol.SetCommandProc(
        [&Run](TTelnetCommand ACommand) { Run.Events += static_cast<char>('0' + ACommand); });

    uint32_t State = APattern;
    size_t Done = 0;
    while (Done < AData.size()) {
        size_t Piece = AData.size() - Done;
        if (APattern != 0) {
            State = State * 1103515245u + 12345u;
            Piece = std::min<size_t>(Piece, (State >> 16) % 16u + 1);
        }
        const std::string Plain = Protocol.FilterTelnetData(AData.substr(Done, Piece));
        FuzzCheck(Plain.size() <= Piece, "more plain data than bytes received");
        Run.Plain += Plain;
        Done += Piece;
    }
    return Run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t Pattern = Input.Byte();
    const std::string Terminal = Input.ShortText();
    const std::string_view Bytes = Input.Rest();

    const TRun Whole = Filter(Bytes, 0, Terminal);
    const TRun Batched = Filter(Bytes, Pattern == 0 ? 1 : Pattern, Terminal);
    // Commands split across batches are carried over: data, answers and echo events
    // do not depend on where the batches were cut (subnegotiations may).
    FuzzCheck(Batched.Plain == Whole.Plain, "plain data depends on the batches");
    FuzzCheck(Batched.Answers == Whole.Answers, "negotiation answers depend on the batches");
    FuzzCheck(Batched.Events == Whole.Events, "echo events depend on the batches");
    return 0;
}
