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

/// A header value without the blanks around it (spaces and tabs only: any other byte
/// there is part of what is judged).
std::string WithoutBlanks(const std::string& AText) {
    const std::string::size_type First = AText.find_first_not_of(" \t");
    if (First == std::string::npos) return std::string();
    return AText.substr(First, AText.find_last_not_of(" \t") - First + 1);
}

bool IsSchemeChar(char C) {
    return (C >= 'a' && C <= 'z') || IsDigitChar(C) || C == '+' || C == '-' || C == '.';
}

/// Letters, digits, "-", "_" and "." (what host names are made of; lower case here).
bool IsHostNameChar(char C) {
    return (C >= 'a' && C <= 'z') || IsDigitChar(C) || C == '-' || C == '_' || C == '.';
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

/// SplitHostAndPort for exactly "host" or "host:port": a host name of IsHostNameChar
/// characters (or an IPv6 literal), a port of at most five digits, empty only when
/// AEmptyPort. False for anything else.
bool SplitExactHostAndPort(const std::string& AAuthority, bool AEmptyPort, std::string& VHost,
                           std::string& VPort, bool& VHasPort) {
    SplitHostAndPort(AAuthority, VHost, VPort, VHasPort);
    if (VHost.empty()) return false;
    if (VHost[0] != '[' && !std::all_of(VHost.begin(), VHost.end(), IsHostNameChar)) return false;
    if (VPort.size() > 5 || (VHasPort && VPort.empty() && !AEmptyPort)) return false;
    return std::all_of(VPort.begin(), VPort.end(), IsDigitChar);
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

std::string ExactOrigin(const std::string& AText) {
    for (const char C : AText) {
        if (static_cast<unsigned char>(C) <= 32 || static_cast<unsigned char>(C) >= 127) return std::string();
    }
    const std::string Text = LowerCaseAscii(AText);
    const std::string::size_type SchemeEnd = Text.find("://");
    if (SchemeEnd == std::string::npos || SchemeEnd == 0 || !(Text[0] >= 'a' && Text[0] <= 'z'))
        return std::string();
    const std::string Scheme = Text.substr(0, SchemeEnd);
    for (const char C : Scheme) {
        if (!IsSchemeChar(C)) return std::string();
    }
    std::string Host;
    std::string Port;
    bool HasPort = false;
    if (!SplitExactHostAndPort(Text.substr(SchemeEnd + 3), false, Host, Port, HasPort)) return std::string();
    if ((Scheme == "http" && Port == "80") || (Scheme == "https" && Port == "443")) HasPort = false;
    return Scheme + "://" + Host + (HasPort ? ":" + Port : std::string());
}

std::string HostNameOf(const std::string& AHost) {
    std::string Host;
    std::string Port;
    bool HasPort = false;
    if (!SplitExactHostAndPort(LowerCaseAscii(WithoutBlanks(AHost)), true, Host, Port, HasPort))
        return std::string();
    if (Host.back() == '.') Host.pop_back();
    return Host;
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
        else if (const std::string Origin = ExactOrigin(Entry.back() == '/' ? Entry.substr(0, Entry.size() - 1)
                                                                            : Entry);
                 !Origin.empty())
            FOrigins.push_back(Origin);
    }
}

void TOriginPolicy::SetAllowedHosts(const std::string& AList) {
    FHosts.clear();
    for (const std::string& Entry : ListEntries(AList)) FHosts.push_back(HostNameOf(Entry));
}

void TOriginPolicy::SetOwnHostName(const std::string& AName) { FOwnHostName = HostNameOf(AName); }

std::string TOriginPolicy::AllowedOrigin(const std::string& AOrigin) const {
    const std::string Origin = ExactOrigin(WithoutBlanks(AOrigin));
    if (Origin.empty() || !(FAnyOrigin || Contains(FOrigins, Origin))) return std::string();
    return Origin;
}

bool TOriginPolicy::AllowsHost(const std::string& AHost) const {
    // An address cannot be re-pointed, and "localhost" never leaves the machine.
    if (AHost.empty()) return false;
    // HostNameOf leaves brackets only around a valid IPv6 literal. No machine has the
    // unspecified address, which browsers send for pages that reach this one by it.
    if (AHost[0] == '[') return AHost != "[::]";
    if (TIdStack::IsDottedQuad(AHost)) return AHost != "0.0.0.0";
    return AHost == "localhost" || (!FOwnHostName.empty() && AHost == FOwnHostName) || Contains(FHosts, AHost);
}

TOriginJudgement TOriginPolicy::Judge(const TIdHeaderList& AHeaders) const {
    TOriginJudgement Result;
    const std::string FetchSite = LowerCaseAscii(Trim(AHeaders.HeaderValue("Sec-Fetch-Site")));
    const std::string Origin = WithoutBlanks(AHeaders.HeaderValue("Origin"));
    const std::string Referer = Trim(AHeaders.HeaderValue("Referer"));
    const std::string Host = WithoutBlanks(AHeaders.HeaderValue("Host"));
    if (FAnyOrigin) {
        Result.FromAllowedOrigin = true;
        Result.CorsOrigin = AllowedOrigin(Origin);
        return Result;
    }
    // A page whose own name was re-pointed at this machine sends its requests with no
    // marker of another site at all; only the name it sends them to gives it away. A
    // request without Host (HTTP/1.0) from no browser names nothing to judge.
    const bool Marked = !FetchSite.empty() || !Origin.empty() || !Referer.empty();
    if ((Marked || !Host.empty()) && !AllowsHost(HostNameOf(Host))) {
        Result.Verdict = TOriginJudgement::ovForeignHost;
        Result.Named = HostNameOf(Host).empty() ? Host : HostNameOf(Host);
        return Result;
    }
    // No browser sends a request without any of them; a script or a back-end does.
    if (!Marked) return Result;
    if (!Origin.empty()) Result.CorsOrigin = AllowedOrigin(Origin);

    // Browsers without fetch metadata still name the page's origin; the Referer's path
    // is nobody's business here and stays out of the log.
    const std::string Named = !Origin.empty() ? Origin : OriginOfUrl(Referer);
    const bool NamedAllowed = !Named.empty() && AllowsOrigin(Named);
    const bool MarkedForeign = FetchSite == "cross-site" || FetchSite == "same-site";
    const bool NamedForeign = (!Origin.empty() || !Referer.empty()) &&
                              ExactOrigin(Named) != ExactOrigin("http://" + Host);
    Result.FromAllowedOrigin = NamedAllowed;
    if ((MarkedForeign || NamedForeign) && !NamedAllowed) {
        Result.Verdict = TOriginJudgement::ovCrossSite;
        Result.Named = Named;
    }
    return Result;
}
