// The PID marker line, written while the child is held (traced at its exec
// stop, or at the futex gate).
//
// One write where it can. On a full standard output, also a non-blocking
// one, the launcher waits with poll until it fits, and finishes a write that
// took only part. A reader that has gone away, a closed descriptor, or a
// file that cannot take the whole marker end the attempt: the child runs all
// the same. The marker goes out whole or not at all: where standard output
// is a regular file, the caller's size limit (RLIMIT_FSIZE) is checked and
// the marker's bytes are reserved (fallocate with FALLOC_FL_KEEP_SIZE)
// before the write, so that a full file system gets no marker rather than a
// cut one. The SIGPIPE or SIGXFSZ that a failed write raises at the launcher
// (blocked from the marker on) is taken back (rt_sigtimedwait): the caller's
// dispositions stay as they were. A request to end that comes while the
// marker waits for room ends the launcher, and the unstarted child with it
// (requests_to_end_posix.cpp).
#include "marker_posix.hpp"

#include "launch_request.hpp"
#include "requests_to_end_posix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

bool markerWouldBeCut(size_t length);
void takeBackSignalOfWrite(int error, KernelSignalMask pendingBefore);

}  // namespace

bool writeMarker(pid_t pid) {
    const PidMarker marker = formatPidMarker(static_cast<uint32_t>(pid));
    if (markerWouldBeCut(marker.length)) return false;
    size_t written = 0;
    while (written < marker.length) {
        endIfAsked();
        KernelSignalMask pendingBefore = 0;
        syscall(SYS_rt_sigpending, &pendingBefore, sizeof pendingBefore);
        const ssize_t count = write(STDOUT_FILENO, marker.text + written, marker.length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&output, 1, -1) < 0 && errno != EINTR) return false;
        } else if (count < 0 && errno != EINTR) {
            takeBackSignalOfWrite(errno, pendingBefore);
            return false;
        }
    }
    return true;
}

namespace {

// True when standard output is a regular file that cannot take the whole
// marker where it would go: past the caller's size limit, or with no room
// for it on the file system. Elsewhere (a pipe, a terminal, a file system
// that cannot reserve) the write decides.
bool markerWouldBeCut(size_t length) {
    const off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (offset < 0) return false;  // no file
    struct stat output;
    if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return false;
    const off_t at = (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) ? output.st_size : offset;
    rlimit size{RLIM_INFINITY, RLIM_INFINITY};  // as no limit, should the answer fill in nothing
    if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(at) + length > size.rlim_cur) {
        return true;
    }
    return fallocate(STDOUT_FILENO, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(length)) != 0 &&
           (errno == ENOSPC || errno == EDQUOT);
}

// A write to a reader that has gone away, or past the size limit, raises
// SIGPIPE or SIGXFSZ at the launcher: it is taken back, unless one was
// pending before the write, which is then the caller's own.
void takeBackSignalOfWrite(int error, KernelSignalMask pendingBefore) {
    const int raised = error == EPIPE ? SIGPIPE : error == EFBIG ? SIGXFSZ : 0;
    if (raised == 0 || (pendingBefore & signalBit(raised))) return;
    const KernelSignalMask which = signalBit(raised);
    const timespec now{0, 0};
    syscall(SYS_rt_sigtimedwait, &which, nullptr, &now, sizeof which);
}

}  // namespace
