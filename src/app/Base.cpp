#include "app/Base.h"

#include <chrono>
#include <string>
#include <vector>

#include "app/CallConfirmation.h"
#include "app/MainView.h"
#include "app/SettingsReport.h"
#include "connection/IdTCPClient.h"
#include "http/IdHTTPServer.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"
#include "server/IdThreadMgrPool.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "telnet/IdTelnet.h"
#include "util/IdException.h"

std::unique_ptr<TIniFile> Settings;
uint32_t TelnetDelay = 200;
TMainForm* MainForm = nullptr;

namespace {

/// Connection attempts the system may hold for the HTTP server's listener (the system
/// cuts it to its own maximum). Longer than a flood of unfinished requests keeps waiting:
/// with the queue full, the system drops a caller's connect, and the caller tries again
/// only one, three, seven seconds later; in a queue it waits its turn instead, which takes
/// a fraction of a second even where the listener turns flooding clients away slowly.
constexpr int BridgeListenBacklog = 4096;

/// Lets the page of AOrigin read the answer; it differs by origin, so caches must know.
void AddCorsHeaders(TIdHTTPResponseInfo& AResponse, const std::string& AOrigin) {
    AResponse.ResponseHeaders().SetHeaderValue("Access-Control-Allow-Origin", AOrigin);
    AResponse.ResponseHeaders().SetHeaderValue("Vary", "Origin");
    // A busy answer says when to ask again; a page sees only the headers it is shown.
    AResponse.ResponseHeaders().SetHeaderValue("Access-Control-Expose-Headers", "Retry-After");
}

/// A call request that places no call, with its reason as plain text.
void RefuseCall(TIdHTTPResponseInfo& AResponse, int32_t AStatus, const std::string& AText) {
    AResponse.SetStatusCode(AStatus);
    AResponse.SetMediaType("text/plain");
    AResponse.SetBodyText(AText);
}

/// The system's words in a socket failure's message, without its number.
std::string ErrorText(const EIdSocketError& E) {
    const std::string::size_type LineEnd = E.Message().find('\n');
    return LineEnd == std::string::npos ? E.Message() : E.Message().substr(LineEnd + 1);
}

/// How this program's HTTP server names itself in its answers, whatever its version.
constexpr const char* QuorvelServerName = "Quorvel/";
/// How long a program on the HTTP port has to show that it is Quorvel.
constexpr int32_t ProbeWaitMs = 1000;

/// Whether what listens at AAddress:APort answers a plain request as this program does.
bool QuorvelAnswersAt(const std::string& AAddress, int APort) {
    try {
        TIdTCPClient Client(nullptr);
        Client.SetHost(AAddress);
        Client.SetPort(APort);
        Client.OpenConnection();
        Client.SetReadDeadline(ProbeWaitMs);
        Client.WriteText("GET / HTTP/1.0\r\n\r\n");
        bool Found = false;
        for (std::string Line = Client.ReadLine(); !Trim(Line).empty() && !Found; Line = Client.ReadLine())
            Found = Line.rfind(std::string("Server: ") + QuorvelServerName, 0) == 0;
        Client.DropConnection();
        return Found;
    } catch (const Exception&) {
        // Whatever it is, it does not answer as Quorvel.
        return false;
    }
}

/// Whether the server could listen on AIP (an address the Bind setting only implies: a
/// machine without IPv6 has none of its addresses).
bool CanListenOn(const std::string& AIP) {
    TIdSocketHandle Probe;
    try {
        Probe.OpenSocket(Id_SOCK_STREAM, 0, TIdStack::FamilyOfAddress(AIP));
        Probe.SetIP(AIP);
        Probe.SetPort(0);
        Probe.BindLocal();
        return true;
    } catch (const EIdException&) {
        return false;
    }
}

/// The addresses the active server listens on, as the log names them.
std::string ListenedOn(TIdTCPServer& AServer) {
    std::vector<std::string> Addresses;
    for (int i = 0; i < AServer.Bindings()->Count(); ++i)
        Addresses.push_back(AServer.Bindings()->BindingAt(i)->IP());
    return AddressListText(Addresses);
}

/// [Telnet] ConnectTimeout when the key is missing, in ms: a softphone on this machine or
/// the next answers a connect at once, and one lost first try is sent again after a
/// second.
constexpr int32_t TelnetConnectTimeout = 3000;

/// How long closing waits for the answers to the calls it cut short.
constexpr std::chrono::milliseconds AnswerWindUpLimit{1000};

}  // namespace

