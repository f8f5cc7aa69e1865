// OriginPolicy.h - which web pages may make the phone dial.
#pragma once

#include <string>
#include <vector>

class TIdHeaderList;

/// Body of the answer to a call request refused by the policy.
inline constexpr const char* CrossSiteRefusedText =
    "Call not placed: cross-site request refused (see AllowOrigin in the README)";

/// "scheme://host[:port]" of an absolute URL (a Referer value), scheme and host in lower
/// case, the scheme's default port left out, user information, path, query and fragment
/// dropped. Empty when the text is no such URL (e.g. "null").
std::string OriginOfUrl(const std::string& AUrl);

/// An Origin value in the form it is compared in (scheme and host in lower case, the
/// scheme's default port left out), only when the text is exactly "scheme://host" or
/// "scheme://host:port" with nothing around it: no path, no user information, no byte
/// outside printable ASCII. Empty otherwise.
std::string ExactOrigin(const std::string& AText);

/// The host name of a Host header: lower case, no port, no trailing dot ("localhost."
/// is the same name); an IPv6 literal keeps its brackets. Empty when the value is not a
/// well-formed host with an optional port.
std::string HostNameOf(const std::string& AHost);

/// What the policy says about one call request.
struct TOriginJudgement {
    enum TVerdict { ovAllowed, ovCrossSite, ovForeignHost };
    TVerdict Verdict = ovAllowed;
    /// ovCrossSite: the origin of the page that sent it as the browser named it (empty
    /// when it named none); ovForeignHost: the host name the request was sent to.
    std::string Named;
    /// When not empty, the answer may be read by that page: its origin as configured.
    std::string CorsOrigin;
    /// Whether a page of an origin that may call sent it (or every origin may).
    bool FromAllowedOrigin = false;
};

/// Why the policy refused a request, for the log: the origin or host it named (escaped)
/// and the setting that would allow it.
std::string RefusalReason(const TOriginJudgement& AJudgement);

/// Any web page the person at the PC visits can send requests to the bridge, and a
/// browser does not ask before it loads an image or follows a form. So requests that a
/// browser marks as sent by another site's page place no call unless that site is
/// listed. And every request sent to a host name that is not this machine's is refused
/// (a name its owner re-pointed at 127.0.0.1: the browser then takes the bridge for that
/// owner's own site and sends no marker at all). Requests without browser markers to a
/// name of this machine (scripts, back-ends) are not affected.
///
/// Threading: configured once on the main thread before the server starts, then only
/// read (by the server's peer threads).
class TOriginPolicy {
public:
    /// [HTTP] AllowOrigin: comma-separated origins whose pages may call; "*" lets every
    /// page call, as if there were no policy.
    void SetAllowedOrigins(const std::string& AList);
    /// [HTTP] AllowHost: comma-separated extra host names the bridge is reached by.
    void SetAllowedHosts(const std::string& AList);
    /// This machine's own host name (always accepted besides IP addresses and localhost).
    void SetOwnHostName(const std::string& AName);

    /// Whether any origin is listed (or "*"): only then are preflights answered.
    bool ListsOrigins() const { return FAnyOrigin || !FOrigins.empty(); }
    /// The configured origin (in the form it is compared in) that lets pages of AOrigin
    /// (an Origin header's value) call; empty when none does. With "*", AOrigin's
    /// comparable form, when it is an exact origin.
    std::string AllowedOrigin(const std::string& AOrigin) const;
    bool AllowsOrigin(const std::string& AOrigin) const { return !AllowedOrigin(AOrigin).empty(); }
    /// Whether a Host header's host name (HostNameOf) names this machine: an IP address
    /// other than 0.0.0.0, localhost, its own host name or an AllowHost name.
    bool AllowsHost(const std::string& AHost) const;
    /// The verdict on a call request with these request headers.
    TOriginJudgement Judge(const TIdHeaderList& AHeaders) const;

private:
    bool FAnyOrigin = false;
    std::vector<std::string> FOrigins;  // as ExactOrigin gives them
    std::vector<std::string> FHosts;    // lower case, no trailing dot
    std::string FOwnHostName;           // lower case
};
