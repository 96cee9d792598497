"""End-to-end cases of the Linux builds only: what the launcher does for
itself that Windows does for it (finding and checking the program), the
state a child inherits (descriptors, signals, limits, privileges), the
start-up under tracers, filters and PID namespaces, and the rows that stop,
signal or kill the launcher or its child while it starts. The hostile hosts'
matrix is in cases_hostile.py.

To add a case: a row in cases() below and a run_ function further down.
"""

import contextlib
import ctypes
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

from harness import (MARKER, NATIVE, NO_LEAK_CHECK, USES_FILTER, USES_PID_NAMESPACE, USES_PTRACE, USES_STRACE, Case,
                     check_marker_alone, expect, expect_announced_child, Failure, in_both_modes, program_output,
                     Result, Skipped, split_marker)
from kernel import PR_SET_PDEATHSIG, PTRACE_SEIZE, libc, syscall_names
from host import (build_host, drop_to_nobody, dynamically_linked, expect_failed_start, folder_for_all_users,
                  host_command, traced_by_strace)
from procfs import (blocked_in_write, call_with_arguments, launcher_child, pipe_link, proc_file, process_state, signal_state,
                    stopped_state, tracer_of, unstarted_children, where_output_stands)
from leftovers import become_subreaper, end_launcher_and_program
from pipes import (fill_pipe, flood_group, launch_with, make_file, read_line, read_line_from, read_to_end,
                   run_full_pipe_holds_child)
from tracer import HeldLauncher, record_start_up
from direct_start import expect_same_state, start_default


def cases():
    return [
        Case("invalid_utf8_passes_unchanged", ["{child} args " + INVALID_UTF8], NATIVE,
             stdout=b"arg=[args]\narg=[caf\xe9]\narg=[\xff\xfe\x80]\narg=[\xc3]\n"),
        # POSIX: the launcher does for itself what Windows does for it.
        *in_both_modes("not_executable", NATIVE,
                       lambda ctx, prefix: run_not_created(ctx, prefix, "plain", b"touch {ran}\n", 0o644)),
        *in_both_modes("directory_is_not_a_program", NATIVE,
                       lambda ctx, prefix: run_not_created(ctx, prefix, "folder", None, 0)),
        *in_both_modes("empty_executable", NATIVE, lambda ctx, prefix: run_not_created(ctx, prefix, "empty", b"", 0o755)),
        *in_both_modes("script_without_interpreter_line", NATIVE,
                       lambda ctx, prefix: run_not_created(ctx, prefix, "script", b"touch {ran}\n", 0o755)),
        Case("script_with_interpreter_line", [], NATIVE, run=run_script_with_interpreter_line),
        Case("program_searched_on_path", [], NATIVE, run=run_path_search),
        *in_both_modes("descriptors_inherited", NATIVE, run_descriptors_inherited),
        Case("standard_output_closed", [], NATIVE, run=run_standard_output_closed),
        *in_both_modes("all_standard_descriptors_closed", NATIVE, run_all_standard_closed),
        Case("output_without_reader", [], NATIVE, run=run_no_reader),
        *in_both_modes("signal_state_inherited", NATIVE, run_signal_state_inherited),
        Case("stop_and_continue", [], NATIVE, run=run_stop_and_continue, racy=True),
        Case("interrupt_ends_both", [], NATIVE, run=run_interrupt_ends_both, racy=True),
        Case("under_strace", [], NATIVE, run=run_under_strace, not_user_emulated=USES_STRACE, racy=True),
        Case("long_command_text", [], NATIVE, run=run_long_command_text),
        Case("full_nonblocking_pipe_holds_child", [], NATIVE,
             run=lambda ctx: run_full_pipe_holds_child(ctx, nonblocking=True), racy=True),
        *in_both_modes("state_matches_direct_start", NATIVE, run_state_matches_direct_start),
        *in_both_modes("privileged_programs_keep_privileges", NATIVE, run_privileged_programs,
                       not_user_emulated="binfmt_misc starts a program under qemu-user with the emulator's credentials "
                               "(no C flag, as Debian registers qemu-user): set-user-ID, set-group-ID "
                                         "and file capabilities, which the row's references must show, are not "
                                         "granted"),
        Case("ptrace_forbidden", [], NATIVE, run=run_ptrace_forbidden, not_user_emulated=USES_FILTER),
        Case("signal_flood_during_start", [], NATIVE,
             run=lambda ctx: run_signals_during_start(ctx, (signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG)), racy=True),
        Case("continue_flood_during_start", [], NATIVE,
             run=lambda ctx: run_signals_during_start(ctx, (signal.SIGCONT,)), racy=True),
        Case("one_continue_during_start", [], NATIVE,
             run=lambda ctx: run_signals_during_start(ctx, (signal.SIGCONT,), flood=False), racy=True),
        Case("child_stopped_before_exec", [], NATIVE, run=run_child_stopped_before_exec,
             not_user_emulated=USES_PTRACE, racy=True),
        Case("debugger_attaches_after_marker", [], NATIVE, run=run_debugger_attaches_after_marker,
             not_user_emulated=USES_PTRACE + ", and it needs a real-time reader's reaction time", racy=True),
        Case("output_file_at_size_limit", [], NATIVE, run=run_output_file_at_size_limit),
        Case("new_pid_namespace", [], NATIVE, run=run_new_pid_namespace, not_user_emulated=USES_PID_NAMESPACE),
        *in_both_modes("one_free_descriptor", NATIVE, run_one_free_descriptor),
        *in_both_modes("huge_command_small_stack", NATIVE, run_huge_command_small_stack,
                       not_user_emulated="qemu-user ignores a program's setrlimit of RLIMIT_STACK, so the small "
                                         "stack limit that makes the kernel refuse the words cannot be set"),
        Case("new_pid_namespace_no_free_descriptor", [], NATIVE, run=run_new_pid_namespace_no_free_descriptor,
             not_user_emulated=USES_PID_NAMESPACE),
        Case("launcher_ended_at_marker", [], NATIVE, run=run_launcher_ended_at_marker, racy=True),
        Case("killed_while_marker_waits_on_shared_pipe", [], NATIVE, run=run_killed_while_marker_waits_on_shared_pipe,
             racy=True),
        Case("held_launcher_waits_idle_for_stopped_child", [], NATIVE, run=run_held_launcher_waits_idle, racy=True),
        Case("shell_metacharacters_are_plain", ["{child} args " + METACHARACTER_TEXT], NATIVE,
             check=check_metacharacters),
    ]


