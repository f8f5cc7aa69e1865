// fuzz_http_request.cpp - one HTTP request, from the request line to the answer, read by
// the real server step over the in-memory stack: request line, header block, body,
// parameters, cookies, URI splitting, Basic credentials, sessions and the answer.
//
// Input: a flags byte, a piece-pattern byte, then the bytes the client sends; or, with the
// flag "built", the parts of a well-formed request that must come back out of the records
// as they went in (path, host, credentials, a cookie, parameters).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "MemoryStack.h"
#include "app/CallConfirmation.h"
#include "app/DialRules.h"
#include "app/OriginPolicy.h"
#include "http/IdHTTPServer.h"
#include "platform/Exception.h"
#include "util/IdCoder3To4.h"
#include "util/IdGlobal.h"

namespace {

// Serves one request per input on the fuzzer's own thread and checks it at two points: inside the
// handler, on the parsed records, and afterwards, on the bytes sent. The flags byte configures the
// server and decides whether the client's bytes are taken raw or built from parts with known
// expected values. A fixture that outlives the inputs carries the flags and expectations to the
// handler and brings back what it did. Hence each input configures it first, then loads the peer,
// accepts, serves one step, and ends the sessions last.
enum : uint8_t {
    FlagSessions = 0x01,
    FlagAutoStart = 0x02,
    FlagNoParams = 0x04,
    FlagRealm = 0x08,
    FlagHandlerFails = 0x10,
    FlagEcho = 0x20,
    FlagSmallLimits = 0x40,
    FlagBuilt = 0x80,
};

/// What a built request must read back as.
struct TBuiltRequest {
    // Held in decoded form, as the records should show it, not as it travels in the request.
    std::string Path;
    std::string Host;
    std::string User;
    std::string Password;
    std::string CookieName;
    std::string CookieValue;
    std::vector<std::string> Params;
};

// Configure registers this session, and a cookie carrying the value must lead to it.
const char KnownSession[] = "FUZZSESSION0001";

// The handler has no parameter for test state, so it reaches this object through Fixture. The
// flags and results are renewed by Configure, while Expected is filled by BuildRequest and means
// something only when Built is set.
struct TServerFixture {
    TIdHTTPServer Server{nullptr};
    TIdPeerThread Peer{true};
    uint8_t Flags = 0;
    bool HandlerRan = false;
    /// The client's close was seen before the handler ran: the server can no longer answer.
    bool ClosedBeforeAnswer = false;
    // Set to 200 beforehand and changed by the handler when it asks for a challenge or fails, then
    // compared with the status line.
    int ExpectedStatus = 200;
    bool Built = false;
    TBuiltRequest Expected;
};

/// Built once: a server and a peer thread that never starts (the step runs here).
/// Never destroyed, so nothing of it runs after the fuzzer's own teardown began.
TServerFixture& Fixture() {
    static TServerFixture* const Instance = new TServerFixture();
    return *Instance;
}

size_t CountOf(const std::string& AText, char AChar) {
    size_t Count = 0;
    for (char C : AText) Count += C == AChar ? 1 : 0;
    return Count;
}

// Keeps ASCII letters and digits plus the characters in AAllowed. The zero byte needs its own test
// because strchr also finds the terminator of the allowed text.
std::string Keep(const std::string& AText, const char* AAllowed) {
    std::string Result;
    for (char C : AText) {
        const auto B = static_cast<unsigned char>(C);
        if ((B >= 'a' && B <= 'z') || (B >= 'A' && B <= 'Z') || (B >= '0' && B <= '9') ||
            (C != '\0' && std::strchr(AAllowed, C) != nullptr)) {
            Result += C;
        }
    }
    return Result;
}

// Encodes letters too, so "a&" becomes "%61%26". No separator inside a parameter can then be
// mistaken for one between parameters.
std::string PercentEncoded(const std::string& AText) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Result;
    for (char C : AText) {
        // Without the unsigned value, a byte above 127 could give a negative index into Hex.
        const auto B = static_cast<unsigned char>(C);
        Result += '%';
        Result += Hex[B >> 4];
        Result += Hex[B & 15];
    }
    return Result;
}

// Each item starts with a two-character lead that is not part of the encoded text, hence the
// substr(2). The first loop empties what CodeText produced before FinishInput is asked for the
// remaining tail.
std::string Base64Of(const std::string& AText) {
    TIdBase64Encoder Encoder(nullptr);
    Encoder.SetAppendLineEnd(false);
    std::string Result;
    for (std::string Item = Encoder.CodeText(AText); !Item.empty(); Item = Encoder.TakeNextOutput()) {
        Result += Item.substr(2);
    }
    for (std::string Item = Encoder.FinishInput(); !Item.empty(); Item = Encoder.TakeNextOutput()) {
        Result += Item.substr(2);
    }
    return Result;
}

