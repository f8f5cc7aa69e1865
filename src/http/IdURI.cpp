/*
 * Splits a URI into parts purely by searching for separators, consuming the text from the left.
 * TIdURI keeps a normalised copy of the text and fills its fields through the free SplitUri, which
 * normalises for itself because it can also be called directly.
 */
#include "http/IdURI.h"

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

void NormalizeSlashes(std::string& AText) {
    static const TLeadByteSet Lead = LeadBytes();
    for (size_t I = 0; I < AText.size(); ++I) {
        if (Lead.test(static_cast<unsigned char>(AText[I]))) {
            ++I;  // the trailing byte may have any value, a backslash included
        } else if (AText[I] == '\\') {
            AText[I] = '/';
        }
    }
}

void SplitUri(const std::string& AUri, std::string& AScheme, std::string& AHostName, std::string& ADirPath,
              std::string& ADocName, std::string& APortText, std::string& AFragment) {
    // Copied first: a caller may pass one of the outputs as the input.
    std::string Rest = AUri;
    AScheme.clear();
    AHostName.clear();
    ADirPath.clear();
    ADocName.clear();
    APortText.clear();
    AFragment.clear();
    NormalizeSlashes(Rest);

    const int P = FirstPos("://", Rest);
    if (P > 0) {
        AScheme = Rest.substr(0, static_cast<size_t>(P - 1));
        Rest.erase(0, static_cast<size_t>(P + 2));
        std::string HostPort = CutToken(Rest, "/", true);
        AHostName = CutToken(HostPort, ":", true);
        APortText = HostPort;
    }
    const int Q = LastPos("/", Rest, -1);
    ADirPath = Rest.substr(0, static_cast<size_t>(Q));
    Rest.erase(0, static_cast<size_t>(Q));

    // Cutting off the host also consumed the slash after it, so for that URI the path here is "a/"
    // and becomes "/a/"; an empty path becomes "/".
    if (ADirPath.empty() || ADirPath[0] != '/') ADirPath.insert(0, "/");
    ADocName = CutToken(Rest, "#", true);
    AFragment = Rest;
}

TIdURI::TIdURI(const std::string& AUri) {
    if (!AUri.empty()) AssignUri(AUri);
}

void TIdURI::AssignUri(const std::string& AUri) {
    FUriText = AUri;
    ::NormalizeSlashes(FUriText);
    ::SplitUri(FUriText, FScheme, FHostName, FDirPath, FDocName, FPortText, FFragment);
}
