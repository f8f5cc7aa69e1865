// IdHTTPServer.h - the HTTP server: one request per connection, read, dispatched and answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/IdCookie.h"
#include "http/IdHTTPRequest.h"
#include "http/IdHTTPSession.h"
#include "http/IdHeaderList.h"
#include "http/IdMimeTable.h"
#include "platform/StringList.h"
#include "server/IdTCPServer.h"
#include "util/IdException.h"

class TIdTCPConnection;
class TStream;

/// "Header has already been written." - a second SendHeader for the same response.
class EIdHTTPHeaderAlreadyWritten : public EIdHTTPServerError {
public:
    using EIdHTTPServerError::EIdHTTPServerError;
};

/// "Cannot change session state when the server is active."
class EIdHTTPCannotSwitchSessionStateWhenActive : public EIdHTTPServerError {
public:
    using EIdHTTPServerError::EIdHTTPServerError;
};

/// The response record handed to OnCommandGet. After the handler returns the server writes
/// whatever the handler has not written itself. Belongs to the one peer thread serving the
/// request; no lock.
class TIdHTTPResponseInfo {
public:
    /// AConnection is where everything is written; not owned.
    explicit TIdHTTPResponseInfo(TIdTCPConnection* AConnection);
    ~TIdHTTPResponseInfo();

    TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
    TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

    TIdHTTPSession* CurrentSession() const { return FCurrentSession.get(); }
    void SetCurrentSession(std::shared_ptr<TIdHTTPSession> AValue) { FCurrentSession = std::move(AValue); }
    /// Value of the "Server" header; empty leaves the header out.
    const std::string& ServerName() const { return FServerName; }
    void SetServerName(const std::string& AValue) { FServerName = AValue; }
    /// When not empty, SendHeader forces 401 and adds a Basic challenge.
    const std::string& BasicRealm() const { return FBasicRealm; }
    void SetBasicRealm(const std::string& AValue) { FBasicRealm = AValue; }
    const std::string& StatusText() const { return FStatusText; }
    void SetStatusText(const std::string& AValue) { FStatusText = AValue; }
    /// Value of the "Content-Type" header; empty leaves the header out.
    const std::string& MediaType() const { return FMediaType; }
    void SetMediaType(const std::string& AValue) { FMediaType = AValue; }
    TIdTCPConnection* PeerConnection() const { return FPeerConnection; }
    bool HeaderSent() const { return FHeaderSent; }
    int32_t StatusCode() const { return FStatusCode; }
    /// Sets StatusCode and the reason phrase for it ("Unknown Response Code" for codes
    /// without one).
    void SetStatusCode(int32_t AValue);
    /// Value of "Content-Length"; -1 until known (SendHeader fills it from the body).
    int32_t BodyLength() const { return FBodyLength; }
    void SetBodyLength(int32_t AValue) { FBodyLength = AValue; }
    TIdCookieCollection& ResponseCookies() { return *FResponseCookies; }
    /// Header lines to send, in order; long lines are not wrapped.
    TIdHeaderList& ResponseHeaders() { return *FResponseHeaders; }
    /// Owned; used as the body when BodyText is empty.
    TStream* BodyStream() const { return FBodyStream.get(); }
    void SetBodyStream(std::unique_ptr<TStream> AValue);
    /// The body, sent unchanged; takes precedence over BodyStream.
    const std::string& BodyText() const { return FBodyText; }
    void SetBodyText(const std::string& AValue) { FBodyText = AValue; }

    /// Writes the status line, the Set-Cookie lines, the header lines and the empty line in
    /// one send. Raises EIdHTTPHeaderAlreadyWritten on a second call.
    void SendHeader();
    /// Writes BodyText (and empties it), else BodyStream from its start, else a small HTML
    /// line naming the status.
    void SendBody();

private:
    std::shared_ptr<TIdHTTPSession> FCurrentSession;
    std::string FServerName;
    std::string FBasicRealm;
    std::string FStatusText;
    std::string FMediaType;
    TIdTCPConnection* FPeerConnection;
    bool FHeaderSent = false;
    int32_t FStatusCode = 200;
    int32_t FBodyLength = -1;
    std::unique_ptr<TIdCookieCollection> FResponseCookies;
    std::unique_ptr<TIdHeaderList> FResponseHeaders;
    std::unique_ptr<TStream> FBodyStream;
    std::string FBodyText;
};

