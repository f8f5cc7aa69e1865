// IdHTTPRequest.cpp - the request record and the steps that fill it from what was read.
#include "http/IdHTTPRequest.h"

#include <limits>

#include "http/IdURI.h"
#include "platform/SysUtils.h"
#include "util/IdCoder3To4.h"
#include "util/IdGlobal.h"

namespace {

/// The decoded bytes of a coder output item ("0;" and the bytes), or empty text.
std::string CodedDataOf(const std::string& AItem) {
    // The two-character tag must come off before pieces are joined, or it would end up inside the
    // decoded data. An item without it counts as no data.
    if (AItem.size() >= 2 && AItem[0] == '0' && AItem[1] == ';') return AItem.substr(2);
    return std::string();
}

/// The header lines' cookies into the request's cookie list, in order.
void ParseRequestCookies(TIdHTTPRequestInfo& RequestInfo) {
    TStringList CookieHeaders;
    RequestInfo.RequestHeaders().CollectHeaderValues("cookie", &CookieHeaders);
    // Each header line is parsed on its own, so cookies of several lines add up in the order
    // received.
    for (int I = 0; I < CookieHeaders.Count(); ++I) {
        RequestInfo.RequestCookies().ParseCookieHeader(CookieHeaders[I]);
    }
}

/// RequestPath from the URI, and RequestHost from it when no host header named one.
void ApplyRequestTarget(TIdHTTPRequestInfo& RequestInfo, const std::string& AUri) {
    // The asterisk form names no document and would make no sense as a URI to split, so it is
    // stored as it is.
    if (AUri == "*") {
        RequestInfo.SetRequestPath("*");
        return;
    }
    std::string Scheme, HostName, DirPath, DocName, PortText, Fragment;
    SplitUri(AUri, Scheme, HostName, DirPath, DocName, PortText, Fragment);
    RequestInfo.SetRequestPath(DirPath + DocName);
    // Expects the host header to have been stored already; a host in the URI only fills the gap.
    if (!HostName.empty() && RequestInfo.RequestHost().empty()) RequestInfo.SetRequestHost(HostName);
}

// Splits the header into scheme and coded text, then the decoded text at its first colon. A
// decoded "u:p:x" gives user "u" and password "p:x", so a password may hold colons but a user name
// may not.
void ApplyCredentials(TIdHTTPRequestInfo& RequestInfo) {
    std::string Authorization = RequestInfo.RequestHeaders().HeaderValue("Authorization");
    // Set before the scheme is checked, so it stays true even when an unsupported scheme raises.
    RequestInfo.SetHasCredentials(!Authorization.empty());
    if (Authorization.empty()) return;
    const std::string Scheme = CutToken(Authorization, " ", true);
    if (!EqualsIgnoreCase(Scheme, "Basic")) {
        throw EIdHTTPUnsupportedAuthorisationScheme("Unsupported authorization scheme.");
    }
    std::string Decoded = DecodeBasicCredentials(Authorization);
    RequestInfo.SetBasicUser(CutToken(Decoded, ":", true));
    RequestInfo.SetBasicPassword(Decoded);
}

}  // namespace

// Splits at the last blank and then at the first, so blanks in between stay in the URI. "get /a b
// HTTP/1.1" has its last blank at position 9, counted from 1, and gives method "GET", URI "/a b"
// and version "HTTP/1.1". A line without a blank raises.
TIdHTTPRequestLine ParseRequestLine(const std::string& ALine) {
    const int LastBlank = LastPos(" ", ALine, -1);
    if (LastBlank == 0) throw EIdHTTPErrorParsingCommand("Error in parsing command.");
    TIdHTTPRequestLine Result;
    // The position counts from 1, so used as an offset from 0 it already points just past the
    // blank.
    Result.Version = ALine.substr(static_cast<size_t>(LastBlank));
    std::string Rest = ALine.substr(0, static_cast<size_t>(LastBlank - 1));
    Result.Method = UpperCaseAscii(CutToken(Rest, " ", true));
    Result.Uri = Rest;
    return Result;
}

// Compares case exactly, which suits the upper-cased method from ParseRequestLine.
bool IsCommandGetMethod(const std::string& AMethod) {
    return AMethod == "GET" || AMethod == "POST" || AMethod == "HEAD";
}