void OpenSettings() { Settings = std::make_unique<TIniFile>(GetCurrentDir() + PathDelim() + "Options.ini"); }

TMainForm::TMainForm(TMainView& AView) : FView(AView), FLog(AView) {
    // First, so that the file holds every line of the run. A relative name is taken as
    // next to Options.ini, not wherever the working directory moves later.
    const std::string LogFileName = Settings->ReadString("Log", "File", "");
    if (!LogFileName.empty())
        FLogFile = std::make_unique<TLogFile>(
            IsRelativePath(LogFileName) ? ExtractFilePath(Settings->FileName()) + LogFileName : LogFileName);
    // What the stored form description would set up.
    IdTelnet = std::make_unique<TIdTelnet>(nullptr);
    IdTelnet->SetHost("localhost");
    IdTelnet->SetPort(50600);
    IdTelnet->SetTerminal("dumb");
    IdTelnet->OnDataAvailable = [this](const std::string& Buffer) { IdTelnetDataAvailable(Buffer); };
    FSessionGuard = std::make_unique<TSessionGuard>(*IdTelnet);
    IdHTTPServer = std::make_unique<TIdHTTPServer>(nullptr);
    // A request is served in far less time than making and ending a thread takes:
    // finished peer threads wait for the next connection instead.
    FPeerThreadPool = std::make_unique<TIdThreadMgrPool>(nullptr);
    IdHTTPServer->SetThreadMgr(FPeerThreadPool.get());
    IdHTTPServer->OnCommandGet = [this](TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo,
                                        TIdHTTPResponseInfo& ResponseInfo) {
        IdHTTPServerCommandGet(AThread, RequestInfo, ResponseInfo);
    };
    IdHTTPServer->OnCommandOther = [this](TIdPeerThread* Thread, const std::string& asCommand,
                                          const std::string& asData, const std::string& asVersion) {
        IdHTTPServerCommandOther(Thread, asCommand, asData, asVersion);
    };
    IdHTTPServer->OnDisconnect = [this](TIdPeerThread* AThread) { IdHTTPServerDisconnect(AThread); };

    Start();
}

int TMainForm::ReadNumber(const char* ASection, const char* AKey, int ADefault, int AMinimum) {
    const std::string Text = Settings->ReadString(ASection, AKey, "");
    // An empty value is a key left unset, as a missing one.
    if (Trim(Text).empty()) return ADefault;
    int32_t Value = 0;
    if (!TryStrToInt(Text, Value)) {
        FSettingsNotes.push_back(UnusedValueLine(ASection, AKey, Text, "is not a number", ADefault));
        return ADefault;
    }
    if (Value < AMinimum) {
        FSettingsNotes.push_back(
            UnusedValueLine(ASection, AKey, Text, "is below " + std::to_string(AMinimum), ADefault));
        return ADefault;
    }
    return Value;
}

