#include "child_run.hpp"
#include "launch_request.hpp"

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
    return exitStatusFor(runChild(request));
}
