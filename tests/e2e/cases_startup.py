"""End-to-end cases of the Linux builds: the start-up as a direct exec would
have it. Nothing the launcher does may reach the child's state (its errno
while it searches PATH), a signal from outside before the program runs stays
pending as it came, a stop and a continue from outside take effect in the
order they came, and the program takes over from the launcher what a direct
exec would have kept (scheduling reset at fork, CPU timers, the subreaper
flag, pending signals, a parent-death signal of any kind).

The windows of the start-up are built by holding the launcher at the entry
of each of its system calls in turn (HeldLauncher), never by a sleep.

To add a case: a row in cases() below and a run_ function further down.
"""

import contextlib
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

from harness import (NATIVE, NO_LEAK_CHECK, USES_PTRACE, Case, expect, Failure, in_both_modes, mode_name, Skipped,
                     split_marker)
from kernel import PR_SET_CHILD_SUBREAPER, libc, syscall_names
from host import build_host
from procfs import process_state, signal_state, unstarted_children
from leftovers import become_subreaper, end_launcher_and_program
from pipes import FLOOD_SECONDS, read_line, read_to_end
from tracer import (MACHINES, HeldLauncher, LauncherHeldWithMask, LauncherWithChildHeldAtBirth, record_start_up,
                    SteppedLauncher)
from direct_start import expect_same_state, start_default


def cases():
    return [
        Case("path_search_under_stop_flood", [], NATIVE, run=run_path_search_under_stop_flood, racy=True),
        Case("outside_trap_at_each_step", [], NATIVE, run=lambda ctx: run_outside_trap_at_each_step(ctx, False),
             not_user_emulated=USES_PTRACE, racy=True),
        Case("outside_trap_at_each_step_caller_blocks_it", [], NATIVE,
             run=lambda ctx: run_outside_trap_at_each_step(ctx, True), not_user_emulated=USES_PTRACE,
             racy=True),
        Case("stop_then_continue_at_each_step", [], NATIVE, run=run_stop_then_continue_at_each_step,
             not_user_emulated=USES_PTRACE, racy=True),
        *in_both_modes("state_reset_by_a_spawn_matches_direct_start", NATIVE, run_state_reset_by_spawn),
        *in_both_modes("parent_death_signal_reaches_program", NATIVE, run_parent_death_signal_reaches_program,
                       racy=True),
        *in_both_modes("signals_the_caller_blocked_stay_blocked", NATIVE, run_signals_the_caller_blocked_stay_blocked,
                       racy=True),
        *(Case(f"request_to_end_before_last_wait{suffix}", [], NATIVE,
               run=lambda ctx, held=held: run_request_to_end_before_last_wait(ctx, held),
               not_user_emulated=USES_PTRACE,
               not_emulated="it steps the launcher an instruction at a time, over and over: too slow on an "
                            "emulated machine",
               # A run of the launcher for each of its instructions in a span, stepped by the row's
               # tracer: 26 seconds for the 671 of the sanitizer build's held way.
               timeout=600, racy=True)
          for suffix, held in (("", False), ("_held", True))),
        Case("held_launcher_killed_after_each_call_before_untie", [], NATIVE,
             run=run_held_launcher_killed_after_each_call_before_untie, not_user_emulated=USES_PTRACE,
             racy=True),
    ]


# ---------------------------------------------------------------- a PATH search under a flood of stops

