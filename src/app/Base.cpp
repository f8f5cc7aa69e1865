#include "app/Base.h"

#include <chrono>

#include "app/MainView.h"
#include "http/IdHTTPServer.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"
#include "server/IdThreadMgrPool.h"
#include "stack/IdSocketHandle.h"
#include "telnet/IdTelnet.h"
#include "util/IdException.h"

std::unique_ptr<TIniFile> Settings;
uint32_t TelnetDelay = 200;
TMainForm* MainForm = nullptr;

namespace {

/// Connection attempts the system may hold for the HTTP server's listener.
constexpr int BridgeListenBacklog = 511;

}  // namespace

void OpenSettings() {
    Settings = std::make_unique<TIniFile>(GetCurrentDir() + PathDelim() + "Options.ini");
}

TMainForm::TMainForm(TMainView& AView) : FView(AView), FLog(AView) {
    // What the stored form description would set up.
    IdTelnet = std::make_unique<TIdTelnet>(nullptr);
    IdTelnet->SetHost("localhost");
    IdTelnet->SetPort(50600);
    IdTelnet->SetTerminal("dumb");
    IdTelnet->OnDataAvailable = [this](const std::string& Buffer) { IdTelnetDataAvailable(Buffer); };
    FSessionGuard = std::make_unique<TSessionGuard>(*IdTelnet, [this](const std::string& ALine) { AppendLog(ALine); });
    IdHTTPServer = std::make_unique<TIdHTTPServer>(nullptr);
    // A request is served in far less time than making and ending a thread takes:
    // finished peer threads wait for the next connection instead.
    FPeerThreadPool = std::make_unique<TIdThreadMgrPool>(nullptr);
    IdHTTPServer->SetThreadMgr(FPeerThreadPool.get());
    IdHTTPServer->OnCommandGet = [this](TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo,
                                        TIdHTTPResponseInfo& ResponseInfo) {
        IdHTTPServerCommandGet(AThread, RequestInfo, ResponseInfo);
    };

    IdTelnet->SetHost(Settings->ReadString("Telnet", "Host", "127.0.0.1"));
    IdTelnet->SetPort(Settings->ReadInteger("Telnet", "Port", 50600));
    TelnetDelay = static_cast<uint32_t>(Settings->ReadInteger("Telnet", "Delay", 200));
    IdHTTPServer->SetDefaultPort(Settings->ReadInteger("HTTP", "Port", 8080));
    // Callers connect in bursts; with the server's default queue of 5 the system turns
    // the rest of a burst away, and each of those callers waits a second or more before
    // it tries again.
    IdHTTPServer->SetListenBacklog(BridgeListenBacklog);
    FPeerThreadPool->SetThreadIdleTime(Settings->ReadInteger("HTTP", "ThreadIdleTime", FPeerThreadPool->ThreadIdleTime()));
    // Beyond the four settings: where to listen and who may call. Missing keys keep the
    // server open on every address, as before.
    const std::string BindAddress = Settings->ReadString("HTTP", "Bind", "");
    FAccess.SetCredentials(Settings->ReadString("HTTP", "User", ""), Settings->ReadString("HTTP", "Password", ""));

    SetStatusLine("How to use: GET http://ip_or_domain:" + std::to_string(IdHTTPServer->DefaultPort()) +
                  "/make_call=+79998877666");

    try {
        // The socket keeps only 16 bits of the port: anything outside would listen on a
        // port other than the one the log names.
        if (!IsValidPort(IdHTTPServer->DefaultPort())) {
            AppendLog("HTTP port " + std::to_string(IdHTTPServer->DefaultPort()) +
                      " is invalid: the WEB server is not started");
            return;
        }
        // A listen address the socket layer cannot read would become "every address":
        // better no server than one open wider than the user asked for.
        if (!IsUsableBindAddress(BindAddress)) {
            AppendLog("HTTP bind address " + EscapeForLog(BindAddress) + " is invalid: the WEB server is not started");
            return;
        }
        if (!BindAddress.empty()) {
            TIdSocketHandle* Binding = IdHTTPServer->Bindings()->AddBinding();
            Binding->SetIP(BindAddress);
            Binding->SetPort(IdHTTPServer->DefaultPort());
        }
        IdHTTPServer->SetActive(true);
        AppendLog("WEB server start on " + std::to_string(IdHTTPServer->DefaultPort()) + " port");
        AppendLog("Telnet host: " + IdTelnet->Host());
        AppendLog("Telnet port: " + std::to_string(IdTelnet->Port()));
        AppendLog("Telnet delay: " + std::to_string(TelnetDelay));
        if (!BindAddress.empty())
            AppendLog("WEB server listens on " + BindAddress + " only");
        if (FAccess.Required())
            AppendLog("Call requests need the configured user name and password");
    } catch (const EIdException& E) {
        AppendLog(E.Message());
    }
}