/// A well-formed request from the parts in AInput; fills AExpected with what the records
/// must hold.
std::string BuildRequest(TFuzzInput& AInput, TBuiltRequest& AExpected) {
    AExpected = TBuiltRequest();
    AExpected.Path = "/" + Keep(AInput.ShortText(), "/._~-");
    while (AExpected.Path.find("//") != std::string::npos) AExpected.Path.erase(AExpected.Path.find("//"), 1);
    AExpected.Host = Keep(AInput.ShortText(), ".-:[]");
    AExpected.User = AInput.ShortText();
    AExpected.User.erase(std::remove(AExpected.User.begin(), AExpected.User.end(), ':'), AExpected.User.end());
    AExpected.Password = AInput.ShortText();
    AExpected.CookieName = Keep(AInput.ShortText(), "_-");
    AExpected.CookieValue = Keep(AInput.ShortText(), "!#%&'()*+-./:<>?@[]^_`{|}~");
    const unsigned ParamCount = AInput.Choice(4);
    std::string Query;
    for (unsigned I = 0; I < ParamCount; ++I) {
        std::string Raw = AInput.ShortText();
        Raw.erase(std::remove(Raw.begin(), Raw.end(), '\0'), Raw.end());
        AExpected.Params.push_back(Raw);
        Query += (I == 0 ? "" : "&") + PercentEncoded(Raw);
    }
    // One empty parameter is an empty query, which gives none.
    if (Query.empty()) AExpected.Params.clear();
    std::string Request = "GET " + AExpected.Path + (ParamCount > 0 ? "?" + Query : "") + " HTTP/1.1\r\n";
    if (!AExpected.Host.empty()) Request += "Host: " + AExpected.Host + "\r\n";
    Request += "Authorization: Basic " + Base64Of(AExpected.User + ":" + AExpected.Password) + "\r\n";
    if (!AExpected.CookieName.empty() && !AExpected.CookieValue.empty()) {
        Request += "Cookie: " + AExpected.CookieName + "=" + AExpected.CookieValue + "\r\n";
    }
    return Request + "\r\n";
}

// Compares the parsed records with the parts that went into the request. It assumes parameters
// were parsed, so the caller skips it when FlagNoParams is set.
void CheckBuilt(const TBuiltRequest& AExpected, TIdHTTPRequestInfo& Request) {
    if (std::getenv("QV_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "path [%s] host [%s] user [%s] params [%s] (%d)\n", Request.RequestPath().c_str(),
                     Request.RequestHost().c_str(), Request.BasicUser().c_str(), Request.ParamText().c_str(),
                     Request.ParamList().Count());
    }
    FuzzCheck(Request.RequestPath() == AExpected.Path, "built request: path");
    FuzzCheck(Request.RequestHost() == AExpected.Host, "built request: host");
    FuzzCheck(Request.HasCredentials(), "built request: credentials not seen");
    FuzzCheck(Request.BasicUser() == AExpected.User, "built request: user");
    FuzzCheck(Request.BasicPassword() == AExpected.Password, "built request: password");
    if (!AExpected.CookieName.empty() && !AExpected.CookieValue.empty()) {
        const TIdCookieCollection& Cookies = Request.RequestCookies();
        // The count is tested first, so CookieAt(0) is not reached with an empty collection.
        FuzzCheck(Cookies.Count() == 1 && Cookies.CookieAt(0)->Name() == AExpected.CookieName &&
                      Cookies.CookieAt(0)->Value() == AExpected.CookieValue,
                  "built request: cookie");
    }
    // Checking the count first keeps the indexes in the loop below within the list.
    FuzzCheck(static_cast<size_t>(Request.ParamList().Count()) == AExpected.Params.size(),
              "built request: parameter count");
    for (size_t I = 0; I < AExpected.Params.size(); ++I) {
        FuzzCheck(Request.ParamList().Strings(static_cast<int>(I)) == AExpected.Params[I],
                  "built request: a parameter decoded wrongly");
    }
}