def run_path_search_under_stop_flood(ctx):
    # The child searches a PATH of thousands of missing folders while it is
    # stopped and continued from outside again and again; whatever the
    # launcher does at each stop must not reach the child's own search (an
    # errno shared with the launcher once turned "not here, search on" into
    # a failed start). A direct start under the same flood always runs.
    folders = 1000 if ctx.emulated else 8000
    path = ":".join(f"/m{i}" for i in range(folders)) + ":/bin:/usr/bin"
    env = dict(NO_LEAK_CHECK, PATH=path)
    for run in range(10 if ctx.emulated else 20):
        proc = subprocess.Popen(ctx.command([":echo ran"]), stdout=subprocess.PIPE, bufsize=0, env=env)
        child = None
        try:
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline and child is None:
                found = unstarted_children(proc.pid, ctx.launcher[0])
                child = found[0] if found else None
            # Until the marker, for a bounded time: each stop costs the
            # launcher a round of tracing, and a flood that outpaces it holds
            # the start for as long as the flood lasts.
            flood_ends = time.monotonic() + 2 * FLOOD_SECONDS
            while (child is not None and time.monotonic() < flood_ends and
                   not select.select([proc.stdout], [], [], 0.00002)[0]):
                try:
                    os.kill(child, signal.SIGSTOP)
                except ProcessLookupError:
                    break
            if child is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGCONT)
            output = read_to_end(proc.stdout.fileno(), 20)
            expect(output is not None, f"run {run}: no end of output within 20s: launcher "
                                       f"{signal_state(proc.pid)}; child {signal_state(child or 0)}")
            expect(proc.wait(timeout=20) == 1, f"run {run}: status {proc.returncode}, output {output!r}")
            pid, after = split_marker(output)
            expect(after == b"ran\n", f"run {run}: the program did not run: {output!r}")
        finally:
            end_launcher_and_program(proc, child)


# ---------------------------------------------------------------- signals at each step of the start-up

def start_steps(ctx, command):
    """The launcher's calls from its child's creation up to its marker, as a
    first run recorded them."""
    calls, first_with_child, marker_call = record_start_up(ctx, command)
    names = syscall_names()
    return [(index, names.get(calls[index], calls[index])) for index in range(first_with_child, marker_call + 1)]


def run_outside_trap_at_each_step(ctx, caller_blocks_it):
    # A SIGTRAP from outside to the child at each step before the program
    # runs. Whatever the launcher is doing, the signal must reach the program
    # as it came: pending while the caller's mask blocks it (the program then
    # runs, and sees it pending), else acting on the program as it starts
    # (it ends the program, announced). Never a failed start.
    command = ctx.command([":{child} state"])
    blocked = {signal.SIGTRAP} if caller_blocks_it else set()
    counted = 0
    for index, name in start_steps(ctx, command):
        what = f"held at call {index} ({name})"
        held = LauncherHeldWithMask(command, blocked, stdout=subprocess.PIPE, bufsize=0, env=NO_LEAK_CHECK)
        child = None
        try:
            if not held.step_to(index):
                continue
            children = unstarted_children(held.proc.pid, ctx.child)
            if not children:
                continue  # this run created its child at a later call
            child = children[0]
            os.kill(child, signal.SIGTRAP)
            held.release()
            output = read_to_end(held.proc.stdout.fileno(), 20)
            expect(output is not None, f"{what}: no end of output within 20s: launcher "
                                       f"{signal_state(held.proc.pid)}; child {signal_state(child)}")
            expect(held.proc.wait(timeout=20) == 1, f"{what}: status {held.proc.returncode}, output {output[:200]!r}")
            pid, after = split_marker(output)
            expect(pid == child, f"{what}: the marker names {pid}, the signal went to {child}")
            if caller_blocks_it:
                pending = [line for line in after.splitlines() if line.startswith(b"ShdPnd:")]
                expect(pending and int(pending[0].split()[1], 16) & (1 << (signal.SIGTRAP - 1)),
                       f"{what}: the program does not see the SIGTRAP pending: {pending}")
            else:
                expect(after == b"", f"{what}: the program ran despite its SIGTRAP: {after[:200]!r}")
            counted += 1
        finally:
            held.kill()
            end_launcher_and_program(held.proc, child)
    expect(counted, "the child could not be signalled at any step")
    print(f"signalled the child at {counted} steps")


def run_stop_then_continue_at_each_step(ctx):
    # A SIGSTOP from outside to the child at each step of the start-up, and a
    # SIGCONT at each later step up to the marker, and once the marker is
    # read: the program must run to its end, as after a direct start stopped
    # and continued the same way. A continue of the launcher's own would be
    # merged with the one from outside and leave the program stopped for good.
    command = ctx.command([":{child} out started"])
    calls, first_with_child, marker_call = record_start_up(ctx, command)
    counted = 0
    for index in range(first_with_child, marker_call + 1):
        target = index + 1
        while True:
            outcome = stop_then_continue(ctx, command, index, target)
            if outcome is None:
                break  # no child at this step in this run
            counted += 1
            if outcome == "after the marker":
                break
            target += 1
    expect(counted, "the child could not be stopped at any step")
    print(f"stopped and continued the child at {counted} pairs of steps")


