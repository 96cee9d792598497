// The PID marker line, written while the child is held (traced at its exec
// stop, or at the futex gate).
//
// One write where it can. On a full standard output, also a non-blocking
// one, the launcher waits with poll until it fits, and finishes a write that
// took only part. A reader that has gone away (SIGPIPE is ignored), a closed
// descriptor, or a file at the caller's size limit (RLIMIT_FSIZE, checked
// before the write, since SIGXFSZ is ignored and a cut marker would be worse
// than none) end the attempt: the child runs all the same. A request to end
// that comes while the marker waits for room ends the launcher, and the
// unstarted child with it (requests_to_end_posix.cpp).
#include "marker_posix.hpp"

#include "launch_request.hpp"
#include "requests_to_end_posix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool markerWouldBeCut(size_t length);

}  // namespace

void writeMarker(pid_t pid) {
    const PidMarker marker = formatPidMarker(static_cast<uint32_t>(pid));
    if (markerWouldBeCut(marker.length)) return;
    size_t written = 0;
    while (written < marker.length) {
        endIfAsked();
        const ssize_t count = write(STDOUT_FILENO, marker.text + written, marker.length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&output, 1, -1) < 0 && errno != EINTR) return;
        } else if (count < 0 && errno != EINTR) {
            return;
        }
    }
}

namespace {

// True when the marker would not fit in the file that standard output is,
// below the caller's file size limit: it would be cut short there.
bool markerWouldBeCut(size_t length) {
    rlimit size;
    if (getrlimit(RLIMIT_FSIZE, &size) != 0 || size.rlim_cur == RLIM_INFINITY) return false;
    struct stat output;
    if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return false;
    const off_t at = (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) ? output.st_size : lseek(STDOUT_FILENO, 0, SEEK_CUR);
    return at >= 0 && static_cast<unsigned long long>(at) + length > size.rlim_cur;
}

}  // namespace
