// Finds and executes the program of a command on POSIX, the way execvp
// finds it, but with no shell for files the kernel refuses: a name with a
// slash is a path, any other is looked up on the search path.
#pragma once

#include <limits.h>
#include <sys/stat.h>

// The path handed to the kernel last. After a successful exec it names the
// file that the kernel started.
struct ProgramPath {
    char text[PATH_MAX];
};

// Replaces the calling process with the program `file`, passing `words` and
// the process's environment. Returns only on failure, with its error number;
// errno is left alone, since the caller may share it with another process.
// `searchPath` is PATH as the launcher found it, or null.
int execProgram(const char* file, char* const* words, const char* searchPath, ProgramPath* tried);

// What the launcher can tell, before any child exists, of the file that
// execProgram would start: its path and status, looked for the way the
// search goes (the first entry holding a regular file with an execute bit),
// and the search path from that entry on, where the child's own search may
// begin, since every entry before it would be passed over. With no such file
// the search path is left whole.
struct ProgramLook {
    const char* searchFrom;
    bool isFile;  // `file` describes the file at the path
    struct stat file;
};

ProgramLook lookAhead(const char* file, const char* searchPath, ProgramPath* path);