def stop_then_continue(ctx, command, index, target):
    """One run: the child stopped with the launcher held at call `index`, and
    continued with it held at call `target`, or once the marker is out where
    the launcher writes it sooner. None when there was no child to stop."""
    held = HeldLauncher(command, stdout=subprocess.PIPE, bufsize=0, env=NO_LEAK_CHECK)
    child = None
    what = f"stopped at call {index}, continued at call {target}"
    try:
        if not held.step_to(index):
            return None
        children = unstarted_children(held.proc.pid, ctx.child)
        if not children:
            return None
        child = children[0]
        os.kill(child, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while process_state(child) not in ("T", "t", "Z", None) and time.monotonic() < deadline:
            time.sleep(0.001)
        # The launcher must reach its marker with the child stopped; one that
        # waited on its stopped child would never reach the target: a
        # watchdog lets the child go after 10s, and the row fails.
        fired = []
        watchdog = threading.Timer(10, lambda: (fired.append(signal_state(held.proc.pid)),
                                                os.kill(child, signal.SIGCONT)))
        watchdog.start()
        reached = True
        while len(held.calls) <= target and reached:
            if select.select([held.proc.stdout], [], [], 0)[0]:
                break  # the marker is out
            reached = held.step_to(len(held.calls))
        watchdog.cancel()
        expect(not fired, f"{what}: the launcher did not reach call {target} within 10s: launcher "
                          f"{fired and fired[0]}; child {signal_state(child)}")
        after_marker = bool(select.select([held.proc.stdout], [], [], 0)[0])
        if after_marker:
            held.release()
            pid, _ = split_marker(read_line(held.proc.stdout))
            expect(pid == child, f"{what}: the marker names {pid}, the stop went to {child}")
            os.kill(child, signal.SIGCONT)
            output = read_to_end(held.proc.stdout.fileno(), 20)
        else:
            os.kill(child, signal.SIGCONT)
            held.release()
            output = read_to_end(held.proc.stdout.fileno(), 20)
            if output is not None:
                pid, output = split_marker(output)
                expect(pid == child, f"{what}: the marker names {pid}, the stop went to {child}")
        expect(output is not None, f"{what}: no end of output within 20s: launcher "
                                   f"{signal_state(held.proc.pid)}; program {signal_state(child)}")
        expect(held.proc.wait(timeout=20) == 1, f"{what}: status {held.proc.returncode}")
        expect(output == b"started\n", f"{what}: the program wrote {output!r}")
        return "after the marker" if after_marker else "before the marker"
    finally:
        held.kill()
        end_launcher_and_program(held.proc, child)


# ---------------------------------------------------------------- what a spawn resets and an exec keeps

def start_fifo_reset_on_fork():
    start_default()
    os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(10))


def start_nice_reset_on_fork():
    start_default()
    os.nice(-5)
    os.sched_setscheduler(0, os.SCHED_OTHER | os.SCHED_RESET_ON_FORK, os.sched_param(0))


def start_with_cpu_timers():
    start_default()
    signal.setitimer(signal.ITIMER_VIRTUAL, 100, 7)
    signal.setitimer(signal.ITIMER_PROF, 200, 9)


def start_as_subreaper():
    start_default()
    libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def start_with_pending_signals():
    # Blocked by the caller and sent before its exec, as to any child that
    # has not run yet: a plain one, a real-time one twice, and SIGCHLD, which
    # the launcher also gets for itself from a traced child.
    held = {signal.SIGUSR1, signal.SIGRTMIN + 2, signal.SIGCHLD, signal.SIGTRAP}
    signal.pthread_sigmask(signal.SIG_SETMASK, held)
    for sig in (signal.SIGUSR1, signal.SIGRTMIN + 2, signal.SIGRTMIN + 2, signal.SIGCHLD, signal.SIGTRAP):
        os.kill(os.getpid(), sig)