// Holds for raw and built requests alike, apart from the first line. A failed check aborts the
// process instead of throwing, so no exception handler around the server step can swallow it.
void CheckRequest(TServerFixture& F, TIdHTTPRequestInfo& Request) {
    if (F.Built && (F.Flags & FlagNoParams) == 0) CheckBuilt(F.Expected, Request);
    const std::string& Method = Request.RequestMethod();
    FuzzCheck(Method == "GET" || Method == "POST" || Method == "HEAD", "handler got another method");
    const std::string& Path = Request.RequestPath();
    FuzzCheck(Path == "*" || (!Path.empty() && Path[0] == '/'), "path does not begin with a slash");
    FuzzCheck(Path.find('?') == std::string::npos || Path == "*", "query left in the path");
    const TIdHeaderList& Headers = Request.RequestHeaders();
    // The count is tested before the last line is read, and Trim lets a line of blanks pass as the
    // empty one.
    FuzzCheck(Headers.Count() >= 1 && Trim(Headers.Strings(Headers.Count() - 1)).empty(),
              "header list does not end with the empty line");
    if (!Request.HasCredentials()) {
        FuzzCheck(Request.BasicUser().empty() && Request.BasicPassword().empty(),
                  "credentials without an Authorization header");
    }
    if ((F.Flags & FlagNoParams) == 0) {
        const std::string& Text = Request.ParamText();
        // Without a zero byte, find gives npos and the whole text is kept.
        const std::string Cut = Text.substr(0, Text.find('\0'));
        // One more piece than separators: "a=1&b" gives 2 and "&" alone gives 2, but an empty text
        // gives 0, not 1.
        const size_t Expected = Cut.empty() ? 0 : CountOf(Cut, '&') + 1;
        FuzzCheck(static_cast<size_t>(Request.ParamList().Count()) == Expected,
                  "parameter count differs from the pieces of the text");
    }
    if (F.Flags & FlagSessions) {
        for (int I = 0; I < Request.RequestCookies().Count(); ++I) {
            const TIdCookie* Cookie = Request.RequestCookies().CookieAt(I);
            // The name is matched exactly, so a cookie spelled in another case makes no demand
            // here.
            if (Cookie->Name() == "IDHTTPSESSIONID" && Cookie->Value() == KnownSession) {
                FuzzCheck(Request.CurrentSession() != nullptr, "the known session was not found");
            }
        }
        if (F.Flags & FlagAutoStart) {
            FuzzCheck(Request.CurrentSession() != nullptr, "no session although sessions start by themselves");
        }
    } else {
        FuzzCheck(Request.CurrentSession() == nullptr, "a session while sessions are off");
    }
}

/// The policy the bridge judges browser requests by, with an IPv6 origin listed.
const TOriginPolicy& Policy() {
    static const TOriginPolicy* const Instance = [] {
        auto* P = new TOriginPolicy();
        P->SetAllowedOrigins("https://crm.example.com, http://[::1]:3000");
        P->SetAllowedHosts("quorvel.lan");
        P->SetOwnHostName("deskpc");
        return P;
    }();
    return *Instance;
}

