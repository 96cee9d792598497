"""Where a process stands, as /proc shows it: its children, its state and
tracer, the system call it sits in, its signals, what holds a pipe, and a
description of all that for a failure to print. Nothing here waits but
stopped_state and launcher_child, each with a bound."""
import contextlib
import os
import re
import time

from kernel import FUTEX_CALL, WRITE_CALL


def proc_file(pid, name):
    """/proc/<pid>/<name> as bytes, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def children_of(pid, task=None):
    """The children of a process's task (by default its only one), as /proc lists them."""
    try:
        with open(f"/proc/{pid}/task/{task or pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        if not os.path.isdir(f"/proc/{pid}/task/{task or pid}"):
            return []  # gone
    # A kernel built without that file: by the parent every process names,
    # which is the whole process, whatever task of it made the child.
    parent = os.getpid() if pid == "self" else int(pid)
    children = []
    for entry in os.listdir("/proc"):
        line = proc_file(entry, "stat") if entry.isdigit() else None
        if line and int(line.rsplit(b")", 1)[1].split()[1]) == parent:
            children.append(int(entry))
    return children


def tracer_of(pid):
    """The TracerPid of /proc/<pid>/status (0 when untraced), or None once the process is gone."""
    found = re.search(rb"\nTracerPid:\t(\d+)", proc_file(pid, "status") or b"")
    return int(found.group(1)) if found else None


def process_state(pid):
    """The state letter from /proc/<pid>/stat (T stopped, t traced, Z ended), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def stopped_state(pid, seconds=20):
    """The state of a process sent a stop signal, once it has stopped with
    no tracer holding it (T), or after `seconds`. A stop takes effect only
    when the process next runs, which on a busy machine can take a while; one
    stopped while the launcher still traces it (t) is woken when the launcher
    lets go, and stops again only when it next runs (t, R, then T). After
    that, a little room for a wrong continue to show."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        state = process_state(pid)
        if state in ("Z", None) or (state == "T" and tracer_of(pid) == 0):
            break
        time.sleep(0.001)
    time.sleep(0.2)
    return process_state(pid)


def call_with_arguments(pid):
    """The system call a process is blocked in and its first three
    arguments, as /proc/<pid>/syscall shows them, or None while it runs, once
    it is gone, or where this process may not look (a process that is not
    dumpable, without CAP_SYS_PTRACE)."""
    try:
        fields = (proc_file(pid, "syscall") or b"").split()
    except PermissionError:
        return None
    if len(fields) < 4 or not fields[0].lstrip(b"-").isdigit() or int(fields[0]) < 0:
        return None
    return (int(fields[0]),) + tuple(int(field, 16) for field in fields[1:4])


def in_call(pid):
    """(number, first argument) of the system call a process is blocked in, or None."""
    call = call_with_arguments(pid)
    return call[:2] if call else None


def blocked_in_write(pid):
    """Whether the process sits in a write to its standard output that
    blocks (a full pipe): by the kernel function it waits in, or by the
    system call, where wchan names no function."""
    if b"pipe_write" in (proc_file(pid, "wchan") or b""):  # anon_pipe_write on later kernels
        return True
    return in_call(pid) == (WRITE_CALL, 1)


def waits_on_futex(pid):
    """Whether the process waits on a futex, by wchan or by the system call."""
    return b"futex" in (proc_file(pid, "wchan") or b"") or (in_call(pid) or (None,))[0] == FUTEX_CALL


def signal_state(pid):
    """A process's state and the signal lines of /proc/<pid>/status."""
    status = proc_file(pid, "status") or b""
    lines = [line.decode() for line in status.splitlines()
             if line.split(b":")[0] in (b"State", b"TracerPid", b"SigPnd", b"ShdPnd", b"SigBlk")]
    return f"{pid}: " + ", ".join(" ".join(line.split()) for line in lines) if lines else f"{pid}: gone"


def holders_of(pipe):
    """The other processes that hold the pipe `pipe` (as /proc/<pid>/fd links
    name it) open."""
    holders = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        with contextlib.suppress(OSError):
            if any(os.readlink(f"/proc/{entry}/fd/{fd}") == pipe for fd in os.listdir(f"/proc/{entry}/fd")):
                holders.append(int(entry))
    return holders


def described(pid):
    """A process's state, signals, the call it sits in (for a write, with the
    file it writes to), the kernel function it waits in, and its name."""
    call = call_with_arguments(pid)
    target = ""
    if call and call[0] == WRITE_CALL:
        with contextlib.suppress(OSError):
            target = " " + os.readlink(f"/proc/{pid}/fd/{call[1]}")
    wchan = (proc_file(pid, "wchan") or b"").decode(errors="replace")
    name = (proc_file(pid, "comm") or b"").decode(errors="replace").strip()
    return (f"{signal_state(pid)}, in call {call[0] if call else '-'}{target}, waits in {wchan or '-'} "
            f"({name})")


def where_output_stands(proc, pipe):
    """Where a launcher whose output does not end stood: it and its
    children, and every other process that holds its output pipe open."""
    family = [proc.pid] + children_of(proc.pid)
    others = [pid for pid in holders_of(pipe) if pid not in family]
    return ("launcher " + "; child ".join(described(pid) for pid in family) +
            "; holding its output: " + ("; ".join(described(pid) for pid in others) if others else "no other"))


def pipe_link(stream):
    """The pipe that `stream` reads, as /proc/<pid>/fd links name it."""
    return f"pipe:[{os.fstat(stream.fileno()).st_ino}]"


def launcher_child(proc):
    """The launcher's child as soon as it exists, or None when the launcher
    ended first."""
    while proc.poll() is None:
        found = [pid for pid in children_of(proc.pid) if proc_file(pid, "comm") is not None]
        if found:
            return found[0]
        time.sleep(0.0001)  # not a busy loop: the launcher needs the processor more
    return None


def program_file(pid):
    """What /proc/<pid>/exe names: the program file a process runs (stat).
    Under qemu-user, registered with binfmt_misc, that is the emulator; the
    program is then the file the kernel handed to it, the second word of
    /proc/<pid>/cmdline (relative to the process's folder)."""
    if os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("qemu-"):
        words = (proc_file(pid, "cmdline") or b"").split(b"\0")
        if len(words) < 2:
            raise ProcessLookupError(pid)
        return os.stat(os.path.join(f"/proc/{pid}/cwd".encode(), words[1]))
    return os.stat(f"/proc/{pid}/exe")


def unstarted_children(launcher, program):
    """The launcher's children that are the program or still the launcher
    before its exec: by parent and executable, never by order."""
    found = []
    try:
        launcher_exe = program_file(launcher)
    except OSError:
        return found  # the launcher has ended
    for pid in children_of(launcher):
        try:
            exe = program_file(pid)
        except OSError:
            continue
        if any((exe.st_dev, exe.st_ino) == (other.st_dev, other.st_ino)
               for other in (launcher_exe, os.stat(program))):
            found.append(pid)
    return found


def root_folder(pid):
    """The device and inode of the root folder the process sees, or None
    once it is gone or not this user's to look into."""
    try:
        root = os.stat(f"/proc/{pid}/root")
    except OSError:
        return None
    return root.st_dev, root.st_ino


def processes_tagged(tag, also=b""):
    """The processes under this root, this one aside, whose command line
    holds `tag` (and `also`): a path of the row's own. A process under
    another root (a second CI run's fresh root beside this one, on the same
    kernel) can run with the very same paths in its command line."""
    ours = root_folder("self")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        line = proc_file(entry, "cmdline")
        if line and tag in line and also in line and root_folder(entry) == ours:
            found.append(int(entry))
    return found