# Bytes that are no UTF-8 at all: the launcher never decodes the text.
INVALID_UTF8 = "caf\udce9 \udcff\udcfe\udc80 \udcc3"


METACHARACTER_TEXT = "$HOME ; touch {tmp}/ran | cat > {tmp}/out && `id` $(id) * ~ 'q' <in"


def check_metacharacters(result, ctx):
    words = ctx.expand(METACHARACTER_TEXT).split(" ")
    expected = b"arg=[args]\n" + b"".join(b"arg=[%s]\n" % w.encode() for w in words)
    expect(result.stdout == expected, f"child saw {result.stdout!r}")
    expect(not os.listdir(ctx.tmp), f"a shell ran: {os.listdir(ctx.tmp)}")


# ---------------------------------------------------------------- the program, found and checked

def run_not_created(ctx, prefix, name, content, mode):
    """A file the kernel will not execute: status 0, nothing written, no shell."""
    ran = os.path.join(ctx.tmp, "ran")
    path = make_file(ctx, name, content.replace(b"{ran}", ran.encode()), mode) if content is not None else ctx.tmp
    result = ctx.run([prefix + path + " x"])
    expect(result.stderr == b"", f"{prefix}{name}: stderr {result.stderr!r}")
    expect_failed_start(ctx, prefix == ":", result.status, result.stdout, f"{prefix}{name}: ")
    expect(not os.path.exists(ran), "a shell ran the file")


def run_script_with_interpreter_line(ctx):
    path = make_file(ctx, "script", b'#!/bin/sh\necho "script $$ [$1] [$2]"\n', 0o755)
    result = ctx.run([":" + path + ' "a b" c'])
    expect(result.status == 1, f"status {result.status}")
    pid, rest = split_marker(result.stdout)
    expect(rest == b"script %d [a b] [c]\n" % pid, f"script printed {rest!r} after marker for {pid}")


def run_path_search(ctx):
    # An earlier PATH entry with a non-executable file of the same name is
    # passed over, as execvp does.
    os.makedirs(os.path.join(ctx.tmp, "first"))
    make_file(ctx, "first/testchild", b"not this one", 0o644)
    path = os.path.join(ctx.tmp, "first") + ":" + ctx.build
    result = ctx.run([":testchild pid out found"], env={"PATH": path})
    expect(result.status == 1, f"status {result.status}, stderr {result.stderr!r}")
    expect_announced_child(result.stdout, b"found\n")


def run_long_command_text(ctx):
    words = [f"w{i:05d}" for i in range(16000)]  # about 100 kB of command text
    result = ctx.run(["{child} args " + " ".join(words)])
    expect(result.status == 1, f"status {result.status}")
    expected = b"arg=[args]\n" + b"".join(b"arg=[%s]\n" % w.encode() for w in words)
    expect(result.stdout == expected, f"{len(result.stdout)} bytes of arguments came back, expected {len(expected)}")