def run_state_reset_by_spawn(ctx, prefix):
    build_host("a real-time policy that resets on fork", start_fifo_reset_on_fork)
    build_host("a lower nice value", start_nice_reset_on_fork)
    for prepare in (start_fifo_reset_on_fork, start_nice_reset_on_fork, start_with_cpu_timers, start_as_subreaper,
                    start_with_pending_signals):
        state = expect_same_state(ctx, prefix, ctx.child, prepare, env=NO_LEAK_CHECK)
        expect(b"TracerPid:\t0\n" in state, f"{prepare.__name__}: the child is traced: {state[:300]!r}")


# ---------------------------------------------------------------- the parent-death signal, end to end

TOLD_PROGRAM = textwrap.dedent("""\
    import os, signal, sys, time
    sig, told = int(sys.argv[1]), sys.argv[2]
    got = []
    signal.signal(sig, lambda *_: got.append(1))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {sig})
    print("ready", os.getpid(), flush=True)
    deadline = time.monotonic() + 30
    while not got and time.monotonic() < deadline:
        time.sleep(0.01)
    if got:
        open(told, "w").write("told")
""")

CALLER = textwrap.dedent("""\
    import ctypes, os, signal, subprocess, sys
    sig, how, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    def prepare():
        ctypes.CDLL(None).prctl(1, sig, 0, 0, 0)  # PR_SET_PDEATHSIG
        if how == "ignored":
            signal.signal(sig, signal.SIG_IGN)
        elif how == "blocked":
            signal.pthread_sigmask(signal.SIG_BLOCK, {sig})
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, preexec_fn=prepare)
    for line in proc.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.flush()
        if line.startswith(b"ready"):
            os._exit(0)  # the caller dies: the program must be told
""")


def run_parent_death_signal_reaches_program(ctx, prefix):
    # A caller that starts a program with a parent-death signal and dies:
    # the program must be told, as after a direct start, whatever the signal
    # would do to the launcher in between (a signal ignored by default, one
    # the caller ignores, one it blocks).
    program = os.path.join(ctx.tmp, "told.py")
    with open(program, "w") as f:
        f.write(TOLD_PROGRAM)
    for sig, how in ((signal.SIGWINCH, "default"), (signal.SIGUSR1, "ignored"), (signal.SIGTERM, "blocked"),
                     (signal.SIGUSR2, "default")):
        what = f"{signal.Signals(sig).name} {how}, {mode_name(prefix)}"
        told = os.path.join(ctx.tmp, f"told-{sig}-{how}-{bool(prefix)}")
        command = ctx.command([f"{prefix}{sys.executable} {program} {int(sig)} {told}"])
        caller = subprocess.run([sys.executable, "-c", CALLER, str(int(sig)), how] + command,
                                stdout=subprocess.PIPE, timeout=30, env=NO_LEAK_CHECK)
        ready = [line for line in caller.stdout.splitlines() if line.startswith(b"ready")]
        expect(ready, f"{what}: the program did not start: {caller.stdout!r}")
        program_pid = int(ready[0].split()[1])
        deadline = time.monotonic() + 20
        while not os.path.exists(told) and time.monotonic() < deadline:
            time.sleep(0.01)
        state = signal_state(program_pid)
        with contextlib.suppress(ProcessLookupError):
            os.kill(program_pid, signal.SIGKILL)
        expect(os.path.exists(told), f"{what}: the caller died and the program was not told within 20s: "
                                     f"program {state}")


# ---------------------------------------------------------------- the launcher's own mask