void TMainForm::Start() {
    // Looked at before any key is read, so that the log can say which file the settings
    // came from; a file that is there but cannot be read starts nothing.
    std::string Unreadable;
    const TIniFile::TFileState SettingsState = Settings->Probe(Unreadable);

    IdTelnet->SetHost(Settings->ReadString("Telnet", "Host", "127.0.0.1"));
    IdTelnet->SetPort(ReadNumber("Telnet", "Port", 50600));
    // A host that drops the connect (switched off, a firewall) would hold the call, and
    // every other call with it refused as busy, for the system's whole retry time.
    IdTelnet->SetConnectTimeout(ReadNumber("Telnet", "ConnectTimeout", TelnetConnectTimeout, 0));
    TelnetDelay = static_cast<uint32_t>(ReadNumber("Telnet", "Delay", 200));
    IdHTTPServer->SetDefaultPort(ReadNumber("HTTP", "Port", 8080));
    // Callers connect in bursts; with the server's default queue of 5 the system turns
    // the rest of a burst away, and each of those callers waits a second or more before
    // it tries again.
    IdHTTPServer->SetListenBacklog(BridgeListenBacklog);
    // One listener: a second one accepting at the same time was measured against it in
    // alternated rounds and gained nothing beyond the noise (README, "Benchmark").
    // A peer thread that has answered serves what the listeners accepted meanwhile: under
    // load many connections then cost no parked thread's wake (measured: more requests a
    // second and shorter waits than handing every connection out).
    IdHTTPServer->SetPeerThreadsTakeQueued(true);
    IdHTTPServer->SetPeerThreadsAcceptWhenIdle(true);
    FPeerThreadPool->SetThreadIdleTime(ReadNumber("HTTP", "ThreadIdleTime", FPeerThreadPool->ThreadIdleTime()));
    // The Telnet client's parked reader is one more waiting thread: it ends as they do.
    IdTelnet->SetReaderIdleTime(static_cast<uint32_t>(FPeerThreadPool->ThreadIdleTime()));
    // The bounds that keep clients which never finish a request (or never read the
    // answer) from holding the server's threads; 0 in a key switches that bound off.
    IdHTTPServer->SetRequestTimeout(ReadNumber("HTTP", "RequestTimeout", IdHTTPServer->RequestTimeout(), 0));
    IdHTTPServer->SetMaxPendingPerAddress(
        ReadNumber("HTTP", "MaxPendingPerAddress", IdHTTPServer->MaxPendingPerAddress(), 0));
    IdHTTPServer->SetMaxConnections(ReadNumber("HTTP", "MaxConnections", IdHTTPServer->MaxConnections(), 0));
    IdHTTPServer->SetMaxPeerThreads(ReadNumber("HTTP", "MaxPeerThreads", IdHTTPServer->MaxPeerThreads(), 0));
    // A client speaks first here: until it does, its connection costs no thread, and it
    // has as long to start as a request has to arrive.
    IdHTTPServer->SetHoldSilentConnections(true);
    IdHTTPServer->SetSilentTimeout(IdHTTPServer->RequestTimeout());
    // No request to the bridge has a body: one that announces one is answered at once,
    // and nothing a client announces is held in memory.
    IdHTTPServer->SetMaxBodySize(0);
    IdHTTPServer->OnRefused = [this](const std::string& AText) { AppendLog(AText); };
    // Beyond the four settings: where to listen and who may call. Missing keys keep the
    // server open on every address, as before.
    const std::string BindAddress = Settings->ReadString("HTTP", "Bind", "");
    FAccess.SetCredentials(Settings->ReadString("HTTP", "User", ""),
                           Settings->ReadString("HTTP", "Password", ""));
    FOrigins.SetAllowedOrigins(Settings->ReadString("HTTP", "AllowOrigin", ""));
    FOrigins.SetAllowedHosts(Settings->ReadString("HTTP", "AllowHost", ""));
    FOrigins.SetOwnHostName(TheStack->LocalHostName());

    SetStatusLine("How to use: GET http://ip_or_domain:" + std::to_string(IdHTTPServer->DefaultPort()) +
                  "/make_call=+79998877666");

    const std::string SettingsLine = SettingsFileLine(*Settings, SettingsState, Unreadable);
    if (SettingsState == TIniFile::fsUnreadable) {
        NotStarted(SettingsLine);
        return;
    }
    AppendLog(SettingsLine);
    for (const std::string& Line : FSettingsNotes) AppendLog(Line);
    for (const std::string& Line : UnusedSettings(*Settings)) AppendLog(Line);
    // The file turned unreadable while it was read: some keys may be defaults that the
    // user did not choose, such as listening on every address for anyone.
    if (const std::string Failure = Settings->ReadFailure(); !Failure.empty()) {
        NotStarted("Settings file " + Settings->FileName() + " cannot be read (" + Failure +
                   "): the WEB server is not started");
        return;
    }

    try {
        if (const std::string Failure = Listen(BindAddress); !Failure.empty()) {
            NotStarted(Failure);
            return;
        }
        AppendLog("WEB server start on " + std::to_string(IdHTTPServer->DefaultPort()) + " port");
        AppendLog("Telnet host: " + IdTelnet->Host());
        AppendLog("Telnet port: " + std::to_string(IdTelnet->Port()));
        AppendLog("Telnet delay: " + std::to_string(TelnetDelay));
        if (!BindAddress.empty()) AppendLog("WEB server listens on " + ListenedOn(*IdHTTPServer) + " only");
        if (FAccess.Required()) AppendLog("Call requests need the configured user name and password");
        std::vector<std::string> BindAddresses;
        ParseBindAddresses(BindAddress, BindAddresses);
        if (!FAccess.Required() && !LoopbackOnly(BindAddresses))
            AppendLog("Every machine that can reach port " + std::to_string(IdHTTPServer->DefaultPort()) +
                      " can make calls: set [HTTP] Bind=127.0.0.1 to take calls from this PC only, or [HTTP] "
                      "User and Password");
    } catch (const EIdException& E) {
        AppendLog(E.Message());
    }
}