def run_huge_command_small_stack(ctx, prefix):
    # Far more words than the kernel would pass on, under a small stack
    # limit: a failed start, not a crash.
    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, 256 * 1024))

    text = "{child} args" + " a" * 25000
    proc = launch_with(ctx, [prefix + text], small_stack, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    expect(proc.stderr == b"", f"stderr {proc.stderr[-300:]!r}")
    expect_failed_start(ctx, prefix == ":", proc.returncode, proc.stdout,
                        "(a negative status: killed by that signal) ")


# ---------------------------------------------------------------- what the child inherits

def run_descriptors_inherited(ctx, prefix):
    # The child holds the launcher's 0, 1, 2 and every descriptor without
    # close-on-exec, and none of the launcher's own pipes.
    keep = os.open(os.devnull, os.O_RDONLY)
    try:
        result = ctx.run([prefix + "{child} fds"], pass_fds=(keep,))
        expect(result.status == 1, f"status {result.status}")
        output = program_output(result.stdout, prefix)
        expect(output == b"fds=0,1,2,%d\n" % keep, f"child holds {output!r}")
    finally:
        os.close(keep)


def run_standard_output_closed(ctx):
    listing = os.path.join(ctx.tmp, "fds")
    proc = launch_with(ctx, [":{child} fds-file {tmp}/fds"], lambda: os.close(1),
                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    expect(proc.returncode == 1, f"status {proc.returncode}")
    expect(proc.stderr == b"", f"stderr {proc.stderr!r}")
    expect(open(listing, "rb").read() == b"fds=0,2\n", f"child holds {open(listing, 'rb').read()!r}")


def run_all_standard_closed(ctx, prefix):
    listing = os.path.join(ctx.tmp, "fds")

    def close_all():
        for fd in (0, 1, 2):
            os.close(fd)

    expected = b"fds=\n"
    if ctx.user_emulated:
        # binfmt_misc's O flag hands qemu-user the program as a descriptor,
        # which takes the lowest free number and stays open in the program:
        # there the reference is a direct start.
        subprocess.run([ctx.child, "fds-file", listing], preexec_fn=close_all, timeout=60)
        expected = open(listing, "rb").read()
    proc = launch_with(ctx, [prefix + "{child} fds-file {tmp}/fds"], close_all)
    expect(proc.returncode == 1, f"status {proc.returncode}")
    held = open(listing, "rb").read()
    expect(held == expected, f"child holds {held!r}, a direct start {expected!r}")


def run_no_reader(ctx):
    # Standard output is a pipe nobody reads any more: the marker write fails,
    # the launcher lives on, the child runs and the status is 1.
    ran = os.path.join(ctx.tmp, "ran")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = launch_with(ctx, [":{child} touch {tmp}/ran"], None, stdout=write_end,
                           stderr=subprocess.PIPE, restore_signals=True)
    finally:
        os.close(write_end)
    expect(proc.returncode == 1, f"status {proc.returncode} (negative: killed by that signal)")
    expect(os.path.exists(ran), "the child did not run")


def run_signal_state_inherited(ctx, prefix):
    # Whatever the launcher does about SIGPIPE, the child starts with the
    # dispositions and mask the launcher was started with.
    def start_ignoring_and_blocking():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR1})

    def start_plain():
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, set())

    expected = {start_plain: b"sigpipe=default sigint=default blocked=none\n",
                start_ignoring_and_blocking: b"sigpipe=ignore sigint=default blocked=%d\n" % signal.SIGUSR1}
    if ctx.user_emulated:
        # qemu-user puts its own handler in place of an ignored SIGPIPE that
        # a program inherited, so the program's own exec drops the ignore:
        # there the reference is a direct exec from such a program.
        expected[start_ignoring_and_blocking] = subprocess.run(
            [ctx.child, "exec", ctx.child, "sigs"], preexec_fn=start_ignoring_and_blocking, stdout=subprocess.PIPE,
            restore_signals=False, timeout=60).stdout
    for prepare, line in expected.items():
        proc = launch_with(ctx, [prefix + "{child} sigs"], prepare, stdout=subprocess.PIPE,
                           restore_signals=False)
        output = program_output(proc.stdout, prefix)
        expect(output == line, f"{prepare.__name__}: child saw {output!r}, expected {line!r}")


def run_one_free_descriptor(ctx, prefix):
    # Where a direct start works with a single free descriptor, so does the launcher.
    def one_free():
        resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

    proc = launch_with(ctx, [prefix + "{child} out hello"], one_free, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    expect((proc.returncode, proc.stderr) == (1, b""), f"status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
    output = program_output(proc.stdout, prefix)
    expect(output == b"hello\n", f"child wrote {output!r}")


def run_output_file_at_size_limit(ctx):
    # Standard output a file already at the caller's `ulimit -f`: the marker
    # is lost, but the launcher is not killed by SIGXFSZ and waits for its
    # child.
    out = make_file(ctx, "out", b"x" * 4096, 0o644)

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    with open(out, "ab") as output:
        proc = launch_with(ctx, [":{child} sleep 0.3 touch {tmp}/ran"], limit_file_size, stdout=output,
                           stderr=subprocess.PIPE)
    expect(proc.returncode == 1, f"status {proc.returncode} (negative: killed by that signal)")
    expect(os.path.exists(os.path.join(ctx.tmp, "ran")), "the launcher did not wait for its child")
    expect(os.path.getsize(out) == 4096, "the file grew past its limit")
    # Room for part of the marker only: none of it goes there, and the
    # program's own output finds the room a direct start would.
    small = make_file(ctx, "small", b"", 0o644)

    def limit_to_five_bytes():
        resource.setrlimit(resource.RLIMIT_FSIZE, (5, 5))

    with open(small, "ab") as output:
        proc = launch_with(ctx, [":{child} out ok"], limit_to_five_bytes, stdout=output, stderr=subprocess.PIPE)
    expect(proc.returncode == 1, f"status {proc.returncode}")
    with open(small, "rb") as f:
        expect(f.read() == b"ok\n", "the marker was cut short in the file")


def start_ignoring_interrupts():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR1})
    os.umask(0o077)


