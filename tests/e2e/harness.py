"""The harness of the end-to-end table: what a case is (Case), what it runs
against (Context), how it fails (Failure) or cannot run here (Skipped), and
the helpers that more than one file of cases uses: reading the marker,
pipes, and where a process stands in /proc.

The cases themselves are in cases_*.py, each file opening with its table;
e2e.py gathers them and runs one.
"""
import contextlib
import ctypes
import errno
import grp
import os
import pwd
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional


BOTH = ("windows", "native")
NATIVE = ("native",)
WINDOWS = ("windows",)
MARKER = re.compile(rb"### PID=(0|[1-9][0-9]{0,9}) ###\n")


# LeakSanitizer (in the asan build) needs ptrace at exit, which a tracer or a
# filter that forbids ptrace denies it, and stops the process, which a flood
# of SIGCONT keeps undoing; the other sanitizers work.
NO_LEAK_CHECK = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


class Failure(Exception):
    pass


class Skipped(Exception):
    """The case cannot run on this machine; CTest shows it as skipped."""


SKIP_STATUS = 77


def expect(condition, message):
    if not condition:
        raise Failure(message)


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    seconds: float


class Context:
    """What a case needs to know about the build it runs against."""

    def __init__(self, platform, build, name, emulated=False, user_emulated=False):
        self.platform = platform
        self.emulated = emulated  # the machine is emulated in software, and far slower
        # The programs run under qemu-user (no ptrace, no system call filter,
        # no clone(CLONE_VM) without thread flags): the launcher holds its
        # child at its gate in announce mode, and a failed exec is known only
        # after the marker.
        self.user_emulated = user_emulated
        self.build = os.path.abspath(build)
        self.name = name
        self.tmp = os.path.join(self.build, "e2e-tmp", name)
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        if platform == "windows":
            self.launcher = [shutil.which("wine") or "wine", os.path.join(self.build, "launcher.exe")]
            # The launcher's folder is searched first, so the bare name finds it.
            self.child = "testchild"
        else:
            self.launcher = [os.path.join(self.build, "launcher")]
            self.child = os.path.join(self.build, "testchild")

    def path(self, unix_path):
        """A file name as the child spells it (Wine shows / as drive Z:)."""
        if self.platform == "windows":
            return "Z:" + unix_path.replace("/", "\\")
        return unix_path

    def expand(self, text):
        return text.replace("{child}", self.child).replace("{tmp}", self.path(self.tmp))

    def command(self, arguments):
        return self.launcher + [self.expand(a) for a in arguments]

    def run(self, arguments, stdin=b"", env=None, cwd=None, timeout=60, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, **popen):
        environment = dict(os.environ)
        environment.update(env or {})
        started = time.monotonic()
        proc = subprocess.run(self.command(arguments), input=stdin, stdout=stdout,
                              stderr=stderr, env=environment, cwd=cwd,
                              timeout=timeout, **popen)
        return Result(proc.returncode, proc.stdout or b"", proc.stderr or b"",
                      time.monotonic() - started)


def split_marker(output):
    """The announced child's pid and what follows the marker line."""
    found = MARKER.match(output)
    expect(found, f"output does not begin with a PID marker line: {output[:80]!r}")
    return int(found.group(1)), output[found.end():]


def expect_announced_child(output, rest):
    """Marker first, then the child's own pid line, then exactly `rest`."""
    pid, after = split_marker(output)
    expect(after == b"pid=%d\n" % pid + rest,
           f"after the marker for {pid} expected pid line and {rest!r}, got {after!r}")


def check_marker_alone(result, ctx):
    pid, rest = split_marker(result.stdout)
    expect(rest == b"", f"nothing should follow the marker, got {rest!r}")


def launcher_holds_children(ctx):
    """Whether announce mode holds its child at its gate on this machine
    instead of tracing it to its exec: under qemu-user, and where a process
    may not trace its child (a system call filter, a security module)."""
    if ctx.user_emulated:
        return True
    try:
        build_host("a process tracing its child", tracing_a_child)
    except Skipped:
        return True
    return False


def expect_failed_start(ctx, announced, status, stdout, what=""):
    """A program that cannot be started: status 0 and nothing written. Where
    an announced child is held at its gate instead of traced (under qemu-user
    or where tracing is refused), its failed exec is known only after the
    marker: the marker alone, still status 0."""
    if announced and ctx.platform == "native" and launcher_holds_children(ctx):
        expect(status == 0 and MARKER.fullmatch(stdout),
               f"{what}held child that cannot exec: status {status}, expected 0 and the marker alone, "
               f"stdout {stdout[:300]!r}")
    else:
        expect((status, stdout) == (0, b""), f"{what}status {status}, stdout {stdout[:300]!r}, expected 0 and nothing")