std::string TMainForm::Listen(const std::string& ABindAddress) {
    const int Port = IdHTTPServer->DefaultPort();
    const std::string PortSetting = "[HTTP] Port=" + std::to_string(Port);
    const std::string NotStartedText = ": the WEB server is not started";
    // The socket keeps only 16 bits of the port: anything outside would listen on a port
    // other than the one the log names, and 0 on one the system picks.
    if (!IsValidPort(Port) || Port == 0)
        return PortSetting + " is not a port number (1 to 65535)" + NotStartedText;
    // A listen address the socket layer cannot read would become "every address": better
    // no server than one open wider than the user asked for.
    const std::string BindSetting = "[HTTP] Bind=" + EscapeForLog(ABindAddress);
    std::vector<std::string> BindAddresses;
    if (!ParseBindAddresses(ABindAddress, BindAddresses))
        return BindSetting + " is not an IP address or a list of them" + NotStartedText;
    for (const std::string& Address : ListenAddresses(BindAddresses, CanListenOn)) {
        TIdSocketHandle* Binding = IdHTTPServer->Bindings()->AddBinding();
        Binding->SetIP(Address);
        Binding->SetPort(Port);
    }
    try {
        IdHTTPServer->SetActive(true);
        return std::string();
    } catch (const EIdCouldNotBindSocket&) {
        // Asked where a caller on this machine would reach it.
        FAlreadyRunning = QuorvelAnswersAt(BindAddresses.empty() ? "127.0.0.1" : BindAddresses.front(), Port);
        if (FAlreadyRunning) return PortSetting + " is in use: Quorvel is already running there";
        return PortSetting + " is in use by another program" + NotStartedText;
    } catch (const EIdSocketError& E) {
        if (E.ErrorNumber() == Id_WSAEADDRNOTAVAIL)
            return BindSetting + " is not an address of this machine" + NotStartedText;
        if (E.ErrorNumber() == Id_WSAEACCES)
            return PortSetting + " may not be used by this program (" + ErrorText(E) + ")" + NotStartedText;
        return PortSetting + " cannot be listened on (" + ErrorText(E) + ")" + NotStartedText;
    }
}

void TMainForm::NotStarted(const std::string& ALine) {
    FStartFailure = ALine;
    AppendLog(ALine);
    SetStatusLine(ALine);
}

TMainForm::~TMainForm() {
    {
        std::scoped_lock Guard(FClosingLock);
        FClosing = true;
    }
    FClosingSignal.notify_all();
    // A call may be blocked writing to a softphone that reads nothing, or be waiting for
    // the softphone to end the session: ending the session wakes it, so the server's
    // peer threads can end. The guard goes quiet first so that it closes nothing more.
    FSessionGuard->Stop();
    IdTelnet->DropConnection();
    // Calls cut short answer that the program is closing; switching the server off
    // tears their connections down, so it waits a moment for those answers to leave.
    {
        std::unique_lock Guard(FClosingLock);
        FClosingSignal.wait_for(Guard, AnswerWindUpLimit, [this] { return FAnswersDue.empty(); });
    }
    // Destroying the server switches it off and waits for the peer threads, which may be
    // inside PlaceCall; only then may the Telnet client go.
    IdHTTPServer.reset();
    FSessionGuard.reset();
    IdTelnet.reset();
    FLog.Detach();
}

