#include "program_search.hpp"

#include "raw_syscall_posix.hpp"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error of a failed exec, from the kernel's answer: errno is not touched.
int execFile(const char* path, char* const* words) {
    return static_cast<int>(-rawSyscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(words),
                                        reinterpret_cast<long>(environ)));
}

// Whether a failed exec of a candidate lets the search go on to the next
// entry, as execvp's does (EACCES is remembered on the way).
bool searchGoesOn(int error) {
    switch (error) {
        case EACCES:
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
        case ELOOP:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

// The candidate for the entry [dir, end) of the search path, in `tried`. An
// empty entry stands for the current directory, and the kernel gets the name
// alone there, as from execvp: a script's $0 and the program's AT_EXECFN are
// the name, not ./name. False when the candidate would be too long.
bool candidate(const char* dir, const char* end, const char* file, size_t fileLength, ProgramPath* tried) {
    const size_t dirLength = static_cast<size_t>(end - dir);
    const size_t prefixLength = dirLength ? dirLength + 1 : 0;
    if (prefixLength + fileLength >= sizeof tried->text) return false;
    memcpy(tried->text, dir, dirLength);
    if (dirLength) tried->text[dirLength] = '/';
    memcpy(tried->text + prefixLength, file, fileLength + 1);
    return true;
}

const char* const kDefaultSearchPath = "/bin:/usr/bin";

const char* entryEnd(const char* dir) {
    while (*dir != '\0' && *dir != ':') ++dir;
    return dir;
}

}  // namespace

int execProgram(const char* file, char* const* words, const char* searchPath, ProgramPath* tried) {
    if (file[0] == '\0') return ENOENT;
    const size_t fileLength = strlen(file);
    if (strchr(file, '/')) {
        if (fileLength >= sizeof tried->text) return ENAMETOOLONG;
        memcpy(tried->text, file, fileLength + 1);
        return execFile(tried->text, words);
    }
    if (!searchPath) searchPath = kDefaultSearchPath;
    int failure = ENOENT;
    for (const char* dir = searchPath;; ++dir) {
        const char* end = entryEnd(dir);
        if (candidate(dir, end, file, fileLength, tried)) {
            const int error = execFile(tried->text, words);
            if (!searchGoesOn(error)) return error;  // found, but not executable: no further search
            if (error == EACCES) failure = EACCES;
        }
        if (*end == '\0') return failure;
        dir = end;
    }
}

ProgramLook lookAhead(const char* file, const char* searchPath, ProgramPath* path) {
    ProgramLook look{searchPath, false, {}};
    if (file[0] == '\0') return look;
    const size_t fileLength = strlen(file);
    if (strchr(file, '/')) {
        if (fileLength >= sizeof path->text) return look;
        memcpy(path->text, file, fileLength + 1);
        look.isFile = stat(path->text, &look.file) == 0;
        return look;
    }
    const char* const fullPath = searchPath ? searchPath : kDefaultSearchPath;
    for (const char* dir = fullPath;; ++dir) {
        const char* end = entryEnd(dir);
        if (candidate(dir, end, file, fileLength, path)) {
            if (stat(path->text, &look.file) == 0) {
                if (S_ISREG(look.file.st_mode) && (look.file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
                    look.searchFrom = dir;
                    look.isFile = true;
                    return look;
                }
            } else if (!searchGoesOn(errno)) {
                look.searchFrom = dir;  // the exec would fail there too, and end the search
                return look;
            }
        }
        if (*end == '\0') return look;
        dir = end;
    }
}
