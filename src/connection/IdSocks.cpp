// IdSocks.cpp - proxy settings of a TCP client.
#include "connection/IdSocks.h"

void TSocksInfo::Assign(const TPersistent& Source) {
    // The pointer cast gives null for a foreign type instead of throwing, so such a source reaches
    // the base copy with no field changed.
    if (const auto* other = dynamic_cast<const TSocksInfo*>(&Source)) {
        FAuthentication = other->FAuthentication;
        FHost = other->FHost;
        FPassword = other->FPassword;
        FPort = other->FPort;
        FUserID = other->FUserID;
        FVersion = other->FVersion;
        return;
    }
    TPersistent::Assign(Source);
}