void TMainForm::AppendLog(const std::string& ALine) {
    // Written on the calling thread: the stamp is the moment of the event, and the file
    // keeps the line even when the main thread never gets to show it.
    const std::string Failure = FLogFile ? FLogFile->Write(ALine) : std::string();
    FLog.Append(ALine);
    if (!Failure.empty()) FLog.Append(Failure);
}

void TMainForm::SetStatusLine(const std::string& AText) { FView.SetStatusLine(AText); }

void TMainForm::IdHTTPServerCommandGet(TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo,
                                       TIdHTTPResponseInfo& ResponseInfo) {
    const std::string& Path = RequestInfo.RequestPath();
    const bool CallPath = IsCallPath(Path);
    // The confirmation page's button is the one request of another method that may dial.
    const bool Confirmed = CallPath &&
                           IsConfirmation(RequestInfo.RequestMethod(), RequestInfo.RequestHeaders());
    if (RequestInfo.RequestMethod() != "GET" && !CallPath) return;
    // The server closes every connection after its answer; a client that does not hear
    // so would send its next request into the closing connection.
    ResponseInfo.ResponseHeaders().SetHeaderValue("Connection", "close");
    const TOriginJudgement Judgement = FOrigins.Judge(RequestInfo.RequestHeaders());
    // Whatever the answer turns out to be, the page of an allowed origin may read it.
    if (!Judgement.CorsOrigin.empty()) AddCorsHeaders(ResponseInfo, Judgement.CorsOrigin);
    if (!CallPath) {
        ResponseInfo.SetStatusCode(200);
        ResponseInfo.SetBodyText(UsageText);
        return;
    }
    if (!Confirmed && !DialsOnMethod(RequestInfo.RequestMethod())) {
        RefuseMethod(RequestInfo.RequestMethod(), RequestInfo.ClientAddress(), ResponseInfo);
        return;
    }
    // Scripts and pages escape what they send ("%2B" for "+", "%23" for "#"); the
    // softphone must get the number as the caller meant it.
    std::string Number = DecodeNumber(Path.substr(11));
    // A browser loads a link, a redirect or a frame without asking; the person at the PC
    // chooses to dial on the page. Nothing is checked against the credentials for it, so
    // that no page can make this machine's address fail them.
    if (!Confirmed && !Judgement.FromAllowedOrigin && Judgement.Verdict != TOriginJudgement::ovForeignHost &&
        IsNavigation(RequestInfo.RequestHeaders())) {
        AnswerWithConfirmationPage(ResponseInfo, Number);
        AppendLog("Call to " + EscapeForLog(Number) + " from " + EscapeForLog(RequestInfo.ClientAddress()) +
                  " waits for a click on its confirmation page");
        return;
    }
    if (RefusedCaller(RequestInfo, ResponseInfo, Judgement)) return;
    // The softphone ends a command at CR or LF, runs "&"-separated commands and takes 255
    // as a Telnet command: such a number would let the caller choose the commands.
    if (!IsSafeNumber(Number)) {
        RefuseCall(ResponseInfo, 400, InvalidNumberText);
        AppendLog("Refused a request with an invalid number: " + EscapeForLog(Number));
        return;
    }
    if (Confirmed)
        AppendLog("Call to " + EscapeForLog(Number) + " confirmed from " +
                  EscapeForLog(RequestInfo.ClientAddress()));
    ResponseInfo.SetStatusCode(200);
    ResponseInfo.SetBodyText(CallReceivedText);
    AppendLog("Request for a set of numbers " + EscapeForLog(Number) + " was received");
    if (AThread != nullptr) {
        std::scoped_lock Guard(FClosingLock);
        FAnswersDue.insert(AThread);
    }
    const TCallOutcome Outcome = PlaceCall(std::move(Number));
    if (Outcome.Result == TCallResult::crPlaced) return;
    RefuseCall(ResponseInfo, AnswerStatus(Outcome.Result), AnswerText(Outcome));
    // A session really in use ends within moments, or is closed within a second or two.
    if (Outcome.Result == TCallResult::crBusy)
        ResponseInfo.ResponseHeaders().SetHeaderValue("Retry-After", "1");
}

