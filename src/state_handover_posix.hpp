// The hand-over of the launcher's own state to the program: what a direct
// exec would have kept and a spawn does not. See state_handover_posix.cpp.
#pragma once

#include "child_record_posix.hpp"

// Takes it off the launcher into `child`, which the child takes back before
// its exec (child_side_posix.cpp).
void takeOverLauncherState(ChildRecord& child);
