#include "child_run.hpp"
#include "launch_request.hpp"

int main(int argc, char** argv) {
    LaunchRequest request;
    if (!parseLaunchRequest(argc, argv, &request)) {
        return exitStatusWithoutRequest(argc);
    }
    return exitStatusFor(runChild(request));
}
