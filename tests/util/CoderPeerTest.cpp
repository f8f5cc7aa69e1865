// The coders against the system's own base64, uuencode and uudecode.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "util/IdCoder3To4.h"

namespace {

// Runs a shell command line built from our own temporary paths; returns
// its standard output, or fails the test when it exits with an error.
std::string RunCapture(const std::string& ACommand) {
    std::string Out;
    FILE* Pipe = ::popen(ACommand.c_str(), "r");
    if (Pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << ACommand;
        return Out;
    }
    char Buf[65536];
    size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, Pipe)) > 0) Out.append(Buf, N);
    // pclose returns the shell's wait status, which is 0 only for a normal exit with code 0. The
    // check doesn't stop the test, so the caller still gets the output.
    const int Status = ::pclose(Pipe);
    EXPECT_EQ(Status, 0) << ACommand;
    return Out;
}

// A file that can't be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// Makes repeatable pseudo-random bytes: the same count and seed give the same data, so a failing
// size can be run again. Unsigned arithmetic wraps by definition.
std::string Bytes(size_t ACount, unsigned ASeed) {
    std::string S(ACount, '\0');
    unsigned X = ASeed * 2654435761u + 3;
    for (char& C : S) {
        X = X * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        C = static_cast<char>(X >> 16);
    }
    return S;
}

// Strips the two characters that the coders put ahead of the data in each item: 12 characters
// become 10. An empty item is passed through, since substr(2) would throw on it.
std::string Payload(const std::string& AItem) { return AItem.empty() ? AItem : AItem.substr(2); }

std::string OurBase64(const std::string& AData) {
    TIdBase64Encoder Encoder(nullptr);
    // Kept in a variable because the operands of + have no fixed order of evaluation, and CodeText
    // must run before FinishInput. Each call returns an item with its own prefix, so Payload is
    // applied to both.
    const std::string A = Encoder.CodeText(AData);
    return Payload(A) + Payload(Encoder.FinishInput());
}

std::string OurBase64Decode(const std::string& AText) {
    TIdBase64Decoder Decoder(nullptr);
    const std::string A = Decoder.CodeText(AText);
    return Payload(A) + Payload(Decoder.FinishInput());
}

std::string OurUU(const std::string& AData, const std::string& AName) {
    TIdUUEncoder Encoder(nullptr);
    // Set before any data goes in, since uuencoded text opens with a line that carries the name.
    Encoder.SetCodedFileName(AName);
    const std::string A = Encoder.CodeText(AData);
    return Payload(A) + Payload(Encoder.FinishInput());
}

// Collects the data from the output event instead of the return values. The decoder belongs to the
// caller, who can still ask it for the name and errors afterwards.
std::string OurUUDecode(const std::string& AText, TIdUUDecoder& ADecoder) {
    std::string Data;
    ADecoder.SetDeliverByEvent(true);
    // The handler refers to the local Data, so the decoder must not be fed again once this
    // function has returned.
    ADecoder.OnCodedOutput = [&Data](TIdCoder*, const std::string& A) { Data += A; };
    ADecoder.CodeText(AText);
    ADecoder.FinishInput();
    return Data;
}

// Sizes where grouping and buffering may go wrong: 0 to 70 cover each remainder modulo 3 and the
// ends of short text lines, and the rest lie around larger block sizes.
std::vector<size_t> Sizes() {
    std::vector<size_t> S;
    for (size_t N = 0; N <= 70; ++N) S.push_back(N);
    for (size_t Base : {3072u, 4096u, 8192u, 12288u}) {
        // Nine sizes from four below to four above each base: 3068 to 3076 for 3072.
        for (size_t D = 0; D <= 8; ++D) S.push_back(Base - 4 + D);
    }
    S.push_back(100000);
    return S;
}

class CoderPeer : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* Program : {"base64", "uuencode", "uudecode"}) {
            // A fatal failure in SetUp keeps the test body from running, so a missing program is
            // reported by name.
            ASSERT_FALSE(FindProgram(Program).empty()) << Program << " is not installed";
        }
    }
    TTempDir FDir;
};

}  // namespace

