/*
 * Tells browser page loads and presses of the confirmation button from other requests by their
 * headers, and builds the page that holds the button. IsNavigation recognises the page load,
 * AnswerWithConfirmationPage fills the answer, and IsConfirmation recognises the POST which that
 * page's form sends. Nothing is remembered between the two requests.
 */
#include "app/CallConfirmation.h"

#include "app/DialRules.h"
#include "app/OriginPolicy.h"
#include "http/IdHTTPServer.h"
#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

namespace {

/// Whether an Accept value lists text/html with a weight above 0 ("*/*" does not count:
/// every client sends that).
bool AcceptsHtml(std::string AAccept) {
    while (!AAccept.empty()) {
        std::string Range = CutToken(AAccept, ",");
        // Cutting the type off leaves only the parameters in Range: "text/html;q=0.9" leaves
        // "q=0.9".
        const std::string Type = LowerCaseAscii(Trim(CutToken(Range, ";")));
        if (Type != "text/html") continue;
        bool Refused = false;
        while (!Range.empty()) {
            std::string Parameter = CutToken(Range, ";");
            const std::string Name = LowerCaseAscii(Trim(CutToken(Parameter, "=")));
            if (Name != "q") continue;
            const std::string Weight = Trim(Parameter);
            // A weight made only of zeros and dots is zero: "0.000" refuses, "0.9" does not. An
            // empty weight does not refuse either.
            Refused = !Weight.empty() && Weight.find_first_not_of("0.") == std::string::npos;
        }
        if (!Refused) return true;
    }
    return false;
}

// Works character by character, so the ampersands it inserts are not escaped again.
std::string EscapeForHtml(const std::string& AText) {
    std::string Result;
    for (const char C : AText) {
        switch (C) {
            case '&': Result += "&amp;"; break;
            case '<': Result += "&lt;"; break;
            case '>': Result += "&gt;"; break;
            case '"': Result += "&quot;"; break;
            case '\'': Result += "&#39;"; break;
            default: Result += C;
        }
    }
    return Result;
}

}  // namespace

bool IsNavigation(const TIdHeaderList& AHeaders) {
    const std::string Mode = LowerCaseAscii(Trim(AHeaders.HeaderValue("Sec-Fetch-Mode")));
    const std::string Destination = LowerCaseAscii(Trim(AHeaders.HeaderValue("Sec-Fetch-Dest")));
    // If either header is present, the two decide alone: mode "cors" is no navigation even when
    // Accept lists text/html. The older hints below serve clients that send neither.
    if (!Mode.empty() || !Destination.empty()) return Mode == "navigate" || Destination == "document";
    return Trim(AHeaders.HeaderValue("Upgrade-Insecure-Requests")) == "1" ||
           AcceptsHtml(AHeaders.HeaderValue("Accept"));
}

bool IsConfirmation(const std::string& AMethod, const TIdHeaderList& AHeaders) {
    if (AMethod != "POST") return false;
    const std::string Site = LowerCaseAscii(Trim(AHeaders.HeaderValue("Sec-Fetch-Site")));
    // A missing header is let through, because the Origin comparison below still has to succeed.
    if (!Site.empty() && Site != "same-origin") return false;
    const std::string Origin = ExactOrigin(AHeaders.HeaderValue("Origin"));
    // Without the check for empty, two values that both come out of ExactOrigin empty would count
    // as a match.
    return !Origin.empty() && Origin == ExactOrigin("http://" + Trim(AHeaders.HeaderValue("Host")));
}

void AnswerWithConfirmationPage(TIdHTTPResponseInfo& AResponse, const std::string& ANumber) {
    // Shown as the log shows it: no control or direction-changing character can make the
    // number on the page read differently from the one that is dialled.
    const std::string Number = EscapeForHtml(EscapeForLog(ANumber));
    AResponse.SetStatusCode(200);
    AResponse.SetMediaType("text/html; charset=utf-8");
    TIdHeaderList& Headers = AResponse.ResponseHeaders();
    // A page that framed this one could lay its own content over the button.
    Headers.SetHeaderValue("Content-Security-Policy",
                           "default-src 'none'; form-action 'self'; frame-ancestors 'none'");
    // Repeats the framing ban for browsers that do not know frame-ancestors.
    Headers.SetHeaderValue("X-Frame-Options", "DENY");
    Headers.SetHeaderValue("Cache-Control", "no-store");
    // The form has no action, so the browser posts to the URL the page was loaded from, and no
    // named field goes with it. The policy above blocks scripts, styles and images, so the page
    // must work as plain markup.
    AResponse.SetBodyText("<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Quorvel: call " +
                          Number + "?</title></head>\r\n<body dir=\"ltr\"><h1>Call " + Number +
                          "?</h1>\r\n<p>A link or a web page asks to dial this number. Nothing is dialled "
                          "until you press the button.</p>\r\n<form method=\"post\"><button type=\"submit\" "
                          "id=\"call\">Call " +
                          Number + "</button></form>\r\n</body></html>\r\n");
}
