#include "launch_request.hpp"

#include <charconv>
#include <cstring>

std::optional<LaunchRequest> parseLaunchRequest(int argc, char* const* argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    const char* firstArgument = argv[1];
    if (firstArgument[0] == kAnnouncePrefix) {
        // Exactly one colon comes off; "::app" runs ":app".
        return LaunchRequest{firstArgument + 1, true};
    }
    return LaunchRequest{firstArgument, false};
}

PidMarker formatPidMarker(std::uint32_t processId) {
    static constexpr char kHead[] = "### PID=";
    static constexpr char kTail[] = " ###\n";
    PidMarker marker{};
    char* out = marker.text;
    std::memcpy(out, kHead, sizeof kHead - 1);
    out += sizeof kHead - 1;
    // Ten digits at most fit easily: 8 + 10 + 5 < 40.
    out = std::to_chars(out, marker.text + sizeof marker.text, processId).ptr;
    std::memcpy(out, kTail, sizeof kTail - 1);
    out += sizeof kTail - 1;
    *out = '\0';
    marker.length = static_cast<std::size_t>(out - marker.text);
    return marker;
}

int exitStatusWithoutRequest(int argc) {
    return argc;
}

int exitStatusFor(ChildRunOutcome outcome) {
    return outcome == ChildRunOutcome::Released ? kStatusEnded : kStatusNotCreated;
}
