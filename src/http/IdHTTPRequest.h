// IdHTTPRequest.h - the request record and the steps that fill it from what was read.
//
// Everything here works on texts already received: the server's request step reads the
// request line, the header lines and the body, and hands them to these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/IdCookie.h"
#include "http/IdHTTPSession.h"
#include "http/IdHeaderList.h"
#include "platform/StringList.h"
#include "util/IdException.h"

/// Root of the HTTP server's own failures; never raised itself.
class EIdHTTPServerError : public EIdException {
public:
    using EIdException::EIdException;
};

/// "Error in parsing command." - a request line without any blank.
class EIdHTTPErrorParsingCommand : public EIdHTTPServerError {
public:
    using EIdHTTPServerError::EIdHTTPServerError;
};

/// "Unsupported authorization scheme." - an Authorization header other than Basic.
class EIdHTTPUnsupportedAuthorisationScheme : public EIdHTTPServerError {
public:
    using EIdHTTPServerError::EIdHTTPServerError;
};

/// A request went past one of the server's size limits (header block, header count, body).
/// The connection is dropped without an answer.
class EIdHTTPRequestTooLarge : public EIdHTTPServerError {
public:
    using EIdHTTPServerError::EIdHTTPServerError;
};

/// The request record handed to OnCommandGet. Created by the server after the request line
/// was accepted and destroyed after the response is written; a handler reads it and must
/// not keep it. Belongs to the one peer thread serving the request; no lock.
class TIdHTTPRequestInfo {
public:
    TIdHTTPRequestInfo();
    ~TIdHTTPRequestInfo();

    TIdHTTPRequestInfo(const TIdHTTPRequestInfo&) = delete;
    TIdHTTPRequestInfo& operator=(const TIdHTTPRequestInfo&) = delete;

    /// The request's session, or nullptr. Kept alive at least as long as this record.
    TIdHTTPSession* CurrentSession() const { return FCurrentSession.get(); }
    void SetCurrentSession(std::shared_ptr<TIdHTTPSession> AValue) { FCurrentSession = std::move(AValue); }
    const std::string& ClientAddress() const { return FClientAddress; }
    void SetClientAddress(const std::string& AValue) { FClientAddress = AValue; }
    /// The "host" header, else the host of an absolute request URI.
    const std::string& RequestHost() const { return FRequestHost; }
    void SetRequestHost(const std::string& AValue) { FRequestHost = AValue; }
    /// Document path: always begins with "/" (or is "*"), no query, no fragment, plus and
    /// percent signs undecoded, backslashes turned into slashes.
    const std::string& RequestPath() const { return FRequestPath; }
    void SetRequestPath(const std::string& AValue) { FRequestPath = AValue; }
    /// The request line's method word, ASCII letters upper-cased.
    const std::string& RequestMethod() const { return FRequestMethod; }
    void SetRequestMethod(const std::string& AValue) { FRequestMethod = AValue; }
    /// The text after the request line's last blank, e.g. "HTTP/1.1".
    const std::string& RequestVersion() const { return FRequestVersion; }
    void SetRequestVersion(const std::string& AValue) { FRequestVersion = AValue; }
    const std::string& BasicUser() const { return FBasicUser; }
    void SetBasicUser(const std::string& AValue) { FBasicUser = AValue; }
    const std::string& BasicPassword() const { return FBasicPassword; }
    void SetBasicPassword(const std::string& AValue) { FBasicPassword = AValue; }
    /// The body, then (when the URI has a query) CR LF and the query.
    const std::string& ParamText() const { return FParamText; }
    void SetParamText(const std::string& AValue) { FParamText = AValue; }
    /// Whether the request carried a non-empty "Authorization" header.
    bool HasCredentials() const { return FHasCredentials; }
    void SetHasCredentials(bool AValue) { FHasCredentials = AValue; }
    /// Every header line as received, the terminating empty line included.
    TIdHeaderList& RequestHeaders() { return *FRequestHeaders; }
    const TIdHeaderList& RequestHeaders() const { return *FRequestHeaders; }
    /// One URL-decoded piece of ParamText per entry (split at "&" only).
    TStringList& ParamList() { return *FParamList; }
    const TStringList& ParamList() const { return *FParamList; }
    TIdCookieCollection& RequestCookies() { return *FRequestCookies; }
    const TIdCookieCollection& RequestCookies() const { return *FRequestCookies; }

    /// Refills ParamList from AValue: cut at every "&" (up to a first zero byte), each piece
    /// URL-decoded whole. An empty text gives no entries.
    void DecodeParams(const std::string& AValue);

private:
    std::shared_ptr<TIdHTTPSession> FCurrentSession;
    std::string FClientAddress;
    std::string FRequestHost;
    std::string FRequestPath;
    std::string FRequestMethod;
    std::string FRequestVersion;
    std::string FBasicUser;
    std::string FBasicPassword;
    std::string FParamText;
    bool FHasCredentials = false;
    std::unique_ptr<TIdHeaderList> FRequestHeaders;
    std::unique_ptr<TStringList> FParamList;
    std::unique_ptr<TIdCookieCollection> FRequestCookies;
};

/// What a request line says. Method is upper-cased (ASCII letters only); Uri still holds
/// any query; Version is the text after the line's last blank.
struct TIdHTTPRequestLine {
    std::string Method;
    std::string Uri;
    std::string Version;
};

/// Splits a request line at its last blank (the version) and its first one (the method).
/// Raises EIdHTTPErrorParsingCommand ("Error in parsing command.") when it has no blank.
TIdHTTPRequestLine ParseRequestLine(const std::string& ALine);

/// Whether OnCommandGet serves the method (GET, POST and HEAD, as upper-cased).
bool IsCommandGetMethod(const std::string& AMethod);

/// A signed 32-bit decimal number making up the whole text, or -1.
int32_t ParseContentLength(const std::string& AText);

/// Counts the header lines of one request against the server's limits.
class TIdHeaderBlockLimit {
public:
    TIdHeaderBlockLimit(int32_t AMaxBlockSize, int32_t AMaxLines)
        : FMaxBlockSize(AMaxBlockSize), FMaxLines(AMaxLines) {}

    /// Counts one received line (without its line end). Returns true when it is the empty
    /// line that ends the block; raises EIdHTTPRequestTooLarge when the block, line ends
    /// included, grows past its size or gets one line too many.
    bool Add(const std::string& ALine);

private:
    int32_t FMaxBlockSize;
    int32_t FMaxLines;
    int64_t FBlockSize = 0;
    int32_t FLines = 0;
};

/// Decodes the base64 text of a Basic Authorization header, whatever its length.
std::string DecodeBasicCredentials(const std::string& AText);

/// Fills RequestInfo from its header lines and the body already in ParamText, and from
/// the request line's URI and version: the query joins ParamText (and ParamList when
/// AParseParams), then the cookies, host, version, path and Basic credentials. Raises
/// EIdHTTPUnsupportedAuthorisationScheme for an Authorization scheme other than Basic.
void CompleteRequestInfo(TIdHTTPRequestInfo& RequestInfo, const std::string& AUri, const std::string& AVersion,
                         bool AParseParams);
