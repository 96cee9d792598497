#include "launch_request.hpp"

#include <stdio.h>

bool parseLaunchRequest(int argc, LaunchChar* const* argv, LaunchRequest* request) {
    if (argc < 2) {
        return false;
    }
    const LaunchChar* firstArgument = argv[1];
    if (firstArgument[0] == kAnnouncePrefix) {
        // Exactly one colon comes off; "::app" runs ":app".
        *request = LaunchRequest{firstArgument + 1, true};
    } else {
        *request = LaunchRequest{firstArgument, false};
    }
    return true;
}

PidMarker formatPidMarker(uint32_t processId) {
    PidMarker marker;
    // At most 23 characters and the zero: the buffer never truncates.
    const int length = snprintf(marker.text, sizeof marker.text, "### PID=%lu ###\n",
                                static_cast<unsigned long>(processId));
    marker.length = static_cast<size_t>(length);
    return marker;
}

int exitStatusWithoutRequest(int argc) {
    return argc;
}

int exitStatusFor(ChildRunOutcome outcome) {
    return outcome == ChildRunOutcome::Released ? kStatusEnded : kStatusNotCreated;
}