TEST_F(CoderPeer, Base64EqualsTheSystemEncoderAndDecodesBack) {
    for (size_t N : Sizes()) {
        SCOPED_TRACE(N);
        const std::string Data = Bytes(N, static_cast<unsigned>(N));
        const std::string Path = FDir.WriteFile("in.bin", Data);
        // -w0 turns off line wrapping, so the two texts can be compared directly.
        const std::string Theirs = RunCapture("base64 -w0 '" + Path + "'");
        const std::string Ours = OurBase64(Data);
        ASSERT_EQ(Ours, Theirs);
        EXPECT_EQ(OurBase64Decode(Ours), Data);
    }
}

TEST_F(CoderPeer, Base64DecodesTheSystemsWrappedOutput) {
    // 76-column lines with LF, and the same with CR LF as mail carries it.
    for (size_t N : {0u, 1u, 56u, 57u, 58u, 3000u, 3072u, 4096u, 5000u, 12290u, 100000u}) {
        SCOPED_TRACE(N);
        const std::string Data = Bytes(N, static_cast<unsigned>(N) + 17);
        const std::string Path = FDir.WriteFile("in.bin", Data);
        const std::string Wrapped = RunCapture("base64 '" + Path + "'");
        EXPECT_EQ(OurBase64Decode(Wrapped), Data);
        std::string CrLf;
        for (const char C : Wrapped) {
            if (C == '\n') CrLf += '\r';
            CrLf += C;
        }
        EXPECT_EQ(OurBase64Decode(CrLf), Data);
    }
}

TEST_F(CoderPeer, TheSystemDecodesOurBase64) {
    const std::string Data = Bytes(50000, 99);
    const std::string Coded = FDir.WriteFile("in.b64", OurBase64(Data));
    const std::string OutPath = FDir.Path() + "/out.bin";
    // The shell sends the decoded bytes to a file, so the string that RunCapture returns isn't
    // needed.
    RunCapture("base64 -d '" + Coded + "' > '" + OutPath + "'");
    EXPECT_EQ(ReadFile(OutPath), Data);
}

TEST_F(CoderPeer, UudecodeAcceptsOurOutput) {
    for (size_t N : Sizes()) {
        SCOPED_TRACE(N);
        const std::string Data = Bytes(N, static_cast<unsigned>(N) + 5);
        const std::string Coded = FDir.WriteFile("in.uu", OurUU(Data, "payload.bin"));
        const std::string OutPath = FDir.Path() + "/out.bin";
        // Removes the previous round's result, so that a run that writes nothing can't pass on an
        // old file.
        std::remove(OutPath.c_str());
        RunCapture("uudecode -o '" + OutPath + "' '" + Coded + "' 2>&1");
        EXPECT_EQ(ReadFile(OutPath), Data);
    }
}

TEST_F(CoderPeer, UuencodeOutputDecodesHere) {
    for (size_t N : Sizes()) {
        SCOPED_TRACE(N);
        const std::string Data = Bytes(N, static_cast<unsigned>(N) + 9);
        const std::string Path = FDir.WriteFile("in.bin", Data);
        // The second argument is the name written into the header. Its space checks that the
        // decoder keeps the whole name and doesn't stop at the first word.
        const std::string Theirs = RunCapture("uuencode '" + Path + "' 'remote name'");
        // A new decoder for each size, so that the name, errors and end state checked below come
        // from this input alone.
        TIdUUDecoder Decoder(nullptr);
        ASSERT_EQ(OurUUDecode(Theirs, Decoder), Data);
        EXPECT_EQ(Decoder.CodedFileName(), "remote name");
        EXPECT_FALSE(Decoder.HadError()) << Decoder.ErrorList().Text();
        EXPECT_TRUE(Decoder.DataEnded());
    }
}
