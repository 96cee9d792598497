#include "child_run.hpp"
#include "launch_request.hpp"

int main(int argc, char** argv) {
    const std::optional<LaunchRequest> request = parseLaunchRequest(argc, argv);
    if (!request) {
        return exitStatusWithoutRequest(argc);
    }
    return exitStatusFor(runChild(*request));
}