def start_blocking_everything():
    # As sigwait- and signalfd-style parents leave their children: SIGTRAP and
    # SIGCHLD are blocked too.
    signal.pthread_sigmask(signal.SIG_SETMASK, signal.valid_signals())


def start_with_parent_death_signal_and_alarm():
    # As Go's Pdeathsig and a caller's alarm() leave a process they start.
    start_default()
    libc().prctl(PR_SET_PDEATHSIG, signal.SIGUSR2, 0, 0, 0)
    signal.setitimer(signal.ITIMER_REAL, 100, 7)


def run_state_matches_direct_start(ctx, prefix):
    # Traced to its exec, and held before it where a filter refuses ptrace.
    held = (ctx.child, "forbid-ptrace", "eperm", "exec")
    for prepare in (start_default, start_ignoring_interrupts, start_blocking_everything,
                    start_with_parent_death_signal_and_alarm):
        # Under qemu-user every start is held, and no filter can be set (USES_FILTER).
        for wrapper in ((), held)[:1 if ctx.user_emulated else 2]:
            state = expect_same_state(ctx, prefix, ctx.child, prepare, wrapper, env=NO_LEAK_CHECK)
            expect(b"TracerPid:\t0\n" in state, f"{prepare.__name__}: the child is traced: {state[:300]!r}")


def run_privileged_programs(ctx, prefix):
    # Copies of the test child that gain privileges at their exec, or cannot
    # be read, started by nobody: the launcher must not lose what a direct
    # start gives them. The build tree may be closed to nobody, so the copies,
    # and one of the launcher, go to a folder of their own that nobody reaches.
    nobody = drop_to_nobody()
    setcap = shutil.which("setcap") or "/usr/sbin/setcap"
    expect(os.path.exists(setcap), "setcap is not installed (libcap2-bin)")
    folder = folder_for_all_users("launcher-e2e-", privileges=True)
    try:
        os.chmod(folder, 0o755)
        launcher = os.path.join(folder, os.path.basename(ctx.launcher[0]))
        shutil.copy(ctx.launcher[0], launcher)
        os.chmod(launcher, 0o755)
        copies = {}
        for name, mode in (("setuid", 0o4755), ("setgid", 0o2755), ("caps", 0o755),
                           ("execonly", 0o711), ("setuid-execonly", 0o4711), ("plain", 0o755)):
            path = os.path.join(folder, name)
            shutil.copyfile(ctx.child, path)
            os.chown(path, 0, 0)
            os.chmod(path, mode)
            copies[name] = path
        subprocess.run([setcap, "cap_net_bind_service+ep", copies["caps"]], check=True)
        # Scripts whose interpreter gains the privileges: the kernel takes
        # them from the interpreter, not from the script.
        # An execute-only interpreter cannot be inspected by the launcher.
        for name in ("setuid", "caps", "setuid-execonly"):
            script = os.path.join(folder, name + "-script")
            with open(script, "w") as f:
                f.write(f"#!{copies[name]} interpreted-state\n")
            os.chmod(script, 0o755)
            copies[name + "-script"] = script
        states = {name: expect_same_state(ctx, prefix, path, launcher=[launcher], cwd=folder, **nobody)
                  for name, path in copies.items()}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # The reference itself must show the privilege, or the comparison proves nothing.
    if not re.search(rb"Uid:\t65534\t0\t", states["setuid"]):
        raise Skipped(f"{os.path.dirname(folder)} grants no set-user-ID privileges (mounted nosuid?)")
    expect(re.search(rb"Gid:\t65534\t0\t", states["setgid"]), f"setgid reference: {states['setgid'][:200]!r}")
    for name in ("setuid-script", "setuid-execonly", "setuid-execonly-script"):
        expect(re.search(rb"Uid:\t65534\t0\t", states[name]), f"{name}: set-user-ID reference lacks it")
    for name in ("caps", "caps-script"):
        expect(re.search(rb"CapEff:\t0*400\n", states[name]), f"{name}: file capability reference lacks it")
    expect(b"dumpable=0\n" in states["execonly"], "an execute-only program should not be dumpable")
    expect(b"dumpable=1\n" in states["plain"] and b"CapEff:\t0000000000000000\n" in states["plain"],
           "the unprivileged copy has privileges")


# ---------------------------------------------------------------- tracers, filters, PID namespaces