/// The reason phrase of a status code, "Unknown Response Code" when there is none.
std::string HTTPStatusPhrase(int32_t ACode);

/// Handler for GET, POST and HEAD requests; runs on the connection's peer thread.
using TIdHTTPGetEvent = std::function<void(TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo,
                                           TIdHTTPResponseInfo& ResponseInfo)>;
/// Handler for every other method (and every method while OnCommandGet is not set).
using TIdHTTPOtherEvent = std::function<void(TIdPeerThread* Thread, const std::string& asCommand,
                                             const std::string& asData, const std::string& asVersion)>;

/// The HTTP server: a TCP server whose per-connection step reads exactly one request,
/// hands it to OnCommandGet (GET, POST, HEAD) or OnCommandOther, writes the response and
/// closes the connection. There is no keep-alive.
///
/// Threading: properties and events are set before activation (on the thread that owns the
/// server); handlers run on peer threads, several at once. Sessions are locked.
///
/// Limits against hostile clients (published, set before activation): a request line
/// longer than its limit is answered "414 URI Too Long", a header line longer than its
/// limit or a header block past its byte or line limit "431 Request Header Fields Too
/// Large", a Content-Length past MaxBodySize "413 Content Too Large" (before any of the
/// body is kept), each with a short text, and the connection is closed; OnRefused says
/// so once per burst of such requests. A body read until the client closes that grows
/// past MaxBodySize drops the connection with an exception of the family, without an
/// answer. A request that does not arrive within RequestTimeout (its request line and
/// header lines, whether the server or an OnCommandOther handler reads them), or an
/// answer the client does not take, drops the connection the same way. A connection past
/// MaxConnections is answered "503 Service Unavailable" and closed. Unlike a plain TCP
/// server it is bounded from the start: 128 unfinished requests per client address
/// (MaxPendingPerAddress, a connection unfinished until its whole request, body
/// included, is read), and as many connections and serving threads as this process can
/// hold (ConnectionCapacity, ThreadCapacity).
class TIdHTTPServer : public TIdTCPServer {
public:
    explicit TIdHTTPServer(TComponent* AOwner);
    ~TIdHTTPServer() override;

    const std::string& ServerSoftware() const { return FServerSoftware; }
    void SetServerSoftware(const std::string& AValue) { FServerSoftware = AValue; }
    bool ParseParams() const { return FParseParams; }
    void SetParseParams(bool AValue) { FParseParams = AValue; }
    TIdHTTPSessionList& Sessions() { return *FSessions; }
    bool SessionState() const { return FSessionState; }
    /// Raises EIdHTTPCannotSwitchSessionStateWhenActive while active (not while loading).
    void SetSessionState(bool AValue);
    int32_t SessionTimeOut() const { return FSessionTimeOut; }
    void SetSessionTimeOut(int32_t AValue) { FSessionTimeOut = AValue; }
    bool AutoStartSession() const { return FAutoStartSession; }
    void SetAutoStartSession(bool AValue) { FAutoStartSession = AValue; }
    TIdMimeTable& MimeTypes() { return *FMimeTypes; }
    /// Running only while active with sessions enabled; nullptr otherwise.
    TIdHTTPSessionCleanerThread* SessionCleaner() const { return FSessionCleaner.get(); }

