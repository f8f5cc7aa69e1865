// IdTelnetProtocol.h - the byte-level half of the Telnet client: command
// stripping, option negotiation answers and the terminal-type reply.
//
// Kept apart from the connection so that every byte sequence can be tested
// without a socket: answers leave through one writing function that the
// client binds to its locked connection write and a test binds to a buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

/// What the server asked about echoing; raised before the answer is written.
enum TTelnetCommand {
    ecPeerEchoes = 0,    ///< the server sent WILL ECHO
    ecClientEchoes = 1,  ///< the server sent DO ECHO or WONT ECHO
    ecClientSilent = 2,  ///< the server sent DONT ECHO
};

/// Where the state machine stands between two received bytes.
enum TIdTelnetState {
    psData = 0,          ///< plain data
    psCommand = 1,       ///< after IAC
    psSubOption = 2,     ///< after IAC SB
    psWill = 3,          ///< after IAC WILL
    psDo = 4,            ///< after IAC DO
    psWont = 5,          ///< after IAC WONT
    psDont = 6,          ///< after IAC DONT
    psSubOptionIac = 7,  ///< after IAC SB IAC
    psSubData = 8,       ///< inside subnegotiation data
    psSubDataIac = 9,    ///< IAC inside subnegotiation data
};

/// Telnet byte values and the option codes the client agrees to.
namespace TelnetBytes {
inline constexpr unsigned char IAC = 255;
inline constexpr unsigned char DONT = 254;
inline constexpr unsigned char DO = 253;
inline constexpr unsigned char WONT = 252;
inline constexpr unsigned char WILL = 251;
inline constexpr unsigned char SB = 250;
inline constexpr unsigned char SE = 240;
inline constexpr unsigned char OptEcho = 1;
inline constexpr unsigned char OptTerminalType = 24;
inline constexpr unsigned char OptEndOfRecord = 25;
inline constexpr unsigned char TermTypeIs = 0;
inline constexpr unsigned char TermTypeSend = 1;
}  // namespace TelnetBytes

/// Runs the Telnet receive state machine over batches of bytes.
///
/// Threading: FilterTelnetData, AnswerSubnegotiation, ProtocolState and
/// Reset belong to one thread at a time (the client's reader thread while a
/// connection runs, the opening thread between connections). Terminal and
/// SetTerminal may be called from any thread.
class TIdTelnetProtocol {
public:
    /// Writes one answer; must send the bytes whole or raise.
    using TSendProc = std::function<void(const std::string&)>;
    /// Told about echo negotiation before the answer goes out.
    using TCommandProc = std::function<void(TTelnetCommand)>;

    TIdTelnetProtocol();

    /// Where answers go. Set before the first batch.
    void SetSendProc(TSendProc AProc) { FSend = std::move(AProc); }
    /// Who hears about echo negotiation; may stay empty.
    void SetCommandProc(TCommandProc AProc) { FCommand = std::move(AProc); }

    /// Strips the commands out of one batch, answers its negotiation (all the
    /// batch's answers, in order, in one call of the send procedure once the
    /// batch is read) and returns the plain data. A command split across
    /// batches is carried over in ProtocolState; subnegotiation data is not
    /// (see the source).
    std::string FilterTelnetData(std::string_view ABatch);

    /// Answers a terminal-type SEND request; any other data is ignored.
    void AnswerSubnegotiation(unsigned char AOption, const std::string& AData);

    TIdTelnetState ProtocolState() const { return FState; }
    /// Back to plain data, for a fresh connection.
    void Reset() { FState = psData; }

    /// Terminal type name sent on request; "dumb" by default.
    std::string Terminal() const;
    void SetTerminal(const std::string& AValue);

private:
    void Answer(unsigned char AReply, unsigned char AOption);
    void Negotiate(TIdTelnetState AVerb, unsigned char AOption);
    /// Sends ABytes, or keeps them for the end of the batch being filtered.
    void Emit(const std::string& ABytes);
    /// Ends the batch: sends what it collected, if anything, in one call.
    void FlushAnswers();
    /// FilterTelnetData's state machine, with the answers collected.
    std::string FilterBatch(std::string_view ABatch);

    TSendProc FSend;
    TCommandProc FCommand;
    TIdTelnetState FState = psData;
    /// Answers of the batch being filtered, not yet sent.
    std::string FPending;
    bool FInBatch = false;

    mutable std::mutex FTerminalLock;  // guards FTerminal
    std::string FTerminal;
};
