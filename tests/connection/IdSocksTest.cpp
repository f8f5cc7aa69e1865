// IdSocksTest.cpp - SOCKS 4, 4A and 5 negotiation, byte for byte, against a scripted proxy.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

// Turns bytes into readable text for failure messages: {5, 1, 0} becomes "05 01 00 ". The loop
// variable is unsigned so that 0xFF prints as FF and not as a sign-extended FFFFFFFF, and buf
// holds exactly two digits, a space and the terminator.
std::string Hex(const std::string& ABytes) {
    std::string out;
    char buf[4];
    for (const unsigned char c : ABytes) {
        std::snprintf(buf, sizeof(buf), "%02X ", c);
        out += buf;
    }
    return out;
}

// Taking ints lets values such as 0xFF and characters stand in one list without narrowing errors.
// Zero bytes are kept and no terminator is added, so the size is the number of values.
std::string Bytes(std::initializer_list<int> AValues) {
    std::string out;
    for (const int v : AValues) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

/// One step of a proxy script: read as many bytes as Expect holds and compare, then answer.
struct Step {
    std::string Expect;
    // May be empty; the script then sends nothing for this step.
    std::string Reply;
};

/// A proxy that runs the steps, then (if all matched and AHold) sends "hi\n" as the target
/// would and keeps the connection until the client closes it.
TScriptedPeer ScriptedProxy(std::vector<Step> ASteps, bool AHold = true, int AConnections = 1) {
    // The steps are captured by value because the peer may run the script after this function has
    // returned. With AConnections above 1 the script starts from its first step for each
    // connection.
    return TScriptedPeer(
        [ASteps, AHold](int AFd) {
            for (const Step& step : ASteps) {
                // Just the expected number of bytes is read, so surplus bytes from the client turn
                // up as a mismatch in the following step.
                const std::string got = RecvExactly(AFd, step.Expect.size());
                EXPECT_EQ(Hex(got), Hex(step.Expect));
                if (got != step.Expect) {
                    // Ending here means a wrong request gets no answer, so the client's own error
                    // follows the mismatch already reported.
                    return;
                }
                SendAll(AFd, step.Reply);
            }
            if (AHold) {
                // Sent right behind the last reply, so a client that reads too much or too little
                // of that reply gets damaged text. With AHold false the script simply ends, which
                // the tests use as a proxy that closes early.
                SendAll(AFd, "hi\n");
                RecvUntilClose(AFd);
            }
        },
        AConnections);
}

// Version 5, one method offered, and that method is 0, no authentication.
const std::string Socks5NoAuth = Bytes({5, 1, 0});
const std::string Socks5Chosen = Bytes({5, 0});
// The second 3 is the length of "pbx"; port 23 follows as two bytes, high byte first.
const std::string ConnectPbx23 = Bytes({5, 1, 0, 3, 3, 'p', 'b', 'x', 0, 23});
const std::string BoundIPv4 = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

}  // namespace

// Port 23 goes out as 0, 23 and the address as C0 A8 01 0A; the closing zero ends an empty user
// ID. The last six reply bytes are nonzero, so any left unread would show in front of "hi".
TEST(Socks4, RequestLayoutWithDottedTarget) {
    auto proxy = ScriptedProxy(
        {{Bytes({4, 1, 0, 23, 0xC0, 0xA8, 1, 10, 0}), Bytes({0, 90, 1, 2, 3, 4, 5, 6})}});
    auto client = ProxiedClient(proxy.Port(), svSocks4, "192.168.1.10", 23);
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");  // nothing of the reply is left queued
}

// SOCKS 4 carries only a numeric address, so the client resolves "localhost" itself, to 127.0.0.1.
// The event list has to match as a whole, so a "Resolving" entry, as a direct connection reports
// for a name, would fail. Port 8080 is 0x1F90, sent as 1F 90.
TEST(Socks4, TargetIsResolvedHereWithoutAStatus) {
    auto proxy = ScriptedProxy(
        {{Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 'i', 'd', 0}), Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
    auto client = ProxiedClient(proxy.Port(), svSocks4, "localhost", 8080);
    client->SocksInfo()->SetUserID("id");
    std::vector<std::string> events;
    client->OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string& AText) {
        events.push_back(std::to_string(AStatus) + ":" + AText);
    };
    client->OpenConnection();
    EXPECT_EQ(events, (std::vector<std::string>{"1:Connecting to 127.0.0.1.", "2:Connected."}));
}

