// Runs one child process for a launch request on the launcher's own standard
// handles, environment and current directory, announces it when asked, and
// waits for it to end. One implementation per platform.
#pragma once

#include "launch_request.hpp"

ChildRunOutcome runChild(const LaunchRequest& request);
