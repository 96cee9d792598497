#include "child_run.hpp"
#include "launch_request.hpp"

// launcher-held is this same entry built with LAUNCHER_HOLDS=1: its
// announced program stays held after the marker until its reader releases it.
#ifndef LAUNCHER_HOLDS
#define LAUNCHER_HOLDS 0
#endif

// Windows: the wide entry (linked with -municode), so the argument is the
// UTF-16 text the caller passed, never a conversion of it.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    LaunchRequest request;
    if (!parseLaunchRequest(argc, argv, &request)) {
        return exitStatusWithoutRequest(argc);
    }
    request.holdUntilReleased = LAUNCHER_HOLDS && request.announcePid;
    return exitStatusFor(runChild(request));
}