// An overlong SOCKS 4 user ID is shortened without an error: of 300 bytes, 255 go out, followed by
// the zero that ends the field. SOCKS 5 rejects a user name of 256 bytes instead.
TEST(Socks4, LongUserIdIsCutTo255Bytes) {
    const std::string user(300, 'u');
    auto proxy = ScriptedProxy({{Bytes({4, 1, 0, 23, 10, 0, 0, 1}) + user.substr(0, 255) + std::string(1, '\0'),
                                 Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
    auto client = ProxiedClient(proxy.Port(), svSocks4, "10.0.0.1", 23);
    client->SocksInfo()->SetUserID(user);
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
}

TEST(Socks4A, RequestLayoutWithHostName) {
    auto proxy = ScriptedProxy(
        {{Bytes({4, 1, 0, 23, 0, 0, 0, 1, 'u', 0, 'p', 'b', 'x', 0}), Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
    auto client = ProxiedClient(proxy.Port(), svSocks4A, "pbx", 23);
    client->SocksInfo()->SetUserID("u");
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
}

// One result code and the exception it must raise. Type is a pointer because std::type_info cannot
// be copied; the objects that typeid refers to last as long as the program, so the pointer stays
// valid.
struct FailureCase {
    const char* Name;
    int Code;
    const std::type_info* Type;
    std::string Message;
};

class Socks4Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Socks4Failures, ResultCodeGivesItsException) {
    const FailureCase& c = GetParam();
    // The code is the second byte of an eight-byte reply. The request before it is the same in
    // each case and ends with an empty user ID.
    auto proxy = ScriptedProxy({{Bytes({4, 1, 0, 23, 10, 0, 0, 1, 0}), Bytes({0, c.Code, 0, 0, 0, 0, 0, 0})}});
    auto client = ProxiedClient(proxy.Port(), svSocks4, "10.0.0.1", 23);
    try {
        client->OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocksError& e) {
        // The dynamic type is compared, so throwing the base class with the right message is not
        // enough.
        EXPECT_EQ(typeid(e), *c.Type);
        EXPECT_EQ(e.Message(), c.Message);
    }
}

// Codes 91 to 93 have exceptions of their own. 0 and 94 stand for values outside the known set and
// must give the unknown error, neither success nor the nearest known class. The lambda turns Name
// into the test's name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codes, Socks4Failures,
    ::testing::Values(FailureCase{"Rejected", 91, &typeid(EIdSocksRequestFailed),
                                  "Request rejected or failed."},
                      FailureCase{"CannotConnect", 92, &typeid(EIdSocksRequestServerFailed),
                                  "Request rejected because SOCKS server cannot connect."},
                      FailureCase{"Ident", 93, &typeid(EIdSocksRequestIdentFailed),
                                  "Request rejected because the client program and identd report different "
                                  "user-ids."},
                      FailureCase{"Zero", 0, &typeid(EIdSocksUnknownError), "Unknown socks error."},
                      FailureCase{"Other", 94, &typeid(EIdSocksUnknownError), "Unknown socks error."}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(Socks5, NoAuthenticationExchange) {
    auto proxy = ScriptedProxy({{Socks5NoAuth, Socks5Chosen}, {ConnectPbx23, BoundIPv4}});
    auto client = ProxiedClient(proxy.Port(), svSocks5, "pbx", 23);
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
    // All ten reply bytes and the line "hi" have been consumed, so nothing may be left queued.
    EXPECT_EQ(client->InputQueueSize(), 0);
}

// The address is sent as eight characters of text with the name type 3, not as four binary bytes,
// so the proxy does the conversion. This differs from SOCKS 4, where a dotted target goes out in
// binary.
TEST(Socks5, DottedTargetStillGoesAsAName) {
    auto proxy = ScriptedProxy(
        {{Socks5NoAuth, Socks5Chosen},
         {Bytes({5, 1, 0, 3, 8, '1', '0', '.', '0', '.', '0', '.', '1', 0, 80}), BoundIPv4}});
    auto client = ProxiedClient(proxy.Port(), svSocks5, "10.0.0.1", 80);
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
}

// Three exchanges in strict order: method 2 offered and chosen, then the credentials, each behind
// its length (5 for "alice", 3 for "pwd"), then the connect request. The greeting lists only
// method 2, so the proxy cannot fall back to no authentication.
TEST(Socks5, UsernamePasswordExchange) {
    auto proxy = ScriptedProxy({{Bytes({5, 1, 2}), Bytes({5, 2})},
                                {Bytes({1, 5, 'a', 'l', 'i', 'c', 'e', 3, 'p', 'w', 'd'}), Bytes({1, 0})},
                                {ConnectPbx23, BoundIPv4}});
    auto client = ProxiedClient(proxy.Port(), svSocks5, "pbx", 23);
    client->SocksInfo()->SetAuthentication(saUsernamePassword);
    client->SocksInfo()->SetUserID("alice");
    client->SocksInfo()->SetPassword("pwd");
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
}

// Neither field is set, yet the credentials step is not skipped: it shrinks to the version byte
// and two zero lengths.
TEST(Socks5, EmptyUserAndPasswordAreSentAsZeroLengths) {
    auto proxy = ScriptedProxy(
        {{Bytes({5, 1, 2}), Bytes({5, 2})}, {Bytes({1, 0, 0}), Bytes({1, 0})}, {ConnectPbx23, BoundIPv4}});
    auto client = ProxiedClient(proxy.Port(), svSocks5, "pbx", 23);
    client->SocksInfo()->SetAuthentication(saUsernamePassword);
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
}

// Hold false makes the proxy close after its last step. WithPassword has to agree with the
// greeting in Steps, {5, 1, 2} with it and Socks5NoAuth without, or the script stops at its first
// comparison.
struct Socks5Case {
    const char* Name;
    std::vector<Step> Steps;
    bool Hold;
    bool WithPassword;
    const std::type_info* Type;
    std::string Message;
};

class Socks5Failures : public ::testing::TestWithParam<Socks5Case> {};

TEST_P(Socks5Failures, RaiseTheirException) {
    const Socks5Case& c = GetParam();
    auto proxy = ScriptedProxy(c.Steps, c.Hold);
    auto client = ProxiedClient(proxy.Port(), svSocks5, "pbx", 23);
    // The fixed credentials "u" and "p" are the ones that the password rows expect as {1, 1, 'u',
    // 1, 'p'}.
    if (c.WithPassword) {
        client->SocksInfo()->SetAuthentication(saUsernamePassword);
        client->SocksInfo()->SetUserID("u");
        client->SocksInfo()->SetPassword("p");
    }
    try {
        client->OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocksError& e) {
        EXPECT_EQ(typeid(e), *c.Type) << e.Message();
        EXPECT_EQ(e.Message(), c.Message);
    }
}

// Builds a case where the negotiation succeeds and the connect request is answered with ACode. The
// reply has only five bytes, so the error must come from the code alone: a client waiting for the
// full ten-byte IPv4 form would stall, since only "hi\n" follows, making eight.
Socks5Case ReplyCode(const char* AName, int ACode, const std::type_info* AType, const char* AMessage) {
    return {AName, {{Socks5NoAuth, Socks5Chosen}, {ConnectPbx23, Bytes({5, ACode, 0, 1, 0})}},
            true,  false,
            AType, AMessage};
}

// The rows follow the negotiation step by step. A method that was not offered is treated like an
// outright refusal. Closing the connection gives the same "did not respond" error at each stage,
// even in the middle of an answer: after one byte of two, or after six of the ten reply bytes.
// Codes 1 to 8 each have their own exception, while 9 and 255 fall through to the unknown error.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Failures,
    ::testing::Values(
        Socks5Case{"MethodRefused",
                   {{Socks5NoAuth, Bytes({5, 0xFF})}},
                   true,
                   false,
                   &typeid(EIdSocksAuthMethodError),
                   "Invalid socks authentication method."},
        Socks5Case{"OtherMethodChosen",
                   {{Socks5NoAuth, Bytes({5, 2})}},
                   true,
                   false,
                   &typeid(EIdSocksAuthMethodError),
                   "Invalid socks authentication method."},
        Socks5Case{"ClosedDuringMethodSelection",
                   {{Socks5NoAuth, ""}},
                   false,
                   false,
                   &typeid(EIdSocksServerRespondError),
                   "Socks server did not respond."},
        Socks5Case{"ClosedAfterHalfAnAnswer",
                   {{Socks5NoAuth, Bytes({5})}},
                   false,
                   false,
                   &typeid(EIdSocksServerRespondError),
                   "Socks server did not respond."},
        Socks5Case{"WrongPassword",
                   {{Bytes({5, 1, 2}), Bytes({5, 2})}, {Bytes({1, 1, 'u', 1, 'p'}), Bytes({1, 1})}},
                   true,
                   true,
                   &typeid(EIdSocksAuthError),
                   "Authentication error to socks server."},
        Socks5Case{"ClosedDuringAuthentication",
                   {{Bytes({5, 1, 2}), Bytes({5, 2})}, {Bytes({1, 1, 'u', 1, 'p'}), ""}},
                   false,
                   true,
                   &typeid(EIdSocksServerRespondError),
                   "Socks server did not respond."},
        Socks5Case{"ClosedBeforeConnectReply",
                   {{Socks5NoAuth, Socks5Chosen}, {ConnectPbx23, ""}},
                   false,
                   false,
                   &typeid(EIdSocksServerRespondError),
                   "Socks server did not respond."},
        Socks5Case{"ClosedInsideBoundAddress",
                   {{Socks5NoAuth, Socks5Chosen}, {ConnectPbx23, Bytes({5, 0, 0, 1, 10, 0})}},
                   false,
                   false,
                   &typeid(EIdSocksServerRespondError),
                   "Socks server did not respond."},
        ReplyCode("General", 1, &typeid(EIdSocksServerGeneralError), "General SOCKS server failure."),
        ReplyCode("Ruleset", 2, &typeid(EIdSocksServerPermissionError), "Connection not allowed by ruleset."),
        ReplyCode("Network", 3, &typeid(EIdSocksServerNetUnreachableError), "Network unreachable."),
        ReplyCode("Host", 4, &typeid(EIdSocksServerHostUnreachableError), "Host unreachable."),
        ReplyCode("Refused", 5, &typeid(EIdSocksServerConnectionRefusedError), "Connection refused."),
        ReplyCode("TTL", 6, &typeid(EIdSocksServerTTLExpiredError), "TTL expired."),
        ReplyCode("Command", 7, &typeid(EIdSocksServerCommandError), "Command not supported."),
        ReplyCode("AddressType", 8, &typeid(EIdSocksServerAddressError), "Address type not supported."),
        ReplyCode("Nine", 9, &typeid(EIdSocksUnknownError), "Unknown socks error."),
        ReplyCode("Max", 255, &typeid(EIdSocksUnknownError), "Unknown socks error.")),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Reply is a complete successful answer to the connect request, its length depending on the
// address type in the fourth byte.
struct BoundAddressCase {
    const char* Name;
    std::string Reply;
};

class Socks5BoundAddress : public ::testing::TestWithParam<BoundAddressCase> {};

// Since "hi\n" follows the reply directly, the first byte shows whether the length was worked out
// correctly: one byte too few leaves a reply byte in front, one too many gives 'i'.
TEST_P(Socks5BoundAddress, RestOfTheReplyIsConsumed) {
    auto proxy = ScriptedProxy({{Socks5NoAuth, Socks5Chosen}, {ConnectPbx23, GetParam().Reply}});
    auto client = ProxiedClient(proxy.Port(), svSocks5, "pbx", 23);
    client->OpenConnection();
    // The first byte after the reply is the target's.
    char first = 0;
    client->ReadExactly(&first, 1);
    EXPECT_EQ(first, 'h');
}

// The total lengths differ by type: 10 bytes for IPv4, 5 + 9 + 2 = 16 for the name "proxy.lan",
// and 4 + 16 + 2 = 22 for IPv6, whose address is fifteen zero bytes and a 1.
INSTANTIATE_TEST_SUITE_P(
    Types, Socks5BoundAddress,
    ::testing::Values(BoundAddressCase{"IPv4", BoundIPv4},
                      BoundAddressCase{"NameOfNineBytes", Bytes({5, 0, 0, 3, 9, 'p', 'r', 'o', 'x', 'y', '.',
                                                                 'l', 'a', 'n', 0, 80})},
                      BoundAddressCase{"IPv6", Bytes({5, 0, 0, 4}) + std::string(15, '\0') + Bytes({1, 0, 80})},
                      // An unknown type: the connection counts as open after two further bytes.
                      BoundAddressCase{"UnknownType", Bytes({5, 0, 0, 7, 0, 0, 80})}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The proxy serves two connections because the script runs twice. The second open in between must
// fail without reaching the proxy, as the first connection still counts as open; only after the
// drop does a new connection replay the negotiation.
TEST(Socks, RefusedRequestLeavesTheProxyConnectionUntilDropped) {
    auto proxy = ScriptedProxy({{Bytes({4, 1, 0, 23, 10, 0, 0, 1, 0}), Bytes({0, 91, 0, 0, 0, 0, 0, 0})}}, true,
                               2);
    auto client = ProxiedClient(proxy.Port(), svSocks4, "10.0.0.1", 23);
    EXPECT_THROW(client->OpenConnection(), EIdSocksRequestFailed);
    EXPECT_THROW(client->OpenConnection(), EIdAlreadyConnected);
    client->DropConnection();
    EXPECT_THROW(client->OpenConnection(), EIdSocksRequestFailed);  // a new negotiation
}

// The texts are std::string, not const char*, because some rows contain a zero byte in the middle.
struct FieldCase {
    const char* Name;
    TSocksVersion Version;
    bool WithPassword;
    std::string UserID;
    std::string Password;
    std::string Host;
};

class SocksFieldLimits : public ::testing::TestWithParam<FieldCase> {};

TEST_P(SocksFieldLimits, RefusedBeforeAnythingIsSent) {
    const FieldCase& c = GetParam();
    // The starting text differs from the expected empty string, so the final check proves two
    // things: the client did connect to the proxy, and it sent nothing. Declared before the proxy,
    // it also outlives the handler that writes to it.
    std::string received = "not connected";
    TScriptedPeer proxy([&received](int AFd) { received = RecvUntilClose(AFd); });
    auto client = ProxiedClient(proxy.Port(), c.Version, c.Host, 23);
    client->SocksInfo()->SetUserID(c.UserID);
    client->SocksInfo()->SetPassword(c.Password);
    if (c.WithPassword) {
        client->SocksInfo()->SetAuthentication(saUsernamePassword);
    }
    try {
        client->OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocksInvalidField& e) {
        EXPECT_NE(e.Message().find("cannot be sent to the SOCKS server"), std::string::npos);
    }
    // Closing lets RecvUntilClose return in the peer. Join then waits until the handler has stored
    // its result, so the order of drop, join and comparison matters.
    client->DropConnection();
    proxy.Join();
    EXPECT_EQ(received, "");
}

// A SOCKS 5 length is one byte, so 255 is the limit and 256 the first size that cannot be
// expressed. In SOCKS 4 and 4A a zero byte ends a field, so "a\0b" would reach the proxy as "a"
// with the rest taken for something else. Those strings are built with an explicit length of 3, as
// they would otherwise stop at the zero.
INSTANTIATE_TEST_SUITE_P(
    Fields, SocksFieldLimits,
    ::testing::Values(FieldCase{"Socks5UserName", svSocks5, true, std::string(256, 'u'), "p", "pbx"},
                      FieldCase{"Socks5Password", svSocks5, true, "u", std::string(256, 'p'), "pbx"},
                      FieldCase{"Socks5Host", svSocks5, false, "", "", std::string(256, 'h')},
                      FieldCase{"Socks4AHost", svSocks4A, false, "", "", std::string(256, 'h')},
                      FieldCase{"Socks4AHostWithZeroByte", svSocks4A, false, "", "", std::string("a\0b", 3)},
                      FieldCase{"Socks4UserIdWithZeroByte", svSocks4, false, std::string("a\0b", 3), "",
                                "10.0.0.1"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The counterpart of the limits above: 255 bytes in each field must pass uncut. The credentials
// message is then 1 + 1 + 255 + 1 + 255 = 513 bytes long, and the connect request 5 + 255 + 2 =
// 262.
TEST(Socks5, LongestFieldsFit) {
    const std::string user(255, 'u');
    const std::string password(255, 'p');
    const std::string host(255, 'h');
    auto proxy = ScriptedProxy({{Bytes({5, 1, 2}), Bytes({5, 2})},
                                {Bytes({1, 255}) + user + Bytes({255}) + password, Bytes({1, 0})},
                                {Bytes({5, 1, 0, 3, 255}) + host + Bytes({0, 23}), BoundIPv4}});
    auto client = ProxiedClient(proxy.Port(), svSocks5, host, 23);
    client->SocksInfo()->SetAuthentication(saUsernamePassword);
    client->SocksInfo()->SetUserID(user);
    client->SocksInfo()->SetPassword(password);
    client->OpenConnection();
    EXPECT_EQ(client->ReadLine(), "hi");
}
