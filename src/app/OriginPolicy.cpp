#include "app/OriginPolicy.h"

#include <algorithm>

#include "app/DialRules.h"
#include "http/IdHeaderList.h"
#include "platform/SysUtils.h"
#include "stack/IdStack.h"
#include "util/IdGlobal.h"

namespace {

/// The comma-separated entries of a setting, blanks around them removed, empty ones left out.
std::vector<std::string> ListEntries(std::string AList) {
    std::vector<std::string> Result;
    while (!AList.empty()) {
        const std::string Entry = Trim(CutToken(AList, ","));
        if (!Entry.empty()) Result.push_back(Entry);
    }
    return Result;
}

/// An origin in the form it is compared in: OriginOfUrl's, or the lower-cased text for
/// the values that are no URL ("null").
std::string ComparableOrigin(const std::string& AText) {
    const std::string Origin = OriginOfUrl(Trim(AText));
    return Origin.empty() ? LowerCaseAscii(Trim(AText)) : Origin;
}

/// Splits "host[:port]" (already in lower case) at the colon of the port, which an IPv6
/// literal's brackets hide: "[::1]:8080" is "[::1]" and "8080". A literal is given in its
/// standard form ("[0:0::1]" is "[::1]"), so that one address is always one text; an
/// opening bracket without a valid literal up to its closing one leaves VHost empty, as no
/// host a browser could have sent (and never an address). VHasPort: a colon follows.
void SplitHostAndPort(const std::string& AAuthority, std::string& VHost, std::string& VPort, bool& VHasPort) {
    VHost.clear();
    VPort.clear();
    VHasPort = false;
    std::string::size_type HostEnd;
    if (!AAuthority.empty() && AAuthority[0] == '[') {
        HostEnd = AAuthority.find(']');
        if (HostEnd == std::string::npos) return;
        TIdIPv6Bytes Address{};
        if (!TIdStack::ParseIPv6Address(AAuthority.substr(1, HostEnd - 1), Address)) return;
        VHost = "[" + TIdStack::FormatIPv6Address(Address) + "]";
        ++HostEnd;
        if (HostEnd < AAuthority.size() && AAuthority[HostEnd] != ':') {
            VHost.clear();  // "[::1]x" is no host and port
            return;
        }
    } else {
        HostEnd = AAuthority.find(':');
        VHost = AAuthority.substr(0, HostEnd);
    }
    if (HostEnd < AAuthority.size()) {
        VHasPort = true;
        VPort = AAuthority.substr(HostEnd + 1);
    }
}

/// The host name of a Host header or setting: lower case, no port, no trailing dot
/// ("localhost." is the same name). An IPv6 literal keeps its brackets.
std::string HostNameOf(const std::string& AHost) {
    std::string Host;
    std::string Port;
    bool HasPort = false;
    SplitHostAndPort(LowerCaseAscii(Trim(AHost)), Host, Port, HasPort);
    if (!Host.empty() && Host.back() == '.') Host.pop_back();
    return Host;
}

bool Contains(const std::vector<std::string>& AList, const std::string& AText) {
    return std::find(AList.begin(), AList.end(), AText) != AList.end();
}

}  // namespace

std::string OriginOfUrl(const std::string& AUrl) {
    const std::string::size_type SchemeEnd = AUrl.find("://");
    if (SchemeEnd == std::string::npos || SchemeEnd == 0) return std::string();
    const std::string Scheme = LowerCaseAscii(AUrl.substr(0, SchemeEnd));
    for (const char C : Scheme) {
        if (!((C >= 'a' && C <= 'z') || IsDigitChar(C) || C == '+' || C == '-' || C == '.'))
            return std::string();
    }
    std::string Authority = AUrl.substr(SchemeEnd + 3);
    Authority = LowerCaseAscii(Authority.substr(0, Authority.find_first_of("/?#")));
    const std::string::size_type At = Authority.rfind('@');
    if (At != std::string::npos) Authority.erase(0, At + 1);
    std::string Host;
    std::string Port;
    bool HasPort = false;
    SplitHostAndPort(Authority, Host, Port, HasPort);
    if (Host.empty()) return std::string();
    if (Port.empty() || (Scheme == "http" && Port == "80") || (Scheme == "https" && Port == "443"))
        HasPort = false;
    return Scheme + "://" + Host + (HasPort ? ":" + Port : std::string());
}