def run_under_strace(ctx):
    # A tracer on the launcher refuses the child's own tracing; the marker
    # must still come first.
    strace = shutil.which("strace")
    expect(strace, "strace is not installed")
    build_host("strace", traced_by_strace(strace))
    log = os.path.join(ctx.tmp, "strace.log")
    env = NO_LEAK_CHECK
    for _ in range(3):
        proc = subprocess.run([strace, "-f", "-o", log] + ctx.command([":{child} pid out hello"]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env)
        expect(proc.stderr == b"", f"stderr {proc.stderr[-300:]!r}")
        expect(proc.returncode == 1, f"status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
        expect_announced_child(proc.stdout, b"hello\n")
    # Held before its exec, a child that cannot exec is only known after the
    # marker; it is still a failed start.
    proc = subprocess.run([strace, "-f", "-o", log] + ctx.command([":no-such-program-4711"]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env)
    expect(proc.returncode == 0, f"missing program under a tracer: status {proc.returncode}")


def run_ptrace_forbidden(ctx):
    # As under a service manager's system call filter: ptrace refused, or
    # fatal. The marker still comes first, and only for a program that runs.
    def no_core_files():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    for how in ("eperm", "kill"):
        forbid = [ctx.child, "forbid-ptrace", how, "exec"] + ctx.launcher
        proc = subprocess.run(forbid + [":" + ctx.child + " pid out hello"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, preexec_fn=no_core_files,
                              env=NO_LEAK_CHECK)
        expect((proc.returncode, proc.stderr) == (1, b""),
               f"{how}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
        expect_announced_child(proc.stdout, b"hello\n")
        # Held before its exec, a program that fails to start is only known
        # after the marker; it is still a failed start.
        proc = subprocess.run(forbid + [":no-such-program-4711"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, preexec_fn=no_core_files,
                              env=NO_LEAK_CHECK)
        expect(proc.returncode == 0, f"{how}: missing program: status {proc.returncode}")
        check_marker_alone(Result(proc.returncode, proc.stdout, b"", 0), ctx)
        expect(not any(name.startswith("core") for name in os.listdir(ctx.tmp)), "a core file was left")


def run_new_pid_namespace(ctx):
    # Children of an `unshare --pid` start a PID namespace of their own, whose
    # init is the first of them: the launcher holds its one child before its
    # exec, also where a filter refuses ptrace, and the marker still comes
    # first. The program is the namespace's pid 1.
    unshare = shutil.which("unshare")
    if not unshare:
        raise Skipped("unshare is not installed")
    build_host("unshare --pid", lambda: host_command([unshare, "--pid", "true"]))
    for wrapper in ((), (ctx.child, "forbid-ptrace", "eperm", "exec")):
        for text, status, rest in ((":{child} pid out hello", 1, b"pid=1\nhello\n"),
                                   (":no-such-program-4711", 0, b"")):
            proc = subprocess.run([unshare, "--pid", *wrapper] + ctx.command([text]), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60, env=NO_LEAK_CHECK)
            expect((proc.returncode, proc.stderr) == (status, b""),
                   f"{wrapper[1:2]} {text}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
            pid, after = split_marker(proc.stdout)
            expect(after == rest, f"{wrapper[1:2]} {text}: after the marker {after!r}")


def run_new_pid_namespace_no_free_descriptor(ctx):
    # Held in a new PID namespace with not one descriptor free: the launcher
    # needs none. The program, which needs none either, is the launcher
    # itself, announcing a child of its own: two markers, status 1.
    if not shutil.which("unshare") or not shutil.which("prlimit"):
        raise Skipped("unshare or prlimit is not installed")
    launcher = ctx.launcher[0]
    if dynamically_linked(launcher):
        raise Skipped("this build of the launcher needs descriptors to load its shared libraries")
    # (Lowering a limit is never refused; and no dynamically linked program
    # could stand in for the launcher under it.)
    build_host("unshare --pid", lambda: host_command(["unshare", "--pid", "true"]))
    proc = subprocess.run(["unshare", "--pid", "prlimit", "--nofile=3:3", launcher, f":{launcher} :{launcher}"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60,
                          env=NO_LEAK_CHECK)
    expect((proc.returncode, proc.stderr) == (1, b""), f"status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
    pid, rest = split_marker(proc.stdout)
    expect(MARKER.fullmatch(rest), f"the program did not run: after the marker {rest!r}")


# ---------------------------------------------------------------- stops, signals and kills during the start-up

def run_stop_and_continue(ctx):
    ran = os.path.join(ctx.tmp, "ran")
    proc = subprocess.Popen(ctx.command([":{child} sleep 1.5 touch {tmp}/ran"]),
                            stdout=subprocess.PIPE)
    try:
        time.sleep(0.5)
        os.kill(proc.pid, signal.SIGSTOP)
        time.sleep(0.3)
        os.kill(proc.pid, signal.SIGCONT)
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    expect(status == 1, f"status {status}")
    expect(os.path.exists(ran), "the launcher ended before its child")
    split_marker(proc.stdout.read())


def run_interrupt_ends_both(ctx):
    # The child stays in the launcher's process group, so one interrupt to
    # the group (as a terminal sends it) ends both.
    proc = subprocess.Popen(ctx.command([":{child} pgid sleep 30"]), stdout=subprocess.PIPE,
                            start_new_session=True)
    try:
        pid, _ = split_marker(read_line(proc.stdout))
        expect(read_line(proc.stdout) == b"pgid=%d\n" % proc.pid, "the child left the launcher's group")
        os.killpg(proc.pid, signal.SIGINT)
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    expect(status == -signal.SIGINT, f"launcher status {status}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process_state(pid) in (None, "Z"):
            return
        time.sleep(0.05)
    raise Failure("the child survived the interrupt")


def run_signals_during_start(ctx, signals, flood=True):
    # Signals to the group while the child starts (a window resize, a child's
    # end, a SIGCONT that would discard a pending SIGSTOP) must neither hang
    # nor fail the start, nor get in the marker's way. A flood goes from just
    # after the launcher's start until its output ends, for a bounded time: a
    # run whose output had begun before the first signal went counts for
    # nothing, and the row says how many counted. Without a flood, one signal
    # goes at a random moment of the child's start.
    runs = 100 if flood else 300
    counted = 0
    for run in range(runs):
        proc = subprocess.Popen(ctx.command([":{child} out started"]), stdout=subprocess.PIPE,
                                start_new_session=True, env=NO_LEAK_CHECK)
        sender = None
        try:
            if flood:
                flooded = flood_group(proc, signals)
                output, ended = flooded.output, flooded.ended
                counted += flooded.before_output > 0
            else:
                sender = threading.Thread(target=signal_once_during_start, args=(proc, signals[0]))
                sender.start()
                output, ended = b"", False
            rest = b"" if ended else read_to_end(proc.stdout.fileno(), 20)
            if rest is None:
                raise Failure(f"run {run} of {runs}: no end of output within 20s of the last signal of "
                              f"{signals}: {where_output_stands(proc, pipe_link(proc.stdout))}")
            output += rest
            if sender:
                sender.join()  # before the launcher is reaped: its group is signalled
            try:
                status = proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                raise Failure(f"run {run} of {runs}: the output ended, the launcher did not within 20s: "
                              f"{where_output_stands(proc, pipe_link(proc.stdout))}") from None
            expect(status == 1, f"run {run}: status {status}")
        finally:
            if proc.returncode is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            if sender:
                sender.join()
        pid, rest = split_marker(output)
        expect(rest == b"started\n", f"run {run}: after the marker {rest!r}")
    if flood:
        # On an idle machine a fast launcher may have its output out before
        # the row's first signal every time: then nothing was tested, and the
        # row says so, but does not fail for it.
        print(f"{counted} of {runs} runs had signals sent before their output began" +
              (": none, so this row tested nothing this time" if not counted else ""))


def signal_once_during_start(proc, sig):
    launcher_child(proc)
    time.sleep(random.uniform(0, 0.001))
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, sig)


def run_child_stopped_before_exec(ctx):
    # SIGSTOP to the child at each step of the launcher's start-up, from the
    # child's creation on: the launcher is held at the entry of each of its
    # system calls in turn (as many as a first run made), and its child is
    # stopped there. The program ends up stopped before it has run, as it
    # would after a direct start, announced all the same; SIGCONT lets it
    # run. Whether a step comes before the marker is seen in each run (the
    # marker in the pipe or not), since the launcher's calls can differ from
    # run to run (a wait that a quick child makes needless). Before the
    # marker the program cannot have run; after it, a step where the program
    # had already run counts for nothing, and the row says how many counted.
    ran = os.path.join(ctx.tmp, "ran")
    command = ctx.command([":{child} touch {tmp}/ran out started"])
    calls, first_with_child, marker_call = record_start_up(ctx, command)
    names = syscall_names()
    counted, counted_before_marker = [], 0
    for index in range(first_with_child, len(calls) + 4):
        if os.path.exists(ran):
            os.remove(ran)
        held = HeldLauncher(command, stdout=subprocess.PIPE, bufsize=0, env=NO_LEAK_CHECK)
        child = None
        already_ran = False
        try:
            if not held.step_to(index):
                continue  # this run made fewer calls
            what = f"held at call {index} ({names.get(held.calls[index], held.calls[index])})"
            launcher = held.proc.pid
            before_marker = not select.select([held.proc.stdout], [], [], 0)[0]
            if before_marker:
                children = unstarted_children(launcher, ctx.child)
                expect(len(children) <= 1, f"{what}: more than one child: "
                                           f"{'; '.join(signal_state(c) for c in children)}")
                if not children:
                    continue  # this run creates its child at a later call
                child = children[0]
            else:
                child, _ = split_marker(read_line(held.proc.stdout))
            try:
                os.kill(child, signal.SIGSTOP)
            except ProcessLookupError:
                expect(not before_marker, f"{what}: the child {child} was gone before its marker")
                continue
            deadline = time.monotonic() + 10
            while process_state(child) not in ("T", "t", "Z", None) and time.monotonic() < deadline:
                time.sleep(0.001)
            expect(process_state(child) not in ("R", "S", "D"),
                   f"{what}: SIGSTOP did not stop the child within 10s: {signal_state(child)}")
            already_ran = os.path.exists(ran)
            expect(not already_ran or not before_marker, f"{what}: the program ran before its marker")
            # Where the child stood once stopped, and its process group: a
            # program gone after a stop it took, and never continued by the
            # launcher, has most likely met the kernel's SIGHUP and SIGCONT
            # to a process group orphaned with a stopped member (a program
            # left in a group that others share, whose last tie to a parent
            # in the session went meanwhile).
            stood = (f"stopped at {signal_state(child)}, in call {call_with_arguments(child)}, in process group "
                     f"{group_of(child)} (this row's: {group_of(0)})")
            held.release()
            if before_marker:
                pid, _ = split_marker(read_line(held.proc.stdout))
                expect(pid == child, f"{what}: {child} was stopped, the marker names {pid}")
            if not already_ran:
                counted.append(index)
                counted_before_marker += before_marker
                state = stopped_state(child)
                expect(state == "T" and tracer_of(child) == 0,
                       f"{what}: the program is in state {state}: {signal_state(child)}; it was {stood}; "
                       f"the launcher {signal_state(launcher)}, its status {held.proc.poll()}, the program "
                       f"{'ran' if os.path.exists(ran) else 'did not run'}")
                expect(not os.path.exists(ran), f"{what}: the stopped program ran")
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGCONT)
            output = read_to_end(held.proc.stdout.fileno(), 20)
            expect(output is not None, f"{what}: no end of output within 20s: launcher "
                                       f"{signal_state(launcher)}; program {signal_state(child)}")
            expect(held.proc.wait(timeout=20) == 1, f"{what}: status {held.proc.returncode}")
        finally:
            held.kill()
            end_launcher_and_program(held.proc, child)
        if not already_ran:
            expect(output == b"started\n" and os.path.exists(ran), f"{what}: the program did not run: {output!r}")
    print(f"stopped the child at {len(counted)} steps, {counted_before_marker} of them before the marker "
          f"(a first run made {len(calls)} calls, its child from call {first_with_child} on, its marker at call "
          f"{marker_call})")
    expect(counted_before_marker, "the child could not be stopped before its marker at any call")


def group_of(pid):
    """A process's group and session, or None once it is gone."""
    try:
        return os.getpgid(pid), os.getsid(pid)
    except ProcessLookupError:
        return None


SEIZING_READER = r"""
import ctypes, errno, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
print("ready", flush=True)
line = sys.stdin.buffer.readline()
pid = int(line.split(b"=")[1].split()[0])
deadline = time.monotonic() + 10
while True:
    seized = libc.ptrace(0x4206, pid, None, None)
    error = ctypes.get_errno() if seized != 0 else 0
    if seized == 0 or error != errno.EPERM or time.monotonic() > deadline:
        break
    time.sleep(0.0001)  # sleeping, so that the launcher gets its CPU back
print(seized, error, flush=True)
"""


def run_debugger_attaches_after_marker(ctx):
    # A debugger that attaches as soon as it reads the marker, at a higher
    # priority on the launcher's CPU so that it runs before the launcher's
    # next step. The launcher still holds the child in its exec stop for the
    # moment it takes to let go after the marker; from then on nothing holds
    # it, and the attach succeeds, in microseconds on a quiet machine; ten
    # seconds are given here, for a busy one.
    cpu = min(os.sched_getaffinity(0))

    def reader_setup():
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))

    build_host("a real-time reader (SCHED_FIFO)", reader_setup)
    # The reader attaches to a process it did not start, as to the program.
    stranger = subprocess.Popen(["sleep", "60"])
    try:
        build_host("a debugger seizing a process it did not start", lambda: seize(stranger.pid))
    finally:
        stranger.kill()
        stranger.wait()

    for run in range(40):
        read_end, write_end = os.pipe()
        reader = subprocess.Popen([sys.executable, "-c", SEIZING_READER], stdin=read_end,
                                  stdout=subprocess.PIPE, preexec_fn=reader_setup)
        os.close(read_end)
        try:
            expect(read_line(reader.stdout) == b"ready\n", "the reader did not start")
            launcher = subprocess.Popen(ctx.command([":{child} out started"]), stdout=write_end,
                                        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
            os.close(write_end)
            write_end = None
            seen = read_line(reader.stdout).split()
        finally:
            if write_end is not None:
                os.close(write_end)
            reader.kill()  # its tracee is let go with it
            reader.wait()
        status = launcher.wait(timeout=20)
        expect(seen[:2] == [b"0", b"0"], f"run {run}: PTRACE_SEIZE after the marker: {seen!r} (result, errno)")
        expect(status == 1, f"run {run}: status {status}")


def seize(pid):
    """PTRACE_SEIZE of `pid`, as a step of building a host (the tracer's end lets it go)."""
    library = libc()
    if library.ptrace(PTRACE_SEIZE, pid, None, None) != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"PTRACE_SEIZE: {os.strerror(number)}")


def run_launcher_ended_at_marker(ctx):
    # SIGTERM, SIGINT or SIGHUP to the launcher the moment its marker is
    # read: the launcher ends by it, and the program the marker names runs,
    # traced to its exec or held before it (a new PID namespace).
    # (qemu-user cannot start a program after `unshare --pid`: USES_PID_NAMESPACE.)
    if not ctx.user_emulated:
        if not shutil.which("unshare"):
            raise Skipped("unshare is not installed")
        build_host("unshare --pid", lambda: host_command(["unshare", "--pid", "true"]))
    ran = os.path.join(ctx.tmp, "ran")
    go = os.path.join(ctx.tmp, "go")
    problems = []
    for wrapper in ([], ["unshare", "--pid"])[:1 if ctx.user_emulated else 2]:
        for attempt in range(15):
            sig = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)[attempt % 3]
            for leftover in (ran, go):
                if os.path.exists(leftover):
                    os.remove(leftover)
            # The program goes on only once this row lets it (wait-for), so the
            # launcher, which waits for it, is there for the signal however
            # long this process takes to send it.
            proc = subprocess.Popen(wrapper + ctx.command([":{child} touch {tmp}/ran wait-for {tmp}/go"]),
                                    stdout=subprocess.PIPE, restore_signals=True, env=NO_LEAK_CHECK)
            try:
                split_marker(read_line(proc.stdout))
                proc.send_signal(sig)
                try:
                    status = proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    status = f"none: still running 20s after {sig.name}: {signal_state(proc.pid)}"
                deadline = time.monotonic() + 20
                while not os.path.exists(ran) and time.monotonic() < deadline:
                    time.sleep(0.01)
            finally:
                open(go, "wb").close()
                if proc.poll() is None:
                    proc.kill()
                proc.communicate()
            if status != -sig or not os.path.exists(ran):
                problems.append(f"{' '.join(wrapper) or 'traced'} run {attempt} ({sig.name}): status {status}, "
                                f"the program {'ran' if os.path.exists(ran) else 'never ran'}")
    expect(not problems, "\n  ".join(problems))


def run_killed_while_marker_waits_on_shared_pipe(ctx):
    # Standard output is a pipe that another writer has filled: the launcher
    # waits to write its marker. SIGTERM, SIGINT and SIGKILL then end it at
    # once, and the child, which has not run, with it; this process, a
    # subreaper, finds nothing left.
    leftovers = become_subreaper(ctx, ctx.tmp)
    ran = os.path.join(ctx.tmp, "ran")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL) * 3:
        read_end, write_end = os.pipe()
        fill_pipe(write_end)
        proc = subprocess.Popen(ctx.command([":{child} touch {tmp}/ran"]), stdout=write_end,
                                stderr=subprocess.DEVNULL, restore_signals=True)
        try:
            expect(launcher_child(proc), "the launcher ended before its child existed")
            # Until the launcher sits in its write to the full pipe.
            deadline = time.monotonic() + 20
            while not blocked_in_write(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.001)
            expect(blocked_in_write(proc.pid),
                   f"{sig.name}: the launcher did not come to write its marker within 20s: {signal_state(proc.pid)}")
            proc.send_signal(sig)
            # At once: only the time the launcher takes to die, given ten
            # seconds here for a machine that is busy.
            proc.wait(timeout=10)
            expect(proc.returncode == -sig, f"{sig.name}: status {proc.returncode}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(write_end)
        left = leftovers()
        output = read_to_end(read_end, 20)
        expect(not left, f"{sig.name}: left behind: {left}")
        expect(output is not None, f"{sig.name}: the pipe has no end 20s after the launcher ended")
        expect(b"### PID" not in output and not os.path.exists(ran), f"{sig.name}: the program ran")


def cpu_seconds(pid):
    """The processor time a process has used, from /proc/<pid>/stat."""
    fields = (proc_file(pid, "stat") or b") x 0 0 0 0 0 0 0 0 0 0 0 0 0").rsplit(b")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_held_launcher_waits_idle(ctx):
    # Held (a filter refuses ptrace, so the child answers about tracing
    # first), and stopped from outside at its gate while the launcher waits
    # on a full pipe to write its marker: once the marker is out, the
    # launcher waits for the stopped child without using the processor, and
    # the child runs once continued. (Under qemu-user, which refuses the
    # filter, every child is held: a forked one.)
    filter_ptrace = [] if ctx.user_emulated else [ctx.child, "forbid-ptrace", "eperm", "exec"]
    read_end, write_end = os.pipe()
    filled = fill_pipe(write_end)
    proc = subprocess.Popen(filter_ptrace + ctx.command([":{child} out started"]),
                            stdout=write_end, stderr=subprocess.PIPE, env=NO_LEAK_CHECK)
    os.close(write_end)
    child = None
    try:
        deadline = time.monotonic() + 20
        while not blocked_in_write(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.001)
        expect(blocked_in_write(proc.pid),
               f"the launcher did not come to write its marker within 20s: {signal_state(proc.pid)}")
        children = unstarted_children(proc.pid, ctx.child)
        expect(len(children) == 1, f"the launcher's children: {children}")
        child = children[0]
        os.kill(child, signal.SIGSTOP)
        while filled:
            filled -= len(os.read(read_end, min(filled, 65536)))
        pid, _ = split_marker(read_line_from(read_end))
        expect(pid == child, f"{child} was stopped, the marker names {pid}")
        before = cpu_seconds(proc.pid)
        time.sleep(1)
        used = cpu_seconds(proc.pid) - before
        expect(used < 0.3, f"the launcher used {used:.2f} s of processor time in 1 s, waiting for its stopped "
                           f"child: launcher {signal_state(proc.pid)}; child {signal_state(child)}")
        os.kill(child, signal.SIGCONT)
        rest = read_to_end(read_end, 20)
        expect(rest == b"started\n", f"after the marker {rest!r}: launcher {signal_state(proc.pid)}; "
                                     f"child {signal_state(child)}")
        expect(proc.wait(timeout=20) == 1, f"status {proc.returncode}")
    finally:
        end_launcher_and_program(proc, child)
        os.close(read_end)