TMainForm::~TMainForm() {
    {
        std::scoped_lock Guard(FClosingLock);
        FClosing = true;
    }
    FClosingSignal.notify_all();
    // A call may be blocked writing to a softphone that reads nothing: closing the
    // session's socket wakes it, so the server's peer threads can end. The guard goes
    // quiet first so that it reports nothing about this close.
    FSessionGuard->Stop();
    if (IdTelnet->SocketHandle() != nullptr)
        IdTelnet->SocketHandle()->CloseSocketHandle();
    // Destroying the server switches it off and waits for the peer threads, which may be
    // inside PlaceCall; only then may the Telnet client go.
    IdHTTPServer.reset();
    FSessionGuard.reset();
    IdTelnet.reset();
    FLog.Detach();
}

void TMainForm::AppendLog(const std::string& ALine) {
    FLog.Append(ALine);
}

void TMainForm::SetStatusLine(const std::string& AText) {
    FView.SetStatusLine(AText);
}

void TMainForm::IdHTTPServerCommandGet(TIdPeerThread* /*AThread*/, TIdHTTPRequestInfo& RequestInfo,
                                       TIdHTTPResponseInfo& ResponseInfo) {
    if (RequestInfo.RequestMethod() != "GET")
        return;
    const std::string& Path = RequestInfo.RequestPath();
    // "make_call=" must not start the path; the number is always cut after the first 11
    // characters, wherever the marker was found.
    const std::string::size_type P = Path.find("make_call=");
    if (P == std::string::npos || P < 1) {
        ResponseInfo.SetStatusCode(200);
        ResponseInfo.SetBodyText(UsageText);
        return;
    }
    // Checked before anything about the number, so a caller without credentials learns
    // nothing from the answer but the challenge.
    if (!FAccess.Admits(RequestInfo.HasCredentials(), RequestInfo.BasicUser(), RequestInfo.BasicPassword())) {
        ResponseInfo.SetStatusCode(401);
        ResponseInfo.SetMediaType("text/plain");
        ResponseInfo.SetBodyText(UnauthorizedText);
        ResponseInfo.SetBasicRealm(AccessRealm);
        AppendLog("Refused a call request from " + EscapeForLog(RequestInfo.ClientAddress()) + ": " +
                  (RequestInfo.HasCredentials() ? "wrong user name or password" : "no credentials"));
        return;
    }
    std::string Number = Path.substr(11);
    // The softphone ends a command at CR or LF, runs "&"-separated commands and takes 255
    // as a Telnet command: such a number would let the caller choose the commands.
    if (!IsSafeNumber(Number)) {
        ResponseInfo.SetStatusCode(400);
        ResponseInfo.SetMediaType("text/plain");
        ResponseInfo.SetBodyText(InvalidNumberText);
        AppendLog("Refused a request with an invalid number: " + EscapeForLog(Number));
        return;
    }
    ResponseInfo.SetStatusCode(200);
    ResponseInfo.SetBodyText(CallReceivedText);
    AppendLog("Request for a set of numbers " + Number + " was received");
    PlaceCall(std::move(Number));
}

void TMainForm::PlaceCall(std::string ANumber) {
    if (!IsValidPort(IdTelnet->Port())) {
        AppendLog("Telnet port " + std::to_string(IdTelnet->Port()) + " is invalid: no call placed");
        return;
    }
    uint64_t Session = 0;
    // Each line is written under the guard's send limit: a softphone that stops reading
    // ends the call with one line instead of holding this thread (and the HTTP answer).
    auto Send = [this, &Session](const std::string& ALine) {
        FSessionGuard->Sending(Session);
        IdTelnet->WriteLine(ALine);
        FSessionGuard->Sent(Session);
    };
    try {
        Session = FSessionGuard->Open();
        if (Session == 0) {
            // Another call is opening the session this very moment.
            AppendLog("Already connected.");
            return;
        }
        if (IdTelnet->IsConnected()) {
            Send("HookOn");
            if (!Pause(TelnetDelay))
                return;
            Send("SetNumber " + ANumber);
            if (!Pause(TelnetDelay))
                return;
            Send("HookOff");
            if (!Pause(TelnetDelay))
                return;
            try {
                Send("exit");
            } catch (const EIdConnClosedGracefully&) {
                // The softphone ends the session on "exit", and may do so before the write
                // has finished looking at the connection, or end it on its own once the
                // number is dialled: the call is complete either way.
            }
            FSessionGuard->Exited(Session);
            // Closed by the guard just as the last line left: the call still says so.
            const std::string CutShort = FSessionGuard->TakeCutShort(Session);
            if (!CutShort.empty())
                AppendLog(CutShort);
        } else {
            AppendLog("No connect to " + IdTelnet->Host() + ":" + std::to_string(IdTelnet->Port()));
        }
    } catch (const EIdException& E) {
        // When the guard closed the session, its reason is the news, not the write error
        // that the close caused.
        const std::string CutShort = FSessionGuard->TakeCutShort(Session);
        AppendLog(CutShort.empty() ? E.Message() : CutShort);
    }
}

void TMainForm::IdTelnetDataAvailable(const std::string& /*Buffer*/) {}

bool TMainForm::Pause(uint32_t AMs) {
    std::unique_lock Guard(FClosingLock);
    // Even a wait of no time costs a timed sleep of the thread.
    if (AMs == 0) return !FClosing;
    return !FClosingSignal.wait_for(Guard, std::chrono::milliseconds(AMs), [this] { return FClosing; });
}
