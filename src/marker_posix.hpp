// Writing the PID marker line to standard output: see marker_posix.cpp.
#pragma once

#include <sys/types.h>

// Writes "### PID=<pid> ###\n" whole, or gives up where it cannot go out:
// true when it went out whole. The signals around it are set up apart
// (holdSignalsFromMarker).
bool writeMarker(pid_t pid);
