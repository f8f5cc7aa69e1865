// IdTelnetProtocol.cpp - the Telnet receive state machine.
#include "telnet/IdTelnetProtocol.h"

using namespace TelnetBytes;

namespace {
const char* const DefaultTerminal = "dumb";
}

TIdTelnetProtocol::TIdTelnetProtocol() : FTerminal(DefaultTerminal) {}

std::string TIdTelnetProtocol::Terminal() const {
    std::scoped_lock Guard(FTerminalLock);
    return FTerminal;
}

void TIdTelnetProtocol::SetTerminal(const std::string& AValue) {
    std::scoped_lock Guard(FTerminalLock);
    FTerminal = AValue;
}

void TIdTelnetProtocol::Answer(unsigned char AReply, unsigned char AOption) {
    const char Bytes[3] = {static_cast<char>(IAC), static_cast<char>(AReply), static_cast<char>(AOption)};
    Emit(std::string(Bytes, 3));
}

void TIdTelnetProtocol::Emit(const std::string& ABytes) {
    // Inside a batch the answers wait for its end and leave as one write: a
    // server asking many things at once costs one write, not one per answer.
    if (FInBatch)
        FPending += ABytes;
    else if (FSend)
        FSend(ABytes);
}

void TIdTelnetProtocol::FlushAnswers() {
    FInBatch = false;
    if (FPending.empty()) return;
    std::string Answers;
    Answers.swap(FPending);
    if (FSend) FSend(Answers);
}

void TIdTelnetProtocol::Negotiate(TIdTelnetState AVerb, unsigned char AOption) {
    // The client keeps no record of option states: every request is answered,
    // repeated ones included. The event comes first so that the handler can
    // switch local echo before the server acts on the answer.
    auto Tell = [this](TTelnetCommand ACommand) {
        if (FCommand) FCommand(ACommand);
    };
    switch (AVerb) {
        case psWill:
            if (AOption == OptEcho) {
                Tell(ecPeerEchoes);
                Answer(DO, AOption);
            } else if (AOption == OptEndOfRecord) {
                Answer(DO, AOption);
            } else {
                Answer(DONT, AOption);
            }
            break;
        case psDo:
            if (AOption == OptEcho) {
                Tell(ecClientEchoes);
                Answer(WILL, AOption);
            } else if (AOption == OptTerminalType) {
                Answer(WILL, AOption);
            } else {
                Answer(WONT, AOption);
            }
            break;
        case psWont:
            if (AOption == OptEcho) Tell(ecClientEchoes);
            Answer(DONT, AOption);
            break;
        case psDont:
            if (AOption == OptEcho) Tell(ecClientSilent);
            Answer(WONT, AOption);
            break;
        default: break;
    }
}

void TIdTelnetProtocol::AnswerSubnegotiation(unsigned char /*AOption*/, const std::string& AData) {
    // Only the terminal type is ever agreed to, so the option code is not
    // looked at: a SEND request is the single byte 1.
    if (AData.size() != 1 || static_cast<unsigned char>(AData[0]) != TermTypeSend) return;
    std::string Name;
    {
        std::scoped_lock Guard(FTerminalLock);
        if (FTerminal.empty()) FTerminal = DefaultTerminal;
        Name = FTerminal;
    }
    std::string Reply;
    Reply.reserve(Name.size() + 6);
    Reply += static_cast<char>(IAC);
    Reply += static_cast<char>(SB);
    Reply += static_cast<char>(OptTerminalType);
    Reply += static_cast<char>(TermTypeIs);
    Reply += Name;  // sent as it is: the name is ours, not the peer's
    Reply += static_cast<char>(IAC);
    Reply += static_cast<char>(SE);
    Emit(Reply);
}

std::string TIdTelnetProtocol::FilterTelnetData(std::string_view ABatch) {
    FInBatch = true;
    std::string Plain;
    try {
        Plain = FilterBatch(ABatch);
    } catch (...) {
        // The answers collected before the failure were due all the same.
        FlushAnswers();
        throw;
    }
    FlushAnswers();
    return Plain;
}

std::string TIdTelnetProtocol::FilterBatch(std::string_view ABatch) {
    std::string Plain;
    Plain.reserve(ABatch.size());
    // The subnegotiation starts empty in every batch: one that ends in a later
    // batch is answered on what that batch collected.
    int SubOption = -1;
    std::string SubData;

    TIdTelnetState State = FState;
    const size_t Count = ABatch.size();
    size_t I = 0;
    while (I < Count) {
        const unsigned char B = static_cast<unsigned char>(ABatch[I]);
        switch (State) {
            case psData: {
                if (B == IAC) {
                    State = psCommand;
                    ++I;
                } else {
                    // Pass plain data on in runs up to the next IAC.
                    const size_t End = ABatch.find(static_cast<char>(IAC), I);
                    const size_t Stop = End == std::string_view::npos ? Count : End;
                    Plain.append(ABatch.data() + I, Stop - I);
                    I = Stop;
                }
                continue;
            }
            case psCommand:
                switch (B) {
                    case IAC:
                        Plain += static_cast<char>(IAC);
                        State = psData;
                        break;
                    case SB:
                        SubOption = -1;
                        SubData.clear();
                        State = psSubOption;
                        break;
                    case WILL: State = psWill; break;
                    case WONT: State = psWont; break;
                    case DO: State = psDo; break;
                    case DONT: State = psDont; break;
                    default: State = psData; break;  // NOP, GA, SE and the rest
                }
                break;
            case psSubOption:
                if (B == IAC) {
                    State = psSubOptionIac;
                } else {
                    SubOption = B;
                    State = psSubData;
                }
                break;
            case psSubOptionIac:
                SubOption = -1;
                SubData.clear();
                State = psData;
                break;
            case psSubData:
                if (B == IAC)
                    State = psSubDataIac;
                else
                    SubData += static_cast<char>(B);
                break;
            case psSubDataIac:
                if (B == SE) {
                    AnswerSubnegotiation(static_cast<unsigned char>(SubOption), SubData);
                    State = psData;
                } else if (B == SB) {
                    AnswerSubnegotiation(static_cast<unsigned char>(SubOption), SubData);
                    SubOption = -1;
                    SubData.clear();
                    State = psSubOption;
                } else if (B == IAC) {
                    SubData += static_cast<char>(IAC);
                    State = psSubData;
                } else {
                    State = psData;  // malformed: dropped unanswered
                }
                break;
            case psWill:
            case psDo:
            case psWont:
            case psDont: {
                const TIdTelnetState Verb = State;
                // Store the state first: an answer that raises must not leave the
                // machine inside a finished command.
                State = psData;
                FState = State;
                Negotiate(Verb, B);
                break;
            }
        }
        ++I;
    }
    FState = State;
    return Plain;
}
