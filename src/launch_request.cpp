#include "launch_request.hpp"

#include <string.h>

bool parseLaunchRequest(int argc, LaunchChar* const* argv, LaunchRequest* request) {
    if (argc < 2) {
        return false;
    }
    const LaunchChar* firstArgument = argv[1];
    if (firstArgument[0] == kAnnouncePrefix) {
        // Exactly one colon comes off; "::app" runs ":app".
        *request = LaunchRequest{firstArgument + 1, true, false};
    } else {
        *request = LaunchRequest{firstArgument, false, false};
    }
    return true;
}

size_t formatDecimal(uint32_t value, char* out) {
    char reversed[10];
    size_t digits = 0;
    do {
        // Digits come lowest first: 407 is held as 7, 0, 4 and reversed below. Zero still yields
        // one digit.
        reversed[digits++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < digits; ++i) out[i] = reversed[digits - 1 - i];
    return digits;
}

PidMarker formatPidMarker(uint32_t processId) {
    // At most 23 characters and the zero: the buffer never truncates.
    static const char kHead[] = "### PID=";
    static const char kTail[] = " ###\n";
    PidMarker marker;
    char* end = marker.text;
    memcpy(end, kHead, sizeof kHead - 1);
    end += sizeof kHead - 1;
    end += formatDecimal(processId, end);
    memcpy(end, kTail, sizeof kTail);  // with its terminating zero
    // For 407 this is 8 + 3 + 5 = 16.
    marker.length = static_cast<size_t>(end - marker.text) + sizeof kTail - 1;
    return marker;
}

int exitStatusWithoutRequest(int argc) { return argc; }

// ReleaseFailed also gives 0, so that status alone does not prove that no child ran.
int exitStatusFor(ChildRunOutcome outcome) {
    return outcome == ChildRunOutcome::Released ? kStatusEnded : kStatusNotCreated;
}