void TMainForm::RefuseMethod(const std::string& AMethod, const std::string& ACaller,
                             TIdHTTPResponseInfo& ResponseInfo) {
    RefuseCall(ResponseInfo, 405, MethodRefusedText);
    ResponseInfo.SetStatusText("Method Not Allowed");
    ResponseInfo.ResponseHeaders().SetHeaderValue("Allow", DialMethods);
    // The answer to HEAD carries no body.
    if (AMethod == "HEAD") ResponseInfo.SetBodyText(std::string());
    AppendLog("Refused a call request from " + EscapeForLog(ACaller) + ": method " + EscapeForLog(AMethod) +
              " (use " + DialMethods + ")");
}

bool TMainForm::RefusedCaller(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo,
                              const TOriginJudgement& AJudgement) {
    const std::string Caller = EscapeForLog(RequestInfo.ClientAddress());
    // Before the credentials: a foreign page must not be able to lock this machine's own
    // address out with a few failed attempts either.
    if (AJudgement.Verdict != TOriginJudgement::ovAllowed) {
        RefuseCall(ResponseInfo, 403, CrossSiteRefusedText);
        AppendLog("Refused a call request from " + Caller + ": " + RefusalReason(AJudgement));
        return true;
    }
    if (!FAccess.Required()) return false;
    const auto Now = TFailedAttempts::TClock::now();
    const int32_t RetryAfter = FFailedAttempts.RetryAfter(RequestInfo.ClientAddress(), Now);
    if (RetryAfter > 0) {
        RefuseCall(ResponseInfo, 429, TooManyAttemptsText);
        ResponseInfo.SetStatusText("Too Many Requests");
        ResponseInfo.ResponseHeaders().SetHeaderValue("Retry-After", std::to_string(RetryAfter));
        return true;
    }
    // Checked before anything about the number, so a caller without credentials learns
    // nothing from the answer but the challenge.
    if (!FAccess.Admits(RequestInfo.HasCredentials(), RequestInfo.BasicUser(), RequestInfo.BasicPassword())) {
        RefuseCall(ResponseInfo, 401, UnauthorizedText);
        ResponseInfo.SetBasicRealm(AccessRealm);
        AppendLog("Refused a call request from " + Caller + ": " +
                  (RequestInfo.HasCredentials() ? "wrong user name or password" : "no credentials"));
        const int32_t LockSeconds = FFailedAttempts.Failed(RequestInfo.ClientAddress(), Now);
        // The lock-out is per client, which for IPv6 is its /64.
        if (LockSeconds > 0)
            AppendLog("Call requests from " +
                      EscapeForLog(TIdStack::ClientAddressKey(RequestInfo.ClientAddress())) + " refused for " +
                      std::to_string(LockSeconds) + " s after repeated failed attempts");
        return true;
    }
    FFailedAttempts.Succeeded(RequestInfo.ClientAddress());
    return false;
}

