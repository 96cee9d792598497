#include "child_run.hpp"
ChildRunOutcome runChild(const LaunchRequest&) { return ChildRunOutcome::NotCreated; }
