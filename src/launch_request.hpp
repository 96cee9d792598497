// The launch request: what the launcher's first argument asks for, the PID
// marker line it writes in announce mode, and the status it ends with.
// Pure code: no platform calls, no heap. It includes only C headers, so that
// the launcher builds against a small C library with no C++ library at all.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The platform's own text: UTF-16 on Windows, where the launcher takes its
// argument and creates the child through the wide calls, so that any text the
// caller passes (of any length, unpaired surrogates included) reaches the
// child as it is; bytes on POSIX, which are never decoded.
#ifdef _WIN32
typedef wchar_t LaunchChar;
#else
typedef char LaunchChar;
#endif

struct LaunchRequest {
    // The child's command text, a view into the first argument as the
    // start-up code stored it. Never copied.
    const LaunchChar* commandLine;
    // True when the first argument began with ':'.
    bool announcePid;
    // Announce mode of launcher-held: the program stays held after its
    // marker until its reader releases it. Never set by the parse: the
    // program that is built for it sets it (main.cpp).
    bool holdUntilReleased;
};

inline constexpr LaunchChar kAnnouncePrefix = ':';

// Takes argc/argv as the entry receives them. Only argv[1] is looked at.
// Returns false, with no request made, when there is no first argument.
bool parseLaunchRequest(int argc, LaunchChar* const* argv, LaunchRequest* request);

// "### PID=<decimal> ###\n": 13 bytes plus the digits, at most 23.
struct PidMarker {
    char text[40];
    size_t length;  // bytes to write; the terminating zero is not counted
};

PidMarker formatPidMarker(uint32_t processId);

// Writes `value` in decimal, without sign, fill characters or leading zeros,
// and returns the number of digits written (1 to 10); no terminating zero.
// By hand rather than by the C library's printf family, whose formatting
// machinery would be most of a static launcher's size and start-up.
size_t formatDecimal(uint32_t value, char* out);

// What running the child came to.
enum class ChildRunOutcome {
    NotCreated,     // creating the child failed; nothing was written
    ReleaseFailed,  // the child ended, but releasing what creation handed out failed
    Released,       // the child ended and everything was released
};

// The launcher's exit status. Note the reversed reading: 0 marks a failed
// start and 1 the ordinary end. The child's own status is never passed on.
inline constexpr int kStatusNotCreated = 0;
inline constexpr int kStatusEnded = 1;

// With no request the status is the argument count itself (1 for a bare launch).
int exitStatusWithoutRequest(int argc);
int exitStatusFor(ChildRunOutcome outcome);
