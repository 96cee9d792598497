// What the launcher asks of its host before it creates a child: whether the
// child may get memory of its own where the launcher asks it to share the
// launcher's, and whether /proc and the PID namespace let the launcher
// inspect its child. See host_probes_posix.cpp.
#pragma once

#include <sys/types.h>

// Valgrind's client request "are we running under it?".
bool runningUnderValgrind();

// A system call filter is in force (PR_GET_SECCOMP): asked once a run.
bool underSystemCallFilter();

// Valgrind, qemu-user, or a system call filter, where asking could end the
// launcher: the record must then be a MAP_SHARED mapping.
bool childMayGetOwnMemory(bool underFilter);

// /proc is there and counts processes as the launcher does.
bool procIsOurs();

// The launcher's children start in a PID namespace of their own. `viaPidfd`:
// the host is no emulator and no filter is in force (the record is private).
bool childrenGetOwnPidNamespace(bool viaPidfd);

// /proc/<pid><entry>, in `path`: a PID has ten digits at most, and the
// entries the launcher names are short ("/stat", "/status", "/exe").
const char* procPath(pid_t pid, const char* entry, char (&path)[32]);
