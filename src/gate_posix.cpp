// The futex gate: the `gate` word of the record, at which an announced child
// waits (FUTEX_WAIT, looking again every 10 ms) before its exec, and which
// the launcher opens (FUTEX_WAKE): once it has seized the child (traced), or
// once the marker is out (held).
//
// While a child may wait there, the launcher names the gate with
// set_tid_address, so that should the launcher die while the child shares
// its memory, the kernel clears the gate and wakes the child, which then
// leaves: a death notice that needs no descriptor, no /proc and no signal,
// and works in any PID namespace. The C library set the tid address up for
// its own use (PR_GET_TID_ADDRESS tells where); it is pointed back there once
// a held child no longer needs the notice. After a traced child, which has
// exec'd or is gone by then, it may stay on the gate: the kernel clears the
// word only while another process shares the launcher's memory. A forked child gets no such notice: it is tied
// by its parent-death signal and a look at its parent (child_side_posix.cpp).
#include "gate_posix.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The tid address to name again should the C library's own not be known.
int32_t noticeWordWithoutLibrary;

}  // namespace

DeathNotice noticeDeathAt(volatile int32_t* gate) {
    DeathNotice notice{&noticeWordWithoutLibrary};
    prctl(PR_GET_TID_ADDRESS, &notice.previous);
    *gate = kGateClosed;
    syscall(SYS_set_tid_address, gate);
    return notice;
}

void stopNoticingDeath(DeathNotice notice) { syscall(SYS_set_tid_address, notice.previous); }

// The gate opens before the death notice ends. A launcher killed between
// the two leaves the gate open, or cleared by the kernel as it dies; in the
// other order it could leave the gate closed with nothing left to clear it,
// and a child that has not yet tied itself to the launcher by its
// parent-death signal (on a busy machine it may not have run at all) would
// wait there for good, holding the caller's descriptors.
void openGate(ChildRecord& child, DeathNotice notice) {
    child.gate = kGateOpen;
    syscall(SYS_futex, &child.gate, kFutexWake, 1, nullptr, nullptr, 0);
    stopNoticingDeath(notice);
}

// From here on PTRACE_O_EXITKILL ties the child to the launcher.
void openGateTraced(ChildRecord& child) {
    child.gate = kGateOpenTraced;
    syscall(SYS_futex, &child.gate, kFutexWake, 1, nullptr, nullptr, 0);
}
