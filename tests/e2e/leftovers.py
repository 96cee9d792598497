"""What a run leaves behind: a row that kills or disturbs the launcher
becomes a subreaper, so that whatever the launcher leaves comes to it, and
names what is still stopped, traced or alive; where it cannot be one
(qemu-user refuses PR_SET_CHILD_SUBREAPER), it finds what is left by a path
of its own in the command lines."""
import contextlib
import os
import signal
import time

from harness import expect
from kernel import PR_SET_CHILD_SUBREAPER, libc
from procfs import children_of, process_state, processes_tagged


def end_launcher_and_program(proc, child):
    """Ends a launcher that is still running, and first its program, which
    is not reaped while the launcher lives: one left stopped would hold the
    pipe open."""
    if proc.poll() is None:
        if child:
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGKILL)
        proc.kill()
    proc.communicate()


def left_behind(seconds=20):
    """Reaps what reached this process (a subreaper) and names what is still
    stopped, traced or alive after `seconds`: at once when nothing is, and
    long enough that a program let go on a busy machine can end first."""
    deadline = time.monotonic() + seconds
    while True:
        waiting = {}
        for pid in [pid for task in os.listdir("/proc/self/task") for pid in children_of("self", task)]:
            state = process_state(pid)
            if state in ("Z", None):
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass
            else:
                waiting[pid] = {"T": "stopped", "t": "traced"}.get(state, "alive")
        if not waiting:
            return []
        if time.monotonic() > deadline:
            for pid in waiting:
                os.kill(pid, signal.SIGKILL)
            return [f"{pid} {what}" for pid, what in waiting.items()]
        time.sleep(0.01)


def left_behind_running(tag, seconds=20):
    """left_behind() where this process cannot be a subreaper (qemu-user
    refuses PR_SET_CHILD_SUBREAPER): what is left is found by `tag`, a path
    of the row's own in its command line, wherever it went; the ones still
    stopped, traced or alive after `seconds` are ended and named."""
    deadline = time.monotonic() + seconds
    while True:
        waiting = {}
        for pid in processes_tagged(tag.encode()):
            state = process_state(pid)
            if state not in ("Z", None):
                waiting[pid] = {"T": "stopped", "t": "traced"}.get(state, "alive")
        if not waiting:
            return []
        if time.monotonic() > deadline:
            for pid in waiting:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            return [f"{pid} {what}" for pid, what in waiting.items()]
        time.sleep(0.01)


def become_subreaper(ctx, tag):
    """Makes this process a subreaper for the rest of the row and returns
    what names the leftovers: left_behind, or where qemu-user refuses that,
    left_behind_running by `tag`, a path of the row's own that every command
    line it starts holds (its scratch folder). Either takes `seconds`."""
    if ctx.user_emulated:
        return lambda seconds=20: left_behind_running(tag, seconds)
    expect(libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "cannot become a subreaper")
    return left_behind