/// Whether a Host value is an IPv6 literal in brackets, with or without a port: an
/// address, which the Host rule must never take for a foreign name.
bool IsBracketedAddress(const std::string& AHost) {
    const std::string::size_type First = AHost.find_first_not_of(" \t");
    if (First == std::string::npos) return false;
    const std::string Host = LowerCaseAscii(AHost.substr(First, AHost.find_last_not_of(" \t") - First + 1));
    const std::string::size_type Close = Host.find(']');
    if (Host.empty() || Host[0] != '[' || Close == std::string::npos) return false;
    // Nothing after it but a port of at most five digits.
    if (Close + 1 < Host.size()) {
        const std::string Port = Host.substr(Close + 2);
        if (Host[Close + 1] != ':' || Port.size() > 5 ||
            Port.find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    TIdIPv6Bytes Address{};
    // The unspecified address is no machine's.
    return TIdStack::ParseIPv6Address(Host.substr(1, Close - 1), Address) &&
           TIdStack::FormatIPv6Address(Address) != "::";
}

/// An origin comes out of OriginOfUrl in the form it is compared in: once more changes nothing.
void CheckOriginForm(const std::string& AUrl) {
    const std::string Origin = OriginOfUrl(AUrl);
    if (!Origin.empty()) FuzzCheck(OriginOfUrl(Origin) == Origin, "an origin is not in its compared form");
}

/// What the bridge does with the Host and Origin headers, bracketed IPv6 hosts included.
void CheckOriginRules(const TIdHeaderList& AHeaders) {
    const std::string Host = AHeaders.HeaderValue("Host");
    const TOriginJudgement Judgement = Policy().Judge(AHeaders);
    if (IsBracketedAddress(Host))
        FuzzCheck(Judgement.Verdict != TOriginJudgement::ovForeignHost,
                  "an IPv6 address taken for a foreign host");
    CheckOriginForm(Trim(AHeaders.HeaderValue("Origin")));
    CheckOriginForm(Trim(AHeaders.HeaderValue("Referer")));
    CheckOriginForm("http://" + Trim(Host));
    // An address inside the brackets reads back as the same address from its standard form.
    const std::string::size_type Close = Host.find(']');
    TIdIPv6Bytes Address{};
    if (!Host.empty() && Host[0] == '[' && Close != std::string::npos &&
        TIdStack::ParseIPv6Address(Host.substr(1, Close - 1), Address)) {
        const std::string Standard = TIdStack::FormatIPv6Address(Address);
        TIdIPv6Bytes Again{};
        FuzzCheck(TIdStack::ParseIPv6Address(Standard, Again) && Again == Address,
                  "an IPv6 address does not read back from its standard form");
        FuzzCheck(TIdStack::ClientAddressKey(Standard) == TIdStack::ClientAddressKey(Host.substr(1, Close - 1)),
                  "one IPv6 address, two client keys");
    }
}

void HandleGet(TIdPeerThread*, TIdHTTPRequestInfo& Request, TIdHTTPResponseInfo& Response) {
    TServerFixture& F = Fixture();
    F.HandlerRan = true;
    F.ClosedBeforeAnswer = Response.PeerConnection()->PeerClosed();
    CheckRequest(F, Request);
    CheckOriginRules(Request.RequestHeaders());

    // What the bridge does with the path.
    const std::string& Path = Request.RequestPath();
    const size_t Marker = Path.find("make_call=");
    if (Marker != std::string::npos && Marker >= 1 && Path.size() >= 11) {
        const std::string Number = Path.substr(11);
        const std::string Logged = EscapeForLog(Number);
        for (char C : Logged) {
            const auto B = static_cast<unsigned char>(C);
            FuzzCheck(B >= 32 && B != 127 && B != 255, "a control byte reaches the log");
        }
        for (const char* Turning : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8F"}) {
            FuzzCheck(Logged.find(Turning) == std::string::npos, "a direction character reaches the log");
        }
        TIdHTTPResponseInfo Page(nullptr);
        AnswerWithConfirmationPage(Page, Number);
        const std::string& Html = Page.BodyText();
        const size_t Shown = Html.find("<h1>Call ") + 9;
        const std::string Heading = Html.substr(Shown, Html.find("?</h1>", Shown) - Shown);
        FuzzCheck(Heading.find_first_of("<>\"'") == std::string::npos, "the number's markup reaches the page");
        if (IsSafeNumber(Number)) {
            FuzzCheck(Number.find_first_of("\r\n&") == std::string::npos, "an unsafe number passed");
        }
    }

    // What goes back to a page as its origin: exactly an origin, nothing else.
    const std::string Origin = ExactOrigin(Request.RequestHeaders().HeaderValue("Origin"));
    for (char C : Origin) {
        FuzzCheck(C > 32 && C < 127, "an origin with a byte outside printable ASCII");
    }
    FuzzCheck(Origin.empty() || Origin.find('/', Origin.find("://") + 3) == std::string::npos,
              "an origin with a path");
    (void)IsNavigation(Request.RequestHeaders());
    (void)HostNameOf(Request.RequestHeaders().HeaderValue("Host"));

    if (F.Flags & FlagEcho) {
        // Request values go back out: the answer must stay well formed whatever they hold.
        for (int I = 0; I < Request.RequestCookies().Count(); ++I) {
            const TIdCookie* In = Request.RequestCookies().CookieAt(I);
            TIdCookie* Out = Response.ResponseCookies().AddCookie();
            Out->SetName(In->Name());
            Out->SetValue(In->Value());
            Out->SetPath(In->Path());
            Out->SetDomain(In->Domain());
        }
        Response.ResponseHeaders().SetHeaderValue("X-Host", Request.RequestHost());
        Response.SetBodyText(Request.RequestPath() + "\n" + Request.BasicUser() + "\n" + Request.ParamText());
    } else {
        Response.SetBodyText(UsageText);
    }
    if ((F.Flags & FlagRealm) && !Request.HasCredentials()) {
        Response.SetBasicRealm("Quorvel");
        F.ExpectedStatus = 401;
    }
    if (F.Flags & FlagHandlerFails) {
        // A realm still turns the failure's answer into the challenge.
        if (F.ExpectedStatus != 401) F.ExpectedStatus = 500;
        throw EIdException("Handler failed.");
    }
}

// The server is reused, so every setting is written for both states of its flag. Otherwise a limit
// or session mode would carry over from the input before.
void Configure(TServerFixture& F, uint8_t AFlags) {
    F.Flags = AFlags;
    F.HandlerRan = false;
    F.ClosedBeforeAnswer = false;
    F.ExpectedStatus = 200;
    TIdHTTPServer& Server = F.Server;
    Server.SetSessionState((AFlags & FlagSessions) != 0);
    Server.SetAutoStartSession((AFlags & FlagAutoStart) != 0);
    Server.SetParseParams((AFlags & FlagNoParams) == 0);
    // The small limits are low enough for short inputs to cross: 40 bytes a line, 4 header lines,
    // 200 bytes of header and 16 of body.
    const bool Small = (AFlags & FlagSmallLimits) != 0;
    Server.SetMaxRequestLineLength(Small ? 40 : 8192);
    Server.SetMaxHeaderLineLength(Small ? 40 : 8192);
    Server.SetMaxHeaderBlockSize(Small ? 200 : 65536);
    Server.SetMaxHeaderLines(Small ? 4 : 100);
    Server.SetMaxBodySize(Small ? 16 : 1048576);
    if (AFlags & FlagSessions) {
        // As activation would set it: sessions are on only with a time-out, here one no
        // input outlasts.
        Server.SetSessionTimeOut(600000);
        Server.Sessions().SetTimeoutMs(600000);
        // The address is the one the memory stack reports for its peer.
        Server.Sessions().AddSession("127.0.0.1", KnownSession);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TServerFixture& F = Fixture();
    TFuzzInput Input(Data, Size);
    const uint8_t Flags = Input.Byte();
    const uint8_t Pattern = Input.Byte();
    F.Built = (Flags & FlagBuilt) != 0;
    // A built request is checked for what it reads back as, not for the limits.
    Configure(F, F.Built ? Flags & ~FlagSmallLimits : Flags);
    if (!F.Server.OnCommandGet) F.Server.OnCommandGet = HandleGet;

    TMemoryStack* Stack = TMemoryStack::Current();
    FuzzCheck(Stack != nullptr, "the memory stack is not the process's stack");
    if (F.Built) {
        const std::string Request = BuildRequest(Input, F.Expected);
        Stack->LoadPeer(Request, Pattern);
    } else {
        Stack->LoadPeer(Input.Rest(), Pattern);
    }

    {
        auto Owned = std::make_unique<TIdTCPServerConnection>(&F.Server);
        TIdTCPServerConnection& Connection = *Owned;
        Connection.SocketHandle()->AcceptConnection(0);
        F.Peer.SetServedConnection(std::move(Owned));
        try {
            F.Server.ServeConnectionStep(&F.Peer);
        } catch (const Exception&) {
            // The family's own failures end the connection; the peer thread would log them.
        }
        FuzzCheck(!Connection.SocketHandle()->SocketOpen() && Stack->PeerDescriptorClosed(),
                  "the request step left the connection open");
        F.Peer.SetServedConnection(nullptr);
    }

    const std::string& Sent = Stack->Sent();
    if (std::getenv("QV_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "handler %s, answer:\n%s\n", F.HandlerRan ? "ran" : "not called", Sent.c_str());
    }
    if (F.Built) FuzzCheck(F.HandlerRan, "a built request never reached the handler");
    if (F.HandlerRan && !F.ClosedBeforeAnswer) {
        const std::string StatusLine = "HTTP/1.1 " + std::to_string(F.ExpectedStatus) + " ";
        FuzzCheck(Sent.compare(0, StatusLine.size(), StatusLine) == 0,
                  "answer without the expected status line");
        const size_t HeaderEnd = Sent.find("\r\n\r\n");
        FuzzCheck(HeaderEnd != std::string::npos, "answer header without its empty line");
    } else if (!F.HandlerRan) {
        // Without the handler the server answers only a request past its limits (its body
        // included), and then whole.
        const bool Oversized = Sent.compare(0, 13, "HTTP/1.1 413 ") == 0 ||
                               Sent.compare(0, 13, "HTTP/1.1 414 ") == 0 ||
                               Sent.compare(0, 13, "HTTP/1.1 431 ") == 0;
        FuzzCheck(Sent.empty() || Oversized, "an answer without a handler call");
        if (Oversized) {
            const size_t HeaderEnd = Sent.find("\r\n\r\n");
            FuzzCheck(HeaderEnd != std::string::npos && Sent.find("Content-Length: ") < HeaderEnd,
                      "a refusal of an oversized request without its header");
        }
    }

    F.Server.Sessions().EndAllSessions();
    return 0;
}
