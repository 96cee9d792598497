// Requests to end the launcher (SIGHUP, SIGINT, SIGQUIT, SIGTERM) and the
// signals it holds back from its marker to the let-go of an announced child.
// One record, owned by requests_to_end_posix.cpp.
#pragma once

#include "child_record_posix.hpp"

#include <signal.h>

// The requests to end, as a mask.
inline constexpr KernelSignalMask kRequestSignalMask =
    signalBit(SIGHUP) | signalBit(SIGINT) | signalBit(SIGQUIT) | signalBit(SIGTERM);

// Before the marker: catches the requests the caller does not ignore, and
// blocks every signal but those and the stops of job control, each of which
// stays as the caller's mask has it. `callerMask` is the record's
// originalMask, which endOnRequestFromNowOn puts back.
void holdSignalsFromMarker(KernelSignalMask callerMask);

// Ends the launcher by the request that came, if one did.
void endIfAsked();

// The child has been let go: the caller's mask is back, a request that came
// meanwhile ends the launcher now, and a later one as it comes.
void endOnRequestFromNowOn(KernelSignalMask callerMask);

// The run is over: a request that came meanwhile ends the launcher, and the
// four signals act as they always do (by default, or by the handler that
// ends the launcher by the signal itself, once the run has let a child go).
void stopCatchingRequests();