// Takes an optional sign and then digits only. Empty text, a lone sign, any other character
// (blanks too) or a value outside 32 bits gives -1. "-5" comes back as -5, so callers should test
// for negative rather than for -1.
int32_t ParseContentLength(const std::string& AText) {
    size_t Pos = 0;
    bool Negative = false;
    if (Pos < AText.size() && (AText[Pos] == '+' || AText[Pos] == '-')) {
        Negative = AText[Pos] == '-';
        ++Pos;
    }
    if (Pos >= AText.size()) return -1;
    int64_t Value = 0;
    for (; Pos < AText.size(); ++Pos) {
        if (!IsDigitChar(AText[Pos])) return -1;
        Value = Value * 10 + (AText[Pos] - '0');
        // Checked at every digit, so the 64-bit value cannot overflow however long the text is.
        // The extra one lets 2147483648 through, which is valid only with a minus sign; the range
        // check after the loop rejects it otherwise.
        if (Value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return -1;
    }
    if (Negative) Value = -Value;
    if (Value > std::numeric_limits<int32_t>::max() || Value < std::numeric_limits<int32_t>::min()) return -1;
    return static_cast<int32_t>(Value);
}

// Counts one header line and returns true for the blank line that ends the block. Reaching a limit
// exactly is still allowed; only going past it raises.
bool TIdHeaderBlockLimit::Add(const std::string& ALine) {
    const bool Last = Trim(ALine).empty();
    // The 2 stands for the line end that ALine no longer carries: "Host: a" adds 9. The closing
    // blank line counts towards the size but not towards the line count.
    FBlockSize += static_cast<int64_t>(ALine.size()) + 2;
    if (!Last) ++FLines;
    if (FBlockSize > FMaxBlockSize) throw EIdHTTPRequestTooLarge("Request header block too large.");
    if (FLines > FMaxLines) throw EIdHTTPRequestTooLarge("Too many request header lines.");
    return Last;
}

std::string DecodeBasicCredentials(const std::string& AText) {
    auto Decoder = std::make_unique<TIdBase64Decoder>(nullptr);
    Decoder->SetAppendLineEnd(false);
    // With delivery by event off, the decoded bytes come back as return values, which the two
    // calls below rely on.
    Decoder->SetDeliverByEvent(false);
    Decoder->ResetCoder();
    // CodeText hands out only what full buffers gave (long texts); FinishInput the rest.
    std::string Result = CodedDataOf(Decoder->CodeText(AText));
    Result += CodedDataOf(Decoder->FinishInput());
    return Result;
}

// The order matters: the host header is stored before ApplyRequestTarget looks for it, and the
// credentials come last because they may raise, by which time the rest of the record is filled.
void CompleteRequestInfo(TIdHTTPRequestInfo& RequestInfo, const std::string& AUri, const std::string& AVersion,
                         bool AParseParams) {
    std::string Query = AUri;
    const std::string Document = CutToken(Query, "?", true);
    if (!Query.empty()) {
        RequestInfo.SetParamText(RequestInfo.ParamText().empty() ? Query
                                                                 : RequestInfo.ParamText() + "\r\n" + Query);
    }
    // When parsing is off, the parameter list is left alone, but ParamText still holds the raw
    // query.
    if (AParseParams) RequestInfo.DecodeParams(RequestInfo.ParamText());
    ParseRequestCookies(RequestInfo);
    RequestInfo.SetRequestHost(RequestInfo.RequestHeaders().HeaderValue("host"));
    RequestInfo.SetRequestVersion(AVersion);
    ApplyRequestTarget(RequestInfo, Document);
    ApplyCredentials(RequestInfo);
}

// ---- TIdHTTPRequestInfo ----------------------------------------------------------------

TIdHTTPRequestInfo::TIdHTTPRequestInfo()
    : FRequestHeaders(std::make_unique<TIdHeaderList>()),
      FParamList(std::make_unique<TStringList>()),
      FRequestCookies(std::make_unique<TIdCookieCollection>()) {}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() = default;

// Replaces the list with one decoded entry per piece between ampersands. Empty pieces are kept, so
// "a&&b" gives three entries, while an empty text gives none.
void TIdHTTPRequestInfo::DecodeParams(const std::string& AValue) {
    FParamList->Clear();
    const std::string Text = AValue.substr(0, AValue.find('\0'));
    if (Text.empty()) return;
    size_t Start = 0;
    while (true) {
        const size_t Amp = Text.find('&', Start);
        const size_t End = Amp == std::string::npos ? Text.size() : Amp;
        // Decoding comes after the split, so an encoded ampersand stays part of its value:
        // "a=1&b=%26" gives "a=1" and "b=&".
        FParamList->Add(DecodeUrlText(Text.substr(Start, End - Start)));
        if (Amp == std::string::npos) break;
        Start = Amp + 1;
    }
}
