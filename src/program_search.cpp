#include "program_search.hpp"

#include "raw_syscall_posix.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

// The error of a failed exec, from the kernel's answer: errno is not touched.
int execFile(const char* path, char* const* words) {
    return static_cast<int>(-rawSyscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(words),
                                        reinterpret_cast<long>(environ)));
}

}  // namespace

int execProgram(const char* file, char* const* words, const char* searchPath, ProgramPath* tried) {
    if (file[0] == '\0') return ENOENT;
    const size_t fileLength = strlen(file);
    char* const candidate = tried->text;
    if (strchr(file, '/')) {
        if (fileLength >= sizeof tried->text) return ENAMETOOLONG;
        memcpy(candidate, file, fileLength + 1);
        return execFile(candidate, words);
    }
    if (!searchPath) searchPath = "/bin:/usr/bin";
    int failure = ENOENT;
    for (const char* dir = searchPath;; ++dir) {
        const char* end = dir;
        while (*end != '\0' && *end != ':') ++end;
        // An empty entry stands for the current directory.
        size_t dirLength = static_cast<size_t>(end - dir);
        const char* dirText = dirLength ? dir : ".";
        if (!dirLength) dirLength = 1;
        if (dirLength + 1 + fileLength < sizeof tried->text) {
            memcpy(candidate, dirText, dirLength);
            candidate[dirLength] = '/';
            memcpy(candidate + dirLength + 1, file, fileLength + 1);
            const int error = execFile(candidate, words);
            switch (error) {
                case EACCES:
                    failure = EACCES;  // remembered, as execvp does, but the search goes on
                    break;
                case ENOENT:
                case ENOTDIR:
                case ESTALE:
                case ENODEV:
                case ETIMEDOUT:
                case ELOOP:
                case ENAMETOOLONG:
                    break;
                default:
                    return error;  // found, but not executable: no further search
            }
        }
        if (*end == '\0') return failure;
        dir = end;
    }
}