def run_signals_the_caller_blocked_stay_blocked(ctx, prefix):
    # A caller that blocks every signal (as sigwait- and signalfd-style
    # parents do) and then signals the launcher while its program runs: the
    # signals stay pending on the launcher, which ends with status 1 once
    # its program has. The C library may unblock signals of its own when the
    # launcher first installs a handler (musl: 33 and 34); the launcher's
    # mask must be the caller's again all the same.
    go = os.path.join(ctx.tmp, "go")
    # qemu-user keeps the two highest signals for itself (kill() fails with EINVAL).
    highest = () if ctx.user_emulated else (signal.SIGRTMAX,)
    for sig in (signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGUSR1) + highest:
        with contextlib.suppress(FileNotFoundError):
            os.remove(go)
        what = f"{mode_name(prefix)}, signal {int(sig)}"
        proc = subprocess.Popen(ctx.command([prefix + "{child} wait-for {tmp}/go out done"]), stdout=subprocess.PIPE,
                                bufsize=0, env=NO_LEAK_CHECK,
                                preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, signal.valid_signals()))
        try:
            if prefix:
                split_marker(read_line(proc.stdout))
            os.kill(proc.pid, sig)
            with open(go, "w"):
                pass
            output = read_to_end(proc.stdout.fileno(), 20)
            expect(output == b"done\n", f"{what}: the program wrote {output!r}: launcher {signal_state(proc.pid)}")
            expect(proc.wait(timeout=20) == 1, f"{what}: status {proc.returncode}")
        finally:
            end_launcher_and_program(proc, None)


# ---------------------------------------------------------------- a request to end at each instruction

def held_after_mask_restoring(command, ordinal):
    """A launcher of `command` held at the exit of its `ordinal`-th call of
    rt_sigprocmask after its marker is out, or None when it makes fewer."""
    sigprocmask = MACHINES[os.uname().machine][3]
    held = SteppedLauncher(command, stdout=subprocess.PIPE, bufsize=0, env=NO_LEAK_CHECK)
    index = seen = 0
    while held.step_to(index):
        if held.calls[index] == sigprocmask and select.select([held.proc.stdout], [], [], 0)[0]:
            if seen == ordinal:
                held.finish_call()
                return held
            seen += 1
        index += 1
    held.kill()
    return None


def steps_to_next_call(held, most=100000):
    """Steps the held launcher to its next system call instruction: the
    number of steps and the call's number."""
    for steps in range(most):
        number = held.at_system_call()
        if number is not None:
            return steps, number
        held.step()
    raise Failure(f"no system call within {most} instructions")


def last_wait_window(command):
    """Which restoring of the mask after the marker comes right before the
    launcher's wait for its program, and how many instructions lie between
    that call and the wait."""
    wait4 = MACHINES[os.uname().machine][4]
    for ordinal in range(20):
        held = held_after_mask_restoring(command, ordinal)
        expect(held, f"the launcher made no call of rt_sigprocmask right before its wait: calls up to {ordinal}")
        child = None
        try:
            child, _ = split_marker(read_line(held.proc.stdout))
            steps, number = steps_to_next_call(held)
        finally:
            if child:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGKILL)  # let go already: it does not end with the launcher
            held.kill()
            end_launcher_and_program(held.proc, None)
        if number == wait4:
            return ordinal, steps
    raise Failure("the launcher's wait for its program was not found")


