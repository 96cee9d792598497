"""Building a row's host. A row that runs the launcher on a host of its own
(as another user, under a limit, in a namespace, without /proc) first builds
that host once with nothing in the launcher's place. Where this machine
refuses a step of it (EPERM, EACCES or EINVAL: a container without the
privilege, a user namespace, a chroot whose root is no mount point), the row
cannot run here and says why; it is never guessed from who this process is.
The launcher is not started until the host stands, so no refusal here is the
launcher's.
"""
import ctypes
import errno
import grp
import os
import pwd
import stat
import struct
import subprocess
import tempfile

from harness import MARKER, Failure, Skipped, expect
from kernel import PTRACE_TRACEME, libc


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


def dynamically_linked(path):
    """True when the ELF file asks for a program interpreter (PT_INTERP): it
    needs shared libraries, and so descriptors and /proc (the sanitizer
    builds), to load."""
    with open(path, "rb") as f:
        header = f.read(64)
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        for index in range(phnum):
            f.seek(phoff + index * phentsize)
            if struct.unpack("<I", f.read(4))[0] == 3:
                return True
    return False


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