# Why rows cannot mean anything under qemu-user (Case.not_user_emulated).
USES_PTRACE = "it traces with ptrace, which qemu-user does not have"
USES_STRACE = "it runs the launcher under strace, and qemu-user has no ptrace"
USES_FILTER = "it installs a seccomp filter, which qemu-user refuses (prctl PR_SET_SECCOMP)"
USES_PID_NAMESPACE = ("qemu-user cannot start a program after `unshare --pid` (no --fork): the thread it makes "
                      "for itself is refused with EINVAL where new children go to another PID namespace")


@dataclass
class Case:
    name: str
    arguments: list
    platforms: tuple = BOTH
    stdin: bytes = b""
    env: dict = field(default_factory=dict)
    status: Optional[int] = 1
    stdout: Optional[bytes] = None       # exact, when given
    stderr: Optional[bytes] = b""        # exact, when given
    check: Optional[Callable] = None     # check(result, ctx) for the rest
    run: Optional[Callable] = None       # run(ctx) for cases that drive the launcher themselves
    # Why the case cannot be run on an emulated machine (--emulated): it
    # needs a reaction time that software emulation cannot give.
    not_emulated: str = ""
    # Why the case cannot mean anything under qemu-user (--user-emulated):
    # it needs what qemu-user does not give a program (ptrace, a system call
    # filter, a program started after `unshare --pid`, ...). A case that
    # only asserts what the traced start gives accepts the held way's
    # contract there instead (Context.user_emulated).
    not_user_emulated: str = ""
    # How long CTest lets the row run, in seconds, before it counts as hung.
    timeout: int = 120
    # The row must run with no other row beside it (CTest's RUN_SERIAL).
    serial: bool = False
    # The row's subject is a moment: it stops, kills or signals the launcher
    # or its child from outside while they run, or races them against a
    # flood, a tracer or a reader. The soak runs such rows far more often
    # (scripts/soak --racy-rounds); CTest gives them the label "racy".
    racy: bool = False

    def ctest_properties(self):
        """The row's properties as CTest's set_tests_properties takes them."""
        properties = ["TIMEOUT", str(self.timeout)]
        if self.serial:
            properties += ["RUN_SERIAL", "TRUE"]
        if self.racy:
            properties += ["LABELS", "racy"]
        return properties

    def execute(self, ctx):
        if self.run:
            self.run(ctx)
            return
        result = ctx.run(self.arguments, stdin=self.stdin, env=self.env)
        if self.status is not None:
            expect(result.status == self.status,
                   f"status {result.status}, expected {self.status}; stderr {result.stderr[:300]!r}")
        if self.stdout is not None:
            expect(result.stdout == self.stdout,
                   f"stdout {result.stdout[:300]!r}, expected {self.stdout!r}")
        if self.stderr is not None:
            expect(result.stderr == self.stderr,
                   f"stderr {result.stderr[:300]!r}, expected {self.stderr!r}")
        if self.check:
            self.check(result, ctx)


# The launcher's two modes: how a row's name ends, and what goes before the
# command text.
MODES = (("plain", ""), ("announced", ":"))


def in_both_modes(name, platforms, run, **fields):
    """One case as two rows, `name`_plain and `name`_announced, so that CTest
    names the mode that failed: run(ctx, prefix), where prefix ("" or ":")
    goes before the command text."""
    return [Case(f"{name}_{mode}", [], platforms, run=lambda ctx, prefix=prefix: run(ctx, prefix), **fields)
            for mode, prefix in MODES]


def mode_name(prefix):
    return "announced" if prefix else "plain"


def program_output(output, prefix):
    """What the program wrote: the output, after the marker in announce mode."""
    return split_marker(output)[1] if prefix else output


# ---------------------------------------------------------------- pipes and files