void TMainForm::IdHTTPServerCommandOther(TIdPeerThread* Thread, const std::string& asCommand,
                                         const std::string& asData, const std::string& /*asVersion*/) {
    const bool CallPath = IsCallPath(asData.substr(0, asData.find('?')));
    if (asCommand != "OPTIONS" && !CallPath) return;
    // The serving server, not IdHTTPServer: that is already empty while the server is
    // being destroyed and its last connections are still served.
    auto* Server = dynamic_cast<TIdHTTPServer*>(Thread->ServedConnection()->Server());
    if (Server == nullptr) return;
    TIdHTTPRequestInfo RequestInfo;
    Server->ReadRequestHeaders(Thread, RequestInfo);
    const TIdHeaderList& Headers = RequestInfo.RequestHeaders();
    const std::string Origin = Trim(Headers.HeaderValue("Origin"));
    const std::string Caller = Thread->ServedConnection()->SocketHandle()->PeerAddress();
    TIdHTTPResponseInfo ResponseInfo(Thread->ServedConnection());
    ResponseInfo.ResponseHeaders().SetHeaderValue("Connection", "close");
    // A browser's question whether a page may send its call request.
    if (asCommand == "OPTIONS" && !Origin.empty() &&
        !Headers.HeaderValue("Access-Control-Request-Method").empty()) {
        // The answer names the origin as configured, never the request's own text.
        const std::string Allowed = FOrigins.AllowedOrigin(Origin);
        if (!Allowed.empty()) {
            ResponseInfo.SetStatusCode(204);
            ResponseInfo.SetMediaType(std::string());
            AddCorsHeaders(ResponseInfo, Allowed);
            TIdHeaderList& Answer = ResponseInfo.ResponseHeaders();
            Answer.SetHeaderValue("Access-Control-Allow-Methods", DialMethods);
            Answer.SetHeaderValue("Access-Control-Allow-Headers", "Authorization");
            // The bridge is on a private address, often this very machine: a public
            // page's preflight asks for that permission too.
            Answer.SetHeaderValue("Access-Control-Allow-Private-Network", "true");
            ResponseInfo.SendHeader();
            return;
        }
        // Answered, so that the page's owner can tell a refusal from a bridge that is
        // not running, and logged, so that the person at the PC sees which setting.
        TOriginJudgement Refused;
        Refused.Verdict = TOriginJudgement::ovCrossSite;
        Refused.Named = Origin;
        RefuseCall(ResponseInfo, 403, CrossSiteRefusedText);
        AppendLog("Refused a call request from " + EscapeForLog(Caller) + ": " + RefusalReason(Refused));
    } else if (CallPath) {
        RefuseMethod(asCommand, Caller, ResponseInfo);
    } else {
        return;
    }
    ResponseInfo.SendHeader();
    ResponseInfo.SendBody();
}