    /// Longest request line in bytes (8 KiB by default).
    int32_t MaxRequestLineLength() const { return FMaxRequestLineLength; }
    void SetMaxRequestLineLength(int32_t AValue) { FMaxRequestLineLength = AValue; }
    /// Longest header line in bytes (8 KiB by default).
    int32_t MaxHeaderLineLength() const { return FMaxHeaderLineLength; }
    void SetMaxHeaderLineLength(int32_t AValue) { FMaxHeaderLineLength = AValue; }
    /// Most bytes of all header lines together, line ends included (64 KiB by default).
    int32_t MaxHeaderBlockSize() const { return FMaxHeaderBlockSize; }
    void SetMaxHeaderBlockSize(int32_t AValue) { FMaxHeaderBlockSize = AValue; }
    /// Most header lines, not counting the empty line that ends them (100 by default).
    int32_t MaxHeaderLines() const { return FMaxHeaderLines; }
    void SetMaxHeaderLines(int32_t AValue) { FMaxHeaderLines = AValue; }
    /// Largest body read for a Content-Length or until the client closes (1 MiB by default).
    /// With 0 the server takes no bodies: a POST without Content-Length has none, and one
    /// announcing a body (a length above 0, or chunks) is answered 413.
    int32_t MaxBodySize() const { return FMaxBodySize; }
    void SetMaxBodySize(int32_t AValue) { FMaxBodySize = AValue; }
    /// Milliseconds within which the request line and the header lines must have arrived,
    /// and then again the body; and the longest a send of the answer may stay blocked on
    /// a client that does not read (10 s by default; 0 or less: no limit). Past it the
    /// connection is dropped without an answer and its thread is free again.
    int32_t RequestTimeout() const { return FRequestTimeout; }
    void SetRequestTimeout(int32_t AValue) { FRequestTimeout = AValue; }

    TIdHTTPGetEvent OnCommandGet;
    TIdHTTPOtherEvent OnCommandOther;
    TOnSessionEndEvent OnSessionEnd;
    TOnSessionStartEvent OnSessionStart;

    /// Serves one request on the thread's connection and drops the connection; always true.
    bool ServeConnectionStep(TIdPeerThread* AThread) override;
    /// Starts the session cleaner (or switches sessions off) on activation, stops it and
    /// ends every session on deactivation, around the TCP server's own steps.
    void SetActive(bool AValue) override;
    /// Reads the header lines up to and including the empty line into RequestHeaders.
    virtual void ReadRequestHeaders(TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo);
    /// Answers with a file: its media type (unless set), its length, the header, then its
    /// bytes through the connection's own writes. Returns the bytes written for the file.
    virtual int32_t SendFileResponse(TIdPeerThread* AThread, TIdHTTPResponseInfo& ResponseInfo,
                                     const std::string& AFileName);

    /// The request's session (looked up by its "IDHTTPSESSIONID" cookies, or started when
    /// AutoStartSession), set into both records; nullptr when sessions are off.
    TIdHTTPSession* FindOrStartSession(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
    /// A new session with its cookie in the response, set into both records; nullptr when
    /// sessions are off. A handler may call it (e.g. after a login).
    TIdHTTPSession* StartSession(TIdHTTPResponseInfo& ResponseInfo, TIdHTTPRequestInfo& RequestInfo);

private:
    /// Reads the body for ACount (-1: none, or until close for POST) within MaxBodySize.
    std::string ReadRequestBody(TIdTCPConnection& AConnection, int32_t ACount, bool AUntilClosed);
    std::shared_ptr<TIdHTTPSession> StartSessionShared(TIdHTTPResponseInfo& ResponseInfo,
                                                       TIdHTTPRequestInfo& RequestInfo);
    void StopSessionCleaner();
    /// The whole answer a connection past MaxConnections gets.
    std::string BusyAnswerText() const;
    enum TOversized { ovRequestLine, ovHeaders, ovBody, ovKinds };
    /// Answers a request past a size limit with ACode and a short text, reports it once per
    /// burst, and reads away for a moment what the client still sends, so that closing
    /// does not reset the connection before the client has read the answer.
    void RefuseOversized(TIdTCPConnection& AConnection, TOversized AKind);

    std::string FServerSoftware;
    bool FParseParams = true;
    std::unique_ptr<TIdHTTPSessionList> FSessions;
    bool FSessionState = false;
    int32_t FSessionTimeOut = 0;
    bool FAutoStartSession = false;
    std::unique_ptr<TIdMimeTable> FMimeTypes;
    std::unique_ptr<TIdHTTPSessionCleanerThread> FSessionCleaner;
    bool FDestroying = false;

    std::mutex FOversizedLock;  // guards FLastOversized
    std::chrono::steady_clock::time_point FLastOversized[ovKinds]{};

    int32_t FMaxRequestLineLength = 8192;
    int32_t FMaxHeaderLineLength = 8192;
    int32_t FMaxHeaderBlockSize = 65536;
    int32_t FMaxHeaderLines = 100;
    int32_t FMaxBodySize = 1048576;
    int32_t FRequestTimeout = 10000;
};