def make_file(ctx, name, content, mode):
    path = os.path.join(ctx.tmp, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def launch_with(ctx, arguments, prepare, **popen):
    """Runs the launcher with `prepare` applied to it just before its exec."""
    return subprocess.run(ctx.command(arguments), preexec_fn=prepare, timeout=60, **popen)


def fill_pipe(write_end):
    """Fills a pipe to capacity; returns how many bytes it holds."""
    os.set_blocking(write_end, False)
    filled = 0
    for chunk in (4096, 1):
        try:
            while True:
                filled += os.write(write_end, b"x" * chunk)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return filled


def read_to_end(read_end, seconds):
    """Everything up to the pipe's end, or None when the end does not come in time."""
    data = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            block = os.read(read_end, 65536)
            if not block:
                return bytes(data)
            data += block
    return None


def read_line(stream, timeout=20):
    """A line from a pipe, within `timeout`. Read a byte at a time from the
    descriptor, never through the stream's buffer: a buffered readline could
    take the next line along, and a later wait on the pipe would then wait
    for what has already come (two lines that arrive together on a busy
    machine)."""
    return read_line_from(stream.fileno(), timeout)


def read_line_from(read_end, timeout=20):
    line = bytearray()
    while not line.endswith(b"\n"):
        expect(select.select([read_end], [], [], timeout)[0], f"nothing arrived within {timeout}s")
        byte = os.read(read_end, 1)
        expect(byte, f"the output ended after {bytes(line)!r}")
        line += byte
    return bytes(line)


# ---------------------------------------------------------------- building a row's host
# A row that runs the launcher on a host of its own (as another user, under a
# limit, in a namespace, without /proc) first builds that host once with
# nothing in the launcher's place. Where this machine refuses a step of it
# (EPERM, EACCES or EINVAL: a container without the privilege, a user
# namespace, a chroot whose root is no mount point), the row cannot run here
# and says why; it is never guessed from who this process is. The launcher
# is not started until the host stands, so no refusal here is the launcher's.

REFUSALS = {errno.EPERM: "EPERM", errno.EACCES: "EACCES", errno.EINVAL: "EINVAL"}

# What some of the refusals mean, as the commands that build hosts word them.
REFUSAL_CAUSES = {
    "cannot change root filesystem propagation: Invalid argument":
        "the root is not a mount point (a chroot?)",
    "unshare failed: Operation not permitted":
        "no new namespace here (no CAP_SYS_ADMIN, or a system call filter refuses unshare)",
    "umount: /proc: not mounted": "/proc is locked: it comes from a namespace of more privilege",
    "PTRACE_TRACEME: Operation not permitted": "ptrace is refused here (a system call filter?)",
}


def build_host(what, step):
    """Runs `step`, one step of building a row's host, in a child of this
    process, before any launcher starts. A refusal of it (an OSError with
    EPERM, EACCES or EINVAL) makes the row not run: Skipped, naming the step
    and the refusal. Any other failure is the row's own."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 0
        try:
            step()
        except OSError as error:
            os.write(write_end, f"{error.errno or 0}\t{error.strerror or error}".encode())
            status = 1
        except Exception as error:
            os.write(write_end, f"0\t{error!r}".encode())
            status = 1
        os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as report_file:
        report = report_file.read().decode(errors="replace")
    _, status = os.waitpid(pid, 0)
    if not report and status == 0:
        return
    number, _, message = report.partition("\t")
    number = int(number or 0)
    if number in REFUSALS:
        cause = next((f": {cause}" for words, cause in REFUSAL_CAUSES.items() if words in message), "")
        raise Skipped(f"not run: this machine cannot build the host: {what} refused "
                      f"({REFUSALS[number]}: {message}){cause}")
    raise Failure(f"building the host ({what}) failed: {message or f'wait status {status:#x}'}")


def folder_for_all_users(prefix, privileges=False):
    """A new folder from which any user can run programs (and, with
    `privileges`, gain a program's set-user-ID and file capabilities): in the
    temporary folder, or where that is closed to other users or mounted
    noexec (a per-user temporary folder, a hardened /tmp) or nosuid (a /tmp
    in memory), in the first of /tmp, /var/tmp and /dev/shm that is not. The
    caller sets its mode."""
    refused = os.ST_NOEXEC | (os.ST_NOSUID if privileges else 0)
    for parent in dict.fromkeys((tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm")):
        try:
            closed = any(not os.stat(path).st_mode & stat.S_IXOTH for path in ancestors(os.path.realpath(parent)))
            if not closed and not os.statvfs(parent).f_flag & refused:
                return tempfile.mkdtemp(prefix=prefix, dir=parent)
        except OSError:
            continue
    raise Skipped("not run: no temporary folder here lets other users run programs"
                  + (" with their privileges" if privileges else "")
                  + " (each is closed to them, or mounted noexec" + (" or nosuid)" if privileges else ")"))


def ancestors(path):
    """The folder and every folder above it, up to /."""
    while True:
        yield path
        if path == "/":
            return
        path = os.path.dirname(path)


def host_command(command):
    """A step of building a host that is a command: runs it, and raises its
    failure as an OSError with the refusal its message names (0 for none)."""
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode == 0:
        return
    lines = proc.stderr.decode(errors="replace").strip().splitlines()
    message = lines[0] if lines else f"status {proc.returncode}"
    named = next((number for number in REFUSALS if os.strerror(number) in message), 0)
    # util-linux's umount words two refusals of its own way: EINVAL (for a
    # mount point, as /proc is here) and EPERM.
    if not named and "not mounted" in message and os.path.ismount("/proc"):
        named = errno.EINVAL
    if not named and "must be superuser" in message:
        named = errno.EPERM
    raise OSError(named, message)


def tracing_a_child():
    """A child asking to be traced by its parent, as a step of building a
    host (it ends at once, and its parent reaps it)."""
    if libc().ptrace(PTRACE_TRACEME, 0, None, None) != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"PTRACE_TRACEME: {os.strerror(number)}")


def traced_by_strace(strace):
    """strace on a command, as a step of building a host."""
    return lambda: host_command([strace, "-qq", "-o", os.devnull, "true"])


def become_user(uid, gid):
    """The steps with which subprocess starts a command as another user,
    with no extra groups: as a step of building a host."""
    def step():
        for name, call in (("setgroups", lambda: os.setgroups([])),
                           ("setresgid", lambda: os.setresgid(gid, gid, gid)),
                           ("setresuid", lambda: os.setresuid(uid, uid, uid))):
            try:
                call()
            except OSError as error:
                raise OSError(error.errno, f"{name}: {error.strerror}") from error
    return step


def drop_to_nobody():
    """subprocess options that run a command as nobody, with no extra groups,
    once this machine has let a process become nobody."""
    nobody = pwd.getpwnam("nobody")
    build_host("a process becoming nobody", become_user(nobody.pw_uid, nobody.pw_gid))
    return dict(user="nobody", group=grp.getgrgid(nobody.pw_gid).gr_name, extra_groups=[])


# ---------------------------------------------------------------- the machine

def dynamically_linked(path):
    """True when the ELF file asks for a program interpreter (PT_INTERP): it
    needs shared libraries, and so descriptors and /proc (the sanitizer
    builds), to load."""
    import struct
    with open(path, "rb") as f:
        header = f.read(64)
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        for index in range(phnum):
            f.seek(phoff + index * phentsize)
            if struct.unpack("<I", f.read(4))[0] == 3:
                return True
    return False


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PTRACE_SEIZE = 0x4206


def libc():
    library = ctypes.CDLL(None, use_errno=True)
    library.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    return library


# ---------------------------------------------------------------- processes, as /proc shows them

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


def process_state(pid):
    """The state letter from /proc/<pid>/stat (T stopped, t traced, Z ended), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


# The numbers of the calls a row looks for, on the machine's own kernel.
WRITE_CALL, FUTEX_CALL = {"x86_64": (1, 202), "aarch64": (64, 98)}.get(os.uname().machine, (None, None))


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


def proc_file(pid, name):
    """/proc/<pid>/<name> as bytes, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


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


# A flood of signals to a launcher's group, by flood_group, lasts this long
# at most.
FLOOD_SECONDS = 0.5


@dataclass
class Flood:
    output: bytes  # what the launcher wrote while the flood went on
    ended: bool  # whether its output came to its end meanwhile
    before_output: int  # rounds of signals sent while no output had come


def flood_group(proc, signals, seconds=FLOOD_SECONDS):
    """Sends `signals` to the process group of the launcher `proc`, which leads
    it, round after round from just after its start until its output ends,
    for `seconds` at most, and reads the output meanwhile (by the descriptor,
    so that a later read of the stream misses nothing). The flood has an end
    of its own: a traced child stops at each SIGCONT until its tracer lets it
    go on, so a flood that outpaces the launcher holds the start for as long
    as it lasts, and a flood that lasted until the output ended would depend
    on how the two are scheduled. A caller waits for the rest of the output
    once the flood is over. The sender itself looks, before each round,
    whether the output has begun: the reader would notice it only after
    thousands more rounds."""
    read_end = proc.stdout.fileno()
    before_output = 0
    stop = threading.Event()

    def send():
        nonlocal before_output
        begun = False
        while not stop.is_set():
            begun = begun or bool(select.select([read_end], [], [], 0)[0])
            for sig in signals:
                try:
                    os.killpg(proc.pid, sig)
                except ProcessLookupError:
                    return
            before_output += not begun

    sender = threading.Thread(target=send)
    sender.start()
    output = bytearray()
    ended = False
    deadline = time.monotonic() + seconds
    try:
        while not ended and time.monotonic() < deadline:
            if select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
                block = os.read(read_end, 65536)
                ended = not block
                output += block
    finally:
        stop.set()
        sender.join()
    return Flood(bytes(output), ended, before_output)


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


# ---------------------------------------------------------------- holding the launcher at a system call
# A row that needs the launcher at a given step of its start-up holds it
# there with a tracer of its own (this process, through ptrace), instead of
# hoping to catch it with a sleep: the launcher is started traced, let run
# from one system call to the next, and held at the entry of the chosen one
# for as long as the row needs. Its own child is not traced by this; the
# launcher still traces or seizes it itself.

PTRACE_TRACEME, PTRACE_SYSCALL, PTRACE_DETACH, PTRACE_SETOPTIONS = 0, 24, 17, 0x4200
PTRACE_GET_SYSCALL_INFO = 0x420e
PTRACE_O_TRACESYSGOOD, PTRACE_O_EXITKILL = 0x1, 0x100000


def syscall_names():
    """System call numbers to names, from the kernel's headers where they
    are installed (else a row names a call by its number)."""
    names = {}
    for header in ("/usr/include/x86_64-linux-gnu/asm/unistd_64.h", "/usr/include/asm/unistd_64.h",
                   "/usr/include/asm-generic/unistd.h"):
        with contextlib.suppress(OSError):
            with open(header) as f:
                for found in re.finditer(r"#define __NR_(\w+)\s+(\d+)\n", f.read()):
                    names.setdefault(int(found.group(2)), found.group(1))
            if names:
                break
    return names


class HeldLauncher:
    """A launcher started under this process's tracer and held at its first
    instruction. step_to(n) lets it run to the entry of its n-th system call
    (counted from 0 after its exec) and holds it there; release() lets it
    go on untraced. Meanwhile `proc` must not be waited for."""

    def __init__(self, command, **popen):
        self.library = libc()

        def trace_me():
            if self.library.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                os._exit(126)

        build_host("this test tracing the launcher", tracing_a_child)

        self.proc = subprocess.Popen(command, preexec_fn=trace_me, **popen)
        self.calls = []        # the number of each system call entered so far
        self.ended = None      # the wait status, once the launcher has ended
        self.released = False
        status = self._wait()
        expect(os.WIFSTOPPED(status), f"the traced launcher did not stop at its exec: status {status:#x}")
        self.library.ptrace(PTRACE_SETOPTIONS, self.proc.pid, None,
                            ctypes.c_void_p(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))
        self.resume_signal = 0

    def _wait(self):
        _, status = os.waitpid(self.proc.pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            self.ended = status
            self.proc.returncode = os.waitstatus_to_exitcode(status)
        return status

    def _entering(self):
        info = ctypes.create_string_buffer(88)
        size = self.library.ptrace(PTRACE_GET_SYSCALL_INFO, self.proc.pid, ctypes.c_void_p(88), info)
        if size <= 0 or info.raw[0] != 1:  # 1: PTRACE_SYSCALL_INFO_ENTRY
            return None
        return int.from_bytes(info.raw[24:32], "little")

    def step_to(self, index):
        """Runs the launcher to the entry of system call `index` and holds it
        there: True, or False when it ended first."""
        while self.ended is None and len(self.calls) <= index:
            self.library.ptrace(PTRACE_SYSCALL, self.proc.pid, None, ctypes.c_void_p(self.resume_signal))
            self.resume_signal = 0
            status = self._wait()
            if self.ended is not None:
                break
            sig = os.WSTOPSIG(status)
            if sig == signal.SIGTRAP | 0x80:
                number = self._entering()
                if number is not None:
                    self.calls.append(number)
            elif status >> 16 == 0:
                self.resume_signal = sig  # a signal for the launcher: delivered as it goes on
        return self.ended is None

    def run_to_end(self):
        """Lets the launcher run to its end, traced, recording every call."""
        self.step_to(1 << 30)
        return self.calls

    def release(self):
        """Lets the held launcher go on, untraced."""
        if self.ended is None and not self.released:
            self.library.ptrace(PTRACE_DETACH, self.proc.pid, None, ctypes.c_void_p(self.resume_signal))
        self.released = True

    def kill(self):
        """Ends a launcher that is still held (EXITKILL would, at this
        process's end) and reaps it."""
        if self.ended is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.proc.pid, signal.SIGKILL)
            if not self.released:
                while self.ended is None:
                    self._wait()