TCallOutcome TMainForm::PlaceCall(std::string ANumber) {
    // Each failure is one log line, and the answer quotes it.
    auto Failed = [this](TCallResult AResult, const std::string& ALine) {
        AppendLog(ALine);
        return TCallOutcome{AResult, ALine};
    };
    if (!IsValidPort(IdTelnet->Port()))
        return Failed(TCallResult::crUnreachable,
                      "Telnet port " + std::to_string(IdTelnet->Port()) + " is invalid: no call placed");
    uint64_t Session = 0;
    // Each line is written under the guard's send limit: a softphone that stops reading
    // ends the call with one line instead of holding this thread (and the HTTP answer).
    // It goes only into the session this call opened: once the softphone has ended that
    // one, the next call's session may already stand in its place.
    auto Send = [this, &Session](const std::string& ALine) {
        FSessionGuard->Sending(Session);
        IdTelnet->WriteSessionLine(Session, ALine);
        FSessionGuard->Sent(Session);
    };
    try {
        // Starting the session's reader costs a wake of a sleeping thread, as long as
        // writing all four lines with no pauses: it starts at the first pause, or after
        // "exit". What the softphone sends meanwhile waits in the socket.
        Session = FSessionGuard->Open(true);
    } catch (const EIdAlreadyConnected& E) {
        return Failed(TCallResult::crBusy, E.Message());
    } catch (const EIdException& E) {
        return Failed(TCallResult::crUnreachable, E.Message());
    }
    // Another call is opening the session this very moment.
    if (Session == 0) return Failed(TCallResult::crBusy, "Already connected.");
    // Every session is read to its end, also when the call ends early. Started on this
    // thread before the answer leaves: a start on another thread afterwards could meet
    // the next call's open and have it refused as busy.
    struct TReadingStart {
        TMainForm& Form;
        ~TReadingStart() { Form.StartReading(); }
    } ReadingStart{*this};
    // Once "HookOff" has gone out the softphone may be dialling: whatever ends the call
    // after that, its caller must not hear that nothing happened, or asking again could
    // dial twice.
    bool Dialled = false;
    auto Ended = [&](TCallResult ANotPlaced, const std::string& ALine) {
        return Failed(Dialled ? TCallResult::crUnconfirmed : ANotPlaced, ALine);
    };
    auto CutShortByClosing = [&Dialled] {
        return TCallOutcome{Dialled ? TCallResult::crUnconfirmed : TCallResult::crClosing, ClosingReason};
    };
    try {
        if (!IdTelnet->IsConnected())
            return Failed(TCallResult::crUnreachable,
                          "No connect to " + TIdStack::AddressWithPort(IdTelnet->Host(), IdTelnet->Port()));
        Send("HookOn");
        if (TelnetDelay > 0) StartReading();
        if (!Pause(TelnetDelay)) return CutShortByClosing();
        Send("SetNumber " + ANumber);
        if (!Pause(TelnetDelay)) return CutShortByClosing();
        // Once its write has begun, "HookOff" may have reached the softphone, also when
        // the write then fails; refused before it began, it went nowhere.
        try {
            Send("HookOff");
        } catch (const EIdTelnetSessionEnded&) {
            throw;
        } catch (const EIdException&) {
            Dialled = true;
            throw;
        }
        Dialled = true;
        if (!Pause(TelnetDelay)) return CutShortByClosing();
        Send("exit");
        // Closed by the guard just as the last line left.
        const std::string CutShort = FSessionGuard->TakeCutShort(Session);
        if (!CutShort.empty()) return Ended(TCallResult::crLost, CutShort);
    } catch (const EIdException& E) {
        // When the guard closed the session, its reason is the news, not the write error
        // that the close caused.
        const std::string CutShort = FSessionGuard->TakeCutShort(Session);
        // Closing the program closes the session under a line being written.
        if (IsClosing()) return CutShortByClosing();
        if (!CutShort.empty()) return Ended(TCallResult::crLost, CutShort);
        if (Dialled && dynamic_cast<const EIdConnClosedGracefully*>(&E) != nullptr)
            return Ended(TCallResult::crLost, "Softphone ended the session before exit");
        return Ended(TCallResult::crLost, E.Message());
    }
    // The softphone's end of the session is its word that it read every line: closing in
    // order with anything unread would have been a reset.
    StartReading();
    TIdTelnet::TSessionEnd End = IdTelnet->WaitSessionEnd(Session, SessionEndWait);
    // No use keeping it open: until it ends, every call is refused as busy.
    if (End == TIdTelnet::TSessionEnd::seOpen && FSessionGuard->Close(Session))
        return Ended(TCallResult::crUnconfirmed, "Softphone did not end the session within " +
                                                     std::to_string(SessionEndWait.count()) +
                                                     " ms of exit: session closed");
    // It ended just as the wait ran out: its teardown is about to say how.
    if (End == TIdTelnet::TSessionEnd::seOpen) End = IdTelnet->WaitSessionEnd(Session, SessionEndWait);
    if (End == TIdTelnet::TSessionEnd::seServerClosed) return TCallOutcome{};
    if (IsClosing()) return CutShortByClosing();
    return Ended(TCallResult::crUnconfirmed, "Softphone did not end the session in order after exit");
}

void TMainForm::IdHTTPServerDisconnect(TIdPeerThread* AThread) {
    {
        std::scoped_lock Guard(FClosingLock);
        if (FAnswersDue.erase(AThread) == 0) return;
    }
    FClosingSignal.notify_all();
}

void TMainForm::StartReading() noexcept {
    try {
        IdTelnet->StartReading();
    } catch (const std::exception& E) {
        // No thread could be made for the reader: the session was dropped, and the next
        // call opens a new one.
        try {
            AppendLog(E.what());
        } catch (...) {
            // Nothing more can be told.
        }
    }
}

void TMainForm::IdTelnetDataAvailable(const std::string& /*Buffer*/) {}

bool TMainForm::Pause(uint32_t AMs) {
    std::unique_lock Guard(FClosingLock);
    // Even a wait of no time costs a timed sleep of the thread.
    if (AMs == 0) return !FClosing;
    return !FClosingSignal.wait_for(Guard, std::chrono::milliseconds(AMs), [this] { return FClosing; });
}

bool TMainForm::IsClosing() {
    std::scoped_lock Guard(FClosingLock);
    return FClosing;
}
