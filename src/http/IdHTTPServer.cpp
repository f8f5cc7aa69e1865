// IdHTTPServer.cpp - request reading, dispatch, responses and the session steps of the server.
#include "http/IdHTTPServer.h"

#include <array>
#include <utility>

#include "connection/IdTCPConnection.h"
#include "platform/ProcessLimits.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "stack/IdSocketHandle.h"
#include "util/IdGlobal.h"

namespace {

const char SessionCookieName[] = "IDHTTPSESSIONID";
const char DefaultServerName[] = "Quorvel/1.0";
constexpr int SessionIdentifierLength = 15;
/// Requests past a size limit closer together than this are one burst: one log line.
constexpr auto OversizedBurstGap = std::chrono::seconds(5);
/// How long, and for how many bytes, the rest of an oversized request is read away
/// before the connection closes.
constexpr int32_t OversizedLingerMs = 1000;
constexpr int64_t OversizedLingerBytes = 1 << 20;

struct TStatusPhrase {
    int32_t Code;
    const char* Phrase;
};

// The reason phrases are part of what clients see; they are kept exactly as published.
constexpr std::array<TStatusPhrase, 34> StatusPhrases{{
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method not allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity To Long"},
    {414, "Request-URI Too Long. 256 Chars max"},
    {415, "Unsupported Media Type"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {0, nullptr},
}};

/// Drops the connection when the request step ends, however it ends.
class TDropOnExit {
public:
    explicit TDropOnExit(TIdTCPConnection& AConnection) : FConnection(AConnection) {}
    ~TDropOnExit() {
        try {
            FConnection.DropConnection();
        } catch (...) {
            // Closing is the last thing the step does; a failing status or disconnect
            // handler must not replace the exception that may be on its way out.
        }
    }
    TDropOnExit(const TDropOnExit&) = delete;
    TDropOnExit& operator=(const TDropOnExit&) = delete;

private:
    TIdTCPConnection& FConnection;
};

/// Collects the writes of a scope so that they leave in one send, unless the connection
/// already collects them (its owner then sends them). Send() sends them; a scope left by
/// an exception still sends what was written before it, as unbuffered writes would have.
class TWriteBatch {
public:
    TWriteBatch(TIdTCPConnection& AConnection, bool AWanted)
        : FConnection(AConnection), FOwn(AWanted && !AConnection.WriteBuffering()) {
        if (FOwn) FConnection.BeginWriteBuffering(-1);
    }
    ~TWriteBatch() {
        if (!FOwn) return;
        try {
            FConnection.EndWriteBuffering();
        } catch (...) {
            // The failure already on its way out says what went wrong.
        }
    }
    void Send() {
        if (!FOwn) return;
        FOwn = false;
        FConnection.EndWriteBuffering();
    }
    TWriteBatch(const TWriteBatch&) = delete;
    TWriteBatch& operator=(const TWriteBatch&) = delete;

private:
    TIdTCPConnection& FConnection;
    bool FOwn;
};

}  // namespace

std::string HTTPStatusPhrase(int32_t ACode) {
    for (const TStatusPhrase& Entry : StatusPhrases) {
        if (Entry.Phrase != nullptr && Entry.Code == ACode) return Entry.Phrase;
    }
    return "Unknown Response Code";
}

// ---- TIdHTTPResponseInfo ---------------------------------------------------------------

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdTCPConnection* AConnection)
    : FServerName(DefaultServerName),
      FMediaType("text/html"),
      FPeerConnection(AConnection),
      FResponseCookies(std::make_unique<TIdCookieCollection>()),
      FResponseHeaders(std::make_unique<TIdHeaderList>()) {
    FResponseHeaders->SetWrapLongLines(false);
    SetStatusCode(200);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() = default;

void TIdHTTPResponseInfo::SetStatusCode(int32_t AValue) {
    FStatusCode = AValue;
    FStatusText = HTTPStatusPhrase(AValue);
}

void TIdHTTPResponseInfo::SetBodyStream(std::unique_ptr<TStream> AValue) { FBodyStream = std::move(AValue); }

void TIdHTTPResponseInfo::SendHeader() {
    if (FHeaderSent) throw EIdHTTPHeaderAlreadyWritten("Header has already been written.");
    if (FPeerConnection == nullptr) throw EIdHTTPServerError("The response has no connection to write to.");
    FHeaderSent = true;

    FResponseHeaders->SetHeaderValue("Server", FServerName);
    FResponseHeaders->SetHeaderValue("Content-Type", FMediaType);
    if (FBodyLength == -1) {
        if (!FBodyText.empty()) {
            FBodyLength = static_cast<int32_t>(FBodyText.size());
        } else if (FBodyStream) {
            FBodyLength = static_cast<int32_t>(FBodyStream->Size());
        }
    }
    if (FBodyLength >= 0) FResponseHeaders->SetHeaderValue("Content-Length", std::to_string(FBodyLength));
    if (!FBasicRealm.empty()) {
        SetStatusCode(401);
        FResponseHeaders->SetHeaderValue("WWW-Authenticate", "Basic realm=\"" + FBasicRealm + "\"");
    }

    // Status line and headers leave in one send. A caller already collecting writes (the
    // server does, to send a short body with them) gets them added to its queue instead.
    TWriteBatch Batch(*FPeerConnection, true);
    FPeerConnection->WriteLine("HTTP/1.1 " + std::to_string(FStatusCode) + " " + FStatusText);
    for (int I = 0; I < FResponseCookies->Count(); ++I) {
        FPeerConnection->WriteLine("Set-Cookie: " + FResponseCookies->CookieAt(I)->CookieText());
    }
    for (int I = 0; I < FResponseHeaders->Count(); ++I) {
        FPeerConnection->WriteLine(FResponseHeaders->Strings(I));
    }
    FPeerConnection->WriteLine(std::string());
    Batch.Send();
}

void TIdHTTPResponseInfo::SendBody() {
    if (FPeerConnection == nullptr) throw EIdHTTPServerError("The response has no connection to write to.");
    if (!FBodyText.empty()) {
        FPeerConnection->WriteText(FBodyText);
        FBodyText.clear();
    } else if (FBodyStream) {
        FPeerConnection->WriteStreamData(FBodyStream.get(), true, false);
    } else {
        FPeerConnection->WriteLine("<HTML><BODY><B>" + std::to_string(FStatusCode) + " " + FStatusText +
                                   "</B></BODY></HTML>");
    }
}

// ---- TIdHTTPServer ---------------------------------------------------------------------

TIdHTTPServer::TIdHTTPServer(TComponent* AOwner)
    : TIdTCPServer(AOwner),
      FSessions(std::make_unique<TIdHTTPSessionList>()),
      FMimeTypes(std::make_unique<TIdMimeTable>(true)) {
    SetDefaultPort(80);
    // A client here speaks first and says when its request has arrived whole: bounded so,
    // one address cannot tie up the threads that the others need, and a flood is turned
    // away before the process runs out of descriptors or threads.
    SetMaxPendingPerAddress(128);
    SetMaxConnections(ConnectionCapacity());
    SetMaxPeerThreads(ThreadCapacity());
}

TIdHTTPServer::~TIdHTTPServer() {
    FDestroying = true;
    try {
        // Peer threads and the cleaner use the session list and the MIME table: both must
        // be stopped before those members go, which is before the base teardown runs.
        TIdTCPServer::SetActive(false);
        DrainPeerThreads();
    } catch (...) {
        // Destruction goes on; the base teardown deactivates again.
    }
    StopSessionCleaner();
}

void TIdHTTPServer::SetSessionState(bool AValue) {
    if (Active() && (ComponentState() & (csLoading | csDesigning)) == 0) {
        throw EIdHTTPCannotSwitchSessionStateWhenActive(
            "Cannot change session state when the server is active.");
    }
    FSessionState = AValue;
}

void TIdHTTPServer::StopSessionCleaner() {
    if (!FSessionCleaner) return;
    try {
        FSessionCleaner->SetPriority(tpNormal);
        FSessionCleaner->TerminateAndWait();
    } catch (...) {
        FSessionCleaner.reset();
        throw;
    }
    FSessionCleaner.reset();
}

void TIdHTTPServer::SetActive(bool AValue) {
    const bool Acting = !FDestroying && AValue != Active() &&
                        (ComponentState() & (csLoading | csDesigning)) == 0;
    if (!Acting) {
        TIdTCPServer::SetActive(AValue);
        return;
    }
    if (AValue) {
        SetBusyAnswer(BusyAnswerText());
        if (FSessionTimeOut > 0) {
            FSessions->SetTimeoutMs(FSessionTimeOut);
        } else {
            FSessionState = false;
        }
        FSessions->SessionStartHandler = OnSessionStart;
        FSessions->SessionEndHandler = OnSessionEnd;
        if (FSessionState) FSessionCleaner = std::make_unique<TIdHTTPSessionCleanerThread>(FSessions.get());
        try {
            TIdTCPServer::SetActive(true);
        } catch (...) {
            // The server stays inactive, so nothing would ever stop the cleaner.
            try {
                StopSessionCleaner();
            } catch (...) {
                // The activation failure is the one to report.
            }
            throw;
        }
        return;
    }
    try {
        StopSessionCleaner();
        FSessions->EndAllSessions();
    } catch (...) {
        // A failing end handler is reported, but the server still stops listening.
        TIdTCPServer::SetActive(false);
        throw;
    }
    TIdTCPServer::SetActive(false);
}

std::string TIdHTTPServer::BusyAnswerText() const {
    // What a response record would send for 503 with its default body, as one text: the
    // listener writes it once, without a thread and without waiting.
    const std::string Body = "<HTML><BODY><B>503 " + HTTPStatusPhrase(503) + "</B></BODY></HTML>\r\n";
    const std::string Server = Trim(FServerSoftware).empty() ? std::string(DefaultServerName) : FServerSoftware;
    return "HTTP/1.1 503 " + HTTPStatusPhrase(503) + "\r\nServer: " + Server +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

void TIdHTTPServer::RefuseOversized(TIdTCPConnection& AConnection, TOversized AKind) {
    const bool Line = AKind == ovRequestLine;
    const bool Body = AKind == ovBody;
    const auto Now = std::chrono::steady_clock::now();
    bool NewBurst;
    {
        std::scoped_lock Guard(FOversizedLock);
        auto& Last = FLastOversized[AKind];
        NewBurst = Last == std::chrono::steady_clock::time_point{} || Now - Last >= OversizedBurstGap;
        Last = Now;
    }
    const std::string Address = AConnection.SocketHandle()->PeerAddress();
    if (NewBurst && OnRefused) {
        try {
            if (Body)
                OnRefused((FMaxBodySize == 0
                               ? "Request body (none is taken)"
                               : "Request body longer than " + std::to_string(FMaxBodySize) + " bytes") +
                          " from " + Address + " answered 413");
            else
                OnRefused(Line ? "Request line longer than " + std::to_string(FMaxRequestLineLength) +
                                     " bytes from " + Address + " answered 414"
                               : "Request headers past their limits (" + std::to_string(FMaxHeaderLineLength) +
                                     " bytes a line, " + std::to_string(FMaxHeaderBlockSize) + " bytes, " +
                                     std::to_string(FMaxHeaderLines) + " lines) from " + Address +
                                     " answered 431");
        } catch (...) {
            // A failing report must not keep the answer from the client.
        }
    }
    // The status phrases clients know today: the older 414 phrase names a limit this
    // server does not have, the older 413 one is misspelt.
    TIdHTTPResponseInfo Response(&AConnection);
    Response.SetStatusCode(Body ? 413 : Line ? 414 : 431);
    Response.SetStatusText(Body   ? "Content Too Large"
                           : Line ? "URI Too Long"
                                  : "Request Header Fields Too Large");
    Response.SetMediaType("text/plain");
    Response.SetBodyText(Body   ? "Request body too large"
                         : Line ? "Request line too long"
                                : "Request header fields too large");
    {
        TWriteBatch Batch(AConnection, true);
        Response.SendHeader();
        Response.SendBody();
        Batch.Send();
    }
    // The rest of the request is still on its way; closing with it unread would reset the
    // connection, and the client could lose the answer. The end of the answer tells the
    // client to close: what it sent until then is read away.
    AConnection.SocketHandle()->ShutdownSending();
    AConnection.SetReadDeadline(OversizedLingerMs);
    try {
        for (int64_t Read = 0; Read < OversizedLingerBytes;) {
            const int32_t Got = AConnection.FillInputQueue(false, OversizedLingerMs, false, nullptr);
            if (Got <= 0) break;
            Read += Got;
        }
    } catch (const Exception&) {
        // Closed, reset or past the moment given: the connection is dropped either way.
    }
}

void TIdHTTPServer::ReadRequestHeaders(TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo) {
    TIdTCPConnection& Connection = *AThread->ServedConnection();
    RequestInfo.SetParamText(std::string());
    TIdHeaderList& Headers = RequestInfo.RequestHeaders();
    Headers.Clear();
    Connection.SetMaxLineLength(FMaxHeaderLineLength);
    TIdHeaderBlockLimit Limit(FMaxHeaderBlockSize, FMaxHeaderLines);
    bool Last = false;
    while (!Last) {
        std::string Line = Connection.ReadLine(std::string(), WaitForever);
        Last = Limit.Add(Line);
        Headers.Add(Line);
    }
}

std::string TIdHTTPServer::ReadRequestBody(TIdTCPConnection& AConnection, int32_t ACount, bool AUntilClosed) {
    if (AUntilClosed) {
        // The body is everything up to the client's close, so it is gathered in the input
        // queue and checked against the limit after every receive.
        while (AConnection.IsConnected()) {
            AConnection.FillInputQueue(false, WaitForever, true, nullptr);
            if (AConnection.InputQueueSize() > FMaxBodySize)
                throw EIdHTTPRequestTooLarge("Request body too large.");
        }
        if (AConnection.InputQueueSize() > FMaxBodySize)
            throw EIdHTTPRequestTooLarge("Request body too large.");
        return AConnection.TakeFromInput(AConnection.InputQueueSize());
    }
    TStringStream Body;
    AConnection.ReadStreamData(&Body, ACount, false);
    return Body.DataString();
}

bool TIdHTTPServer::ServeConnectionStep(TIdPeerThread* AThread) {
    TIdTCPConnection& Connection = *AThread->ServedConnection();
    TDropOnExit Drop(Connection);

    // The answer's sends are bounded from the start: the handler may write itself.
    if (FRequestTimeout > 0) Connection.SetWriteTimeout(FRequestTimeout);
    Connection.SetReadDeadline(FRequestTimeout);
    Connection.SetMaxLineLength(FMaxRequestLineLength);
    std::string Line;
    try {
        Line = Connection.ReadLine(std::string(), WaitForever);
    } catch (const EIdLineTooLong&) {
        RefuseOversized(Connection, ovRequestLine);
        return true;
    }
    const TIdHTTPRequestLine Request = ParseRequestLine(Line);

    if (!IsCommandGetMethod(Request.Method) || !OnCommandGet) {
        // The server reads nothing more itself, but what the handler reads of the request
        // is bounded as the server's own reading is, and the connection counts as
        // unfinished until the handler is done with it.
        if (OnCommandOther) OnCommandOther(AThread, Request.Method, Request.Uri, Request.Version);
        return true;
    }

    TIdHTTPRequestInfo RequestInfo;
    RequestInfo.SetClientAddress(Connection.SocketHandle()->PeerAddress());
    RequestInfo.SetRequestMethod(Request.Method);
    try {
        ReadRequestHeaders(AThread, RequestInfo);
    } catch (const EIdLineTooLong&) {
        RefuseOversized(Connection, ovHeaders);
        return true;
    } catch (const EIdHTTPRequestTooLarge&) {
        RefuseOversized(Connection, ovHeaders);
        return true;
    }

    const TIdHeaderList& Headers = RequestInfo.RequestHeaders();
    const int32_t ContentLength = ParseContentLength(Headers.HeaderValue("Content-Length"));
    // A body of unknown length (chunked) cannot be taken by a server that takes none.
    const bool Unbounded = ContentLength < 0 && FMaxBodySize == 0 &&
                           !Headers.HeaderValue("Transfer-Encoding").empty();
    if (ContentLength > FMaxBodySize || Unbounded) {
        // Answered before a byte of it is kept, so what a client announces costs nothing.
        RefuseOversized(Connection, ovBody);
        return true;
    }
    Connection.SetReadDeadline(FRequestTimeout);
    if (ContentLength >= 0) {
        RequestInfo.SetParamText(ReadRequestBody(Connection, ContentLength, false));
    } else if (Request.Method == "POST" && FMaxBodySize > 0) {
        RequestInfo.SetParamText(ReadRequestBody(Connection, -1, true));
    }
    Connection.SetReadDeadline(0);
    AThread->ServedConnection()->EndPending();
    CompleteRequestInfo(RequestInfo, Request.Uri, Request.Version, FParseParams);

    TIdHTTPResponseInfo ResponseInfo(&Connection);
    FindOrStartSession(RequestInfo, ResponseInfo);
    if (!Trim(FServerSoftware).empty()) ResponseInfo.SetServerName(FServerSoftware);

    try {
        OnCommandGet(AThread, RequestInfo, ResponseInfo);
    } catch (const Exception& E) {
        ResponseInfo.SetStatusCode(500);
        ResponseInfo.SetBodyText(E.Message());
    }

    // A body held as text leaves in the same send as the header. Sent apart, the body
    // would be held back until the client acknowledged the header (small segments wait
    // for that), and clients delay that acknowledgement by up to tens of milliseconds. A
    // stream is not collected: it may be large.
    TWriteBatch Batch(Connection, !ResponseInfo.HeaderSent() && ResponseInfo.BodyStream() == nullptr);
    if (!ResponseInfo.HeaderSent()) ResponseInfo.SendHeader();
    if (!ResponseInfo.BodyText().empty() || ResponseInfo.BodyStream() != nullptr) ResponseInfo.SendBody();
    Batch.Send();
    return true;
}

int32_t TIdHTTPServer::SendFileResponse(TIdPeerThread* AThread, TIdHTTPResponseInfo& ResponseInfo,
                                        const std::string& AFileName) {
    if (ResponseInfo.MediaType().empty()) ResponseInfo.SetMediaType(FMimeTypes->MediaTypeForFile(AFileName));
    ResponseInfo.SetBodyLength(FileSizeByPath(AFileName));
    ResponseInfo.SendHeader();
    return AThread->ServedConnection()->SendFileContents(AFileName, false);
}

TIdHTTPSession* TIdHTTPServer::FindOrStartSession(TIdHTTPRequestInfo& RequestInfo,
                                                  TIdHTTPResponseInfo& ResponseInfo) {
    std::shared_ptr<TIdHTTPSession> Session;
    if (FSessionState) {
        const TIdCookieCollection& Cookies = RequestInfo.RequestCookies();
        int Index = Cookies.FindCookieFrom(0, SessionCookieName);
        while (!Session && Index >= 0) {
            Session = FSessions->FindSession(Cookies.CookieAt(Index)->Value(), RequestInfo.ClientAddress());
            Index = Cookies.FindCookieFrom(Index + 1, SessionCookieName);
        }
        if (FAutoStartSession && !Session) Session = StartSessionShared(ResponseInfo, RequestInfo);
    }
    RequestInfo.SetCurrentSession(Session);
    ResponseInfo.SetCurrentSession(Session);
    return Session.get();
}

TIdHTTPSession* TIdHTTPServer::StartSession(TIdHTTPResponseInfo& ResponseInfo,
                                            TIdHTTPRequestInfo& RequestInfo) {
    return StartSessionShared(ResponseInfo, RequestInfo).get();
}

std::shared_ptr<TIdHTTPSession> TIdHTTPServer::StartSessionShared(TIdHTTPResponseInfo& ResponseInfo,
                                                                  TIdHTTPRequestInfo& RequestInfo) {
    if (!FSessionState) return nullptr;
    const std::string Identifier = NewSessionIdentifier(SessionIdentifierLength);
    std::shared_ptr<TIdHTTPSession> Session = FSessions->AddSession(RequestInfo.ClientAddress(), Identifier);
    TIdCookie* Cookie = ResponseInfo.ResponseCookies().AddCookie();
    Cookie->SetName(SessionCookieName);
    Cookie->SetValue(Identifier);
    Cookie->SetPath("/");
    Cookie->SetMaxAge(FSessionTimeOut / 1000);
    ResponseInfo.SetCurrentSession(Session);
    RequestInfo.SetCurrentSession(Session);
    return Session;
}