def run_request_to_end_before_last_wait(ctx, held_way):
    # A request to end (SIGTERM) at each instruction between the launcher's
    # restoring of the mask, once the program has been let go, and its wait
    # for the program: the launcher ends by it at once, and the program runs
    # on. A request noted by a handler there and not acted upon would leave
    # the launcher waiting out the program. The launcher is stepped an
    # instruction at a time by this process's tracer, and the signal is
    # delivered as it goes on from the chosen one.
    if os.uname().machine not in MACHINES:
        raise Skipped(f"no instruction stepping for {os.uname().machine} here")
    go = os.path.join(ctx.tmp, "go")
    # Held: a filter refuses the launcher's tracing, so its child waits at
    # its gate until the marker is out instead.
    command = (([ctx.child, "forbid-ptrace", "eperm", "exec"] if held_way else []) +
               ctx.command([":{child} wait-for {tmp}/go out started"]))
    with_go_removed = lambda: os.path.exists(go) and os.remove(go)  # noqa: E731
    with_go_removed()
    ordinal, window = last_wait_window(command)
    for steps in range(window + 1):
        with_go_removed()
        held = held_after_mask_restoring(command, ordinal)
        expect(held, f"step {steps}: the launcher made fewer calls than its first run")
        child = None
        try:
            child, _ = split_marker(read_line(held.proc.stdout))
            for _ in range(steps):
                expect(held.at_system_call() is None, f"step {steps}: a system call came sooner than in the first run")
                held.step()
            held.resume_signal = signal.SIGTERM  # delivered at this instruction as the launcher goes on
            held.release()
            try:
                ended = held.proc.wait(timeout=20)
                held.ended = ended  # reaped: not to be killed by its PID again
            except subprocess.TimeoutExpired:
                raise Failure(f"step {steps} of {window}: the launcher still runs 20s after SIGTERM: "
                              f"{signal_state(held.proc.pid)}; program {signal_state(child)}") from None
            expect(ended == -signal.SIGTERM, f"step {steps}: launcher status {ended}")
            expect(process_state(child) not in (None, "Z"), f"step {steps}: the program ended with the launcher")
        finally:
            open(go, "wb").close()
            held.kill()
            end_launcher_and_program(held.proc, child)
    print(f"a request to end at each of the {window + 1} instructions from the mask's restoring to the wait")


# ---------------------------------------------------------------- a held launcher killed while its child is unborn

def run_held_launcher_killed_after_each_call_before_untie(ctx):
    # A launcher that holds its child at the gate (its children start in a
    # PID namespace of their own), killed (SIGKILL) at the exit of each
    # system call from its marker's write to its first look at whether the
    # child has let go of it, while the child has not run a single
    # instruction yet: as on a busy machine, where a new child may not have
    # been scheduled at all before its launcher dies. The child has then not
    # tied itself to the launcher by its parent-death signal, and only the
    # gate tells it the launcher is gone. Whatever the call, once the child
    # runs, the output reaches its end and nothing is left: a child left at
    # a closed gate that nothing will open or clear holds the caller's
    # output for good.
    if subprocess.run(["unshare", "--pid", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        raise Skipped("this machine gives no PID namespace (unshare --pid) to this user")
    leftovers = become_subreaper(ctx, ctx.tmp)
    names = syscall_names()
    numbers = {name: number for number, name in names.items()}
    write, waitid = numbers.get("write"), numbers.get("waitid")
    if write is None or waitid is None:
        raise Skipped("this machine's system call numbers are not installed (kernel headers)")
    command = ["unshare", "--pid"] + ctx.command([":{child} out started"])
    outcomes = []
    after_marker = 0
    while True:
        held = LauncherWithChildHeldAtBirth(command, stdout=subprocess.PIPE, bufsize=0, env=NO_LEAK_CHECK)
        child = None
        try:
            index = 0
            while held.step_to(index) and write not in held.calls:
                index += 1
            expect(held.ended is None, f"the launcher ended without writing its marker: status {held.ended}")
            marker_at = index
            index += after_marker
            expect(held.step_to(index), f"call {after_marker} after the marker: the launcher ended first")
            call = held.calls[index]
            held.finish_call()
            child = held.child()
            expect(child is not None, f"call {after_marker} after the marker: the launcher has no child held at "
                                      f"its birth: {held.calls[marker_at:]}")
            held.kill()
            held.release_child(child)
            output = read_to_end(held.proc.stdout.fileno(), 20)
            if output is None:
                raise Failure(f"killed at the exit of {names.get(call, call)} ({after_marker} calls after "
                              f"the marker): no end of output within 20s: child {signal_state(child)}")
            left = leftovers()
            expect(not left, f"killed at the exit of {names.get(call, call)}: left behind {left}")
            outcomes.append(f"{names.get(call, call)}: {'ran' if b'started' in output else 'not run'}")
        finally:
            if child:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGKILL)
            held.kill()
            held.proc.stdout.close()
        if call == waitid:
            break
        after_marker += 1
        expect(after_marker < 200, f"no look at the child within 200 calls after the marker: {outcomes}")
    print("killed at the exit of each call from the marker's write: " + ", ".join(outcomes))