std::string RefusalReason(const TOriginJudgement& AJudgement) {
    if (AJudgement.Verdict == TOriginJudgement::ovForeignHost)
        return "browser request for host " + EscapeForLog(AJudgement.Named) +
               " (allowed only by [HTTP] AllowHost)";
    const std::string Origin = AJudgement.Named.empty() ? "an unnamed origin" : EscapeForLog(AJudgement.Named);
    return "cross-site request from " + Origin + " (allowed only by [HTTP] AllowOrigin)";
}

void TOriginPolicy::SetAllowedOrigins(const std::string& AList) {
    FAnyOrigin = false;
    FOrigins.clear();
    for (const std::string& Entry : ListEntries(AList)) {
        if (Entry == "*")
            FAnyOrigin = true;
        else
            FOrigins.push_back(ComparableOrigin(Entry));
    }
}

void TOriginPolicy::SetAllowedHosts(const std::string& AList) {
    FHosts.clear();
    for (const std::string& Entry : ListEntries(AList)) FHosts.push_back(HostNameOf(Entry));
}

void TOriginPolicy::SetOwnHostName(const std::string& AName) { FOwnHostName = HostNameOf(AName); }

bool TOriginPolicy::AllowsOrigin(const std::string& AOrigin) const {
    return FAnyOrigin || Contains(FOrigins, ComparableOrigin(AOrigin));
}

bool TOriginPolicy::AllowsHost(const std::string& AHost) const {
    // An address cannot be re-pointed, and "localhost" never leaves the machine.
    if (AHost.empty()) return false;
    // HostNameOf leaves brackets only around a valid IPv6 literal.
    if (AHost[0] == '[' || TIdStack::IsDottedQuad(AHost) || AHost == "localhost") return true;
    return (!FOwnHostName.empty() && AHost == FOwnHostName) || Contains(FHosts, AHost);
}

TOriginJudgement TOriginPolicy::Judge(const TIdHeaderList& AHeaders) const {
    TOriginJudgement Result;
    const std::string FetchSite = LowerCaseAscii(Trim(AHeaders.HeaderValue("Sec-Fetch-Site")));
    const std::string Origin = Trim(AHeaders.HeaderValue("Origin"));
    const std::string Referer = Trim(AHeaders.HeaderValue("Referer"));
    // No browser sends a request without any of them; a script or a back-end does.
    if (FetchSite.empty() && Origin.empty() && Referer.empty()) return Result;
    if (!Origin.empty() && AllowsOrigin(Origin)) Result.CorsOrigin = Origin;
    if (FAnyOrigin) return Result;

    // Browsers without fetch metadata still name the page's origin; the Referer's path
    // is nobody's business here and stays out of the log.
    const std::string Named = !Origin.empty() ? Origin : OriginOfUrl(Referer);
    const std::string OwnOrigin = OriginOfUrl("http://" + Trim(AHeaders.HeaderValue("Host")));
    const bool MarkedForeign = FetchSite == "cross-site" || FetchSite == "same-site";
    const bool NamedForeign = (!Origin.empty() || !Referer.empty()) && ComparableOrigin(Named) != OwnOrigin;
    if ((MarkedForeign || NamedForeign) && (Named.empty() || !AllowsOrigin(Named))) {
        Result.Verdict = TOriginJudgement::ovCrossSite;
        Result.Named = Named;
        return Result;
    }
    // A page whose own name was re-pointed at this machine sends same-origin requests;
    // only the name it sends them to gives it away.
    const std::string Host = HostNameOf(AHeaders.HeaderValue("Host"));
    if (!AllowsHost(Host)) {
        Result.Verdict = TOriginJudgement::ovForeignHost;
        Result.Named = Host;
    }
    return Result;
}
