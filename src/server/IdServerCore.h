// IdServerCore.h - the pieces a TCP server's threads serve with.
#pragma once

#include "server/IdAcceptStep.h"
#include "server/IdHandOut.h"
#include "server/IdHeldSet.h"
#include "server/IdPeerRoster.h"
#include "server/IdServerAdmission.h"

class TIdTCPServer;

/// What the listeners and the peer threads of one server share, each piece with one
/// job; each uses only those declared above it, and all outlive every thread and
/// connection of the server (tickets point into the admission).
struct TIdServerCore {
    explicit TIdServerCore(TIdTCPServer& AServer)
        : Accept(AServer, Admission, Held), HandOut(AServer, Accept, Roster) {}

    /// The bounds, and the tickets that hold a place within them.
    TIdServerAdmission Admission;
    /// The connections whose client has not spoken yet.
    TIdHeldSet Held;
    /// The wait on the bindings and the accepting; who waits on the bindings.
    TIdAcceptStep Accept;
    /// The peer threads listed and alive.
    TIdPeerRoster Roster;
    /// The queue and the starting of peer threads.
    TIdHandOut HandOut;
};
