"""The x86-64 launcher under tools that run it on a processor of their own
making: qemu-user (qemu-x86_64-static) and valgrind (memcheck, and memcheck
following the program too). Neither can give a child the launcher's memory,
so there announce mode forks a child and holds it at its gate until the
marker is out; plain mode's spawn becomes a fork too. One table, each case
(CASES) through each tool (TOOLS), a row each, named emulated_<tool>_<case>.

Whatever the tool, a run is what it is natively: the marker, then the
program, status 1; a failed start is status 0 with nothing written (or, held,
with the marker alone); the program gets its arguments, its input and its
pid as named; a launcher that dies before the program runs takes the
unstarted child with it, one that dies after leaves the program running; and
nothing is ever left behind, stopped or waiting at a gate: this process is a
subreaper, so whatever the launcher or the tool leaves comes here.

The windows are built, not waited for: a full pipe holds the launcher in its
marker write, with the child at its gate; a SIGSTOP holds the child there.

To add a tool: a Tool in TOOLS; a case: a run_ function and its name in
CASES. Every pair becomes a row.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass

from harness import (BINARY_INPUT, MODES, NATIVE, Case, expect, expect_announced_child, Failure, mode_name,
                     program_output, Skipped, split_marker)
from kernel import FUTEX_CALL, WRITE_CALL
from procfs import call_with_arguments, children_of, in_call, process_state, signal_state
from leftovers import become_subreaper
from pipes import fill_pipe, read_line_from, read_to_end


@dataclass
class Tool:
    name: str
    programs: tuple    # the tool's program, by the names it may be installed under
    options: tuple = ()


TOOLS = [
    Tool("qemu", ("qemu-x86_64-static", "qemu-x86_64")),
    # -q: valgrind writes nothing unless it finds an error in the launcher.
    Tool("valgrind", ("valgrind",), ("-q",)),
    # The program runs under valgrind too, which takes over its exec.
    Tool("valgrind_children", ("valgrind",), ("-q", "--trace-children=yes")),
]


def cases():
    return [
        Case(f"emulated_{tool.name}_{name}", [], NATIVE,
             run=lambda ctx, tool=tool, run=run: run_under_tool(ctx, tool, run),
             # Under valgrind or qemu-user the launcher runs many times slower, and far slower
             # again on a busy machine: emulated_valgrind_children_in_a_row took 8 to 14 seconds
             # alone and over 120 beside other test runs at a load of three times the
             # processors. Each of its runs has a bound of its own.
             timeout=600, racy=name in RACY_CASES)
        for tool in TOOLS for name, run in CASES.items()
    ]


X86_64 = 62  # e_machine of an x86-64 ELF file


def run_under_tool(ctx, tool, run):
    with open(ctx.launcher[0], "rb") as f:
        launcher = f.read()
    if launcher[:4] != b"\x7fELF" or int.from_bytes(launcher[18:20], "little") != X86_64:
        raise Skipped("these rows run the x86-64 launcher; this build is not one")
    # The sanitizer runtime, whose entry every instrumented file calls: its
    # shadow memory cannot be had under valgrind or qemu-user (valgrind
    # refuses the runtime, and qemu-user never gets the launcher going).
    if b"__asan_init" in launcher:
        raise Skipped("a sanitizer build: AddressSanitizer's shadow memory cannot be had under valgrind or qemu-user")
    found = next((shutil.which(p) for p in tool.programs if shutil.which(p)), None)
    # scripts/deps installs the tools: a missing one is a machine set up wrong.
    expect(found, f"{' or '.join(tool.programs)} is not installed (scripts/deps installs it)")
    ctx.launcher = [found, *tool.options] + ctx.launcher
    ctx.held_launcher = [found, *tool.options] + ctx.held_launcher
    ctx.tool = tool
    ctx.leftovers = become_subreaper(ctx, ctx.tmp)
    try:
        run(ctx)
    finally:
        # What the launcher, its child or the tool left behind reaches this
        # process; the program has ended with its launcher in every case.
        left = ctx.leftovers(5)
    expect(not left, f"left behind: {left}")


def expect_status(result, status, what):
    expect(result.status == status, f"{what}: status {result.status}, expected {status}; "
                                    f"stdout {result.stdout[:200]!r}, stderr {result.stderr[:300]!r}")
    expect(result.stderr == b"", f"{what}: stderr {result.stderr[:300]!r}")


# ---------------------------------------------------------------- runs to their end

def run_announced(ctx):
    # The marker first, naming the program's own pid, then the program.
    result = ctx.run([":{child} pid out hello"])
    expect_status(result, 1, "announced")
    expect_announced_child(result.stdout, b"hello\n")


def run_plain(ctx):
    result = ctx.run(["{child} out hello exit 5"])
    expect_status(result, 1, "plain")
    expect(result.stdout == b"hello\n", f"plain: stdout {result.stdout!r}")


def run_failed_start(ctx, prefix):
    # A program that cannot be started, by each way an exec fails: status 0,
    # and nothing written; announced, the marker alone is allowed too, since
    # a held child fails its exec after its marker.
    not_executable = os.path.join(ctx.tmp, "not-executable")
    unloadable = os.path.join(ctx.tmp, "unloadable")
    for path, content, mode in ((not_executable, b"#!/bin/sh\necho ran\n", 0o644),
                                (unloadable, b"\x00\x01 no format the kernel knows", 0o755)):
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
    programs = {
        "missing on PATH": "no-such-program-4711",
        "missing path": os.path.join(ctx.tmp, "no-such-program"),
        "not executable": not_executable,
        "no format the kernel loads": unloadable,
        "a folder": ctx.tmp,
    }
    for what, program in programs.items():
        result = ctx.run([f"{prefix}{program} out ran"])
        expect_status(result, 0, what)
        if prefix and result.stdout:
            pid, rest = split_marker(result.stdout)
            expect(rest == b"", f"{what}: after the marker {rest!r}")
        else:
            expect(result.stdout == b"", f"{what}: stdout {result.stdout!r}")


def run_program_ending_127(ctx, prefix):
    # The status a failed exec leaves, given by a program that did start: a
    # start all the same (status 1).
    result = ctx.run([f"{prefix}{{child}} out ran exit 127"])
    expect_status(result, 1, mode_name(prefix))
    rest = program_output(result.stdout, prefix)
    expect(rest == b"ran\n", f"after the start {rest!r}")


ARGUMENTS = ('{child} args "a b" c\\"d e\\\\\\\\"f g" "" \xfc\u20ac "tab\there" $HOME|*> back\\slash\\',
             [b"args", b"a b", b'c"d', b"e\\\\f g", b"", "\xfc\u20ac".encode(), b"tab\there", b"$HOME|*>",
              b"back\\slash\\"])


def run_arguments_byte_exact(ctx, prefix):
    text, words = ARGUMENTS
    expected = b"".join(b"arg=[" + word + b"]\n" for word in words)
    result = ctx.run([prefix + text])
    expect_status(result, 1, mode_name(prefix))
    rest = program_output(result.stdout, prefix)
    expect(rest == expected, f"the program got {rest!r}, expected {expected!r}")


def run_stdin_passes(ctx, prefix):
    result = ctx.run([prefix + "{child} pid echo"], stdin=BINARY_INPUT)
    expect_status(result, 1, mode_name(prefix))
    if prefix:
        expect_announced_child(result.stdout, BINARY_INPUT)
    else:
        pid_line = result.stdout[:-len(BINARY_INPUT)]
        expect(re.fullmatch(rb"pid=[1-9][0-9]*\n", pid_line) and result.stdout.endswith(BINARY_INPUT),
               f"plain: stdout {result.stdout[:100]!r}...")


def run_in_a_row(ctx):
    # Many starts in a row, each alone: each ends with its program, and
    # nothing of one is left when the next begins.
    for attempt in range(10):
        mode = ":" if attempt % 2 else ""
        result = ctx.run([mode + "{child} out run%d" % attempt])
        expect_status(result, 1, f"run {attempt}")
        rest = split_marker(result.stdout)[1] if mode else result.stdout
        expect(rest == b"run%d\n" % attempt, f"run {attempt}: {result.stdout!r}")
        left = ctx.leftovers(5)
        expect(not left, f"run {attempt}: left behind: {left}")


# ---------------------------------------------------------------- a launcher held in its marker write

FUTEX_WAIT, GATE_CLOSED = 0, 0xffffffff


def at_gate(pid):
    """True while the child waits at its gate: a shared futex wait on the
    closed gate (a tool's own locks wait on private ones)."""
    call = call_with_arguments(pid)
    return bool(call) and call[0] == FUTEX_CALL and call[2] == FUTEX_WAIT and call[3] & 0xffffffff == GATE_CLOSED


def where(proc, child):
    return f"launcher {signal_state(proc.pid)}, in call {in_call(proc.pid)}; " + (
        f"child {signal_state(child)}, in call {in_call(child)}" if child else
        f"children {children_of(proc.pid)}")


class HeldRun:
    """The launcher on a full pipe, held in its marker write; its child, a
    fork, waiting at its gate."""

    def __init__(self, ctx, program_words):
        self.ran = os.path.join(ctx.tmp, "ran")
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.ran)
        self.read_end, write_end = os.pipe()
        self.filled = fill_pipe(write_end)
        # In a process group of its own: a child stopped in the group that the
        # suite's rows share would get SIGHUP and SIGCONT from the kernel
        # whenever another row's process, ending, left that group orphaned.
        self.proc = subprocess.Popen(ctx.command([f":{{child}} touch {self.ran} {program_words}"]),
                                     stdout=write_end, stderr=subprocess.PIPE, process_group=0)
        os.close(write_end)
        self.child = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            children = children_of(self.proc.pid)
            if in_call(self.proc.pid) == (WRITE_CALL, 1) and len(children) == 1 and at_gate(children[0]):
                self.child = children[0]
                break
            time.sleep(0.005)
        expect(self.child, f"no launcher in its marker write with its child at the gate within 20s: "
                           f"{where(self.proc, None)}")
        expect(not os.path.exists(self.ran), "the program ran with its marker not out")

    def drain(self):
        """Takes the filling out of the pipe: the marker can go out."""
        left = self.filled
        while left:
            left -= len(os.read(self.read_end, min(left, 65536)))

    def wait_for_end(self, what):
        """The launcher's status, once it has ended; its stderr must be empty."""
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the launcher did not end within 20s: {where(self.proc, self.child)}")
        # The launcher's standard error reaches its end once every process
        # that shares it has ended: a child left behind holds it open.
        errors = read_to_end(self.proc.stderr.fileno(), 20)
        expect(errors is not None, f"{what}: the launcher's stderr is still open 20s after it ended "
                                   f"(status {self.proc.returncode}): {where(self.proc, self.child)}")
        expect(errors == b"", f"{what}: stderr {errors[-300:]!r}")
        return self.proc.returncode

    def wait_for_child_end(self, what):
        deadline = time.monotonic() + 20
        while process_state(self.child) not in ("Z", None):
            expect(time.monotonic() < deadline, f"{what}: the child is still there 20s after its launcher: "
                                                f"{signal_state(self.child)}")
            time.sleep(0.005)

    def close(self):
        if self.proc.poll() is None:
            if self.child:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.child, signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.read_end)


def run_killed_in_marker_write(ctx):
    # A launcher killed while its marker waits for room takes the unstarted
    # child with it: by SIGKILL, and by each request to end, which ends it at
    # once there. Nothing is written, the program never runs.
    for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        what = sig.name
        held = HeldRun(ctx, "out ran")
        try:
            held.proc.send_signal(sig)
            status = held.wait_for_end(what)
            expect(status == -sig, f"{what}: status {status}: {where(held.proc, held.child)}")
            held.wait_for_child_end(what)
            held.drain()
            rest = read_to_end(held.read_end, 20)
            expect(rest == b"", f"{what}: after the filling {rest!r}")
            expect(not os.path.exists(held.ran), f"{what}: the program ran")
        finally:
            held.close()
        left = ctx.leftovers(5)
        expect(not left, f"{what}: left behind: {left}")


def run_full_pipe_holds_program(ctx):
    # The launcher stopped and continued from outside while its marker waits
    # for room: the child stays at its gate; once there is room, the marker
    # and then the program.
    held = HeldRun(ctx, "pid out ran")
    try:
        held.proc.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + 20
        while process_state(held.proc.pid) != "T":
            expect(time.monotonic() < deadline, f"the launcher did not stop: {where(held.proc, held.child)}")
            time.sleep(0.005)
        held.proc.send_signal(signal.SIGCONT)
        time.sleep(0.2)
        expect(not os.path.exists(held.ran), f"the program ran before its marker: {where(held.proc, held.child)}")
        held.drain()
        output = read_to_end(held.read_end, 20)
        expect(output is not None, f"no end of output within 20s: {where(held.proc, held.child)}")
        status = held.wait_for_end("after the marker")
        expect(status == 1, f"status {status}")
        expect_announced_child(output, b"ran\n")
        expect(split_marker(output)[0] == held.child, f"the child at the gate was {held.child}: {output!r}")
    finally:
        held.close()


def run_ending_signal_while_held(ctx):
    # The child stopped at its gate, so that the launcher, its marker out,
    # waits for it to pass. A request to end the launcher waits until the
    # program is past its exec, and then ends it: a marker never names a
    # program that does not run. SIGKILL takes the child with it, as
    # documented, and leaves nothing stopped at the gate.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
        what = sig.name
        held = HeldRun(ctx, "out ran")
        try:
            os.kill(held.child, signal.SIGSTOP)
            deadline = time.monotonic() + 20
            while process_state(held.child) != "T":
                expect(time.monotonic() < deadline, f"{what}: the child did not stop: {where(held.proc, held.child)}")
                time.sleep(0.005)
            held.drain()
            pid, _ = split_marker(read_line_from(held.read_end))
            expect(pid == held.child, f"{what}: the child at the gate was {held.child}, the marker names {pid}")
            held.proc.send_signal(sig)
            if sig != signal.SIGKILL:
                time.sleep(0.5)
                expect(held.proc.poll() is None, f"{what}: the launcher ended with its program stopped before "
                                                 f"its exec: status {held.proc.returncode}, "
                                                 f"child {signal_state(held.child)}")
                os.kill(held.child, signal.SIGCONT)
            status = held.wait_for_end(what)
            expect(status == -sig, f"{what}: status {status}")
            rest = read_to_end(held.read_end, 20)
            if sig == signal.SIGKILL:
                held.wait_for_child_end(what)
                expect(rest == b"" and not os.path.exists(held.ran), f"{what}: the program ran: {rest!r}")
            else:
                expect(rest == b"ran\n" and os.path.exists(held.ran), f"{what}: the program did not run: {rest!r}")
        finally:
            held.close()
        left = ctx.leftovers(5)
        expect(not left, f"{what}: left behind: {left}")


def run_killed_after_start(ctx):
    # Once the program has started, a launcher killed leaves it running.
    go = os.path.join(ctx.tmp, "go")
    with contextlib.suppress(FileNotFoundError):
        os.remove(go)
    proc = subprocess.Popen(ctx.command([f":{{child}} out started wait-for {go} out finished"]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pid, _ = split_marker(read_line_from(proc.stdout.fileno()))
        expect(read_line_from(proc.stdout.fileno()) == b"started\n", "the program did not start")
        proc.kill()
        proc.wait(timeout=20)
        expect(process_state(pid) not in ("Z", None), f"the program ended with its launcher: {signal_state(pid)}")
        open(go, "wb").close()
        rest = read_to_end(proc.stdout.fileno(), 20)
        expect(rest == b"finished\n", f"the program, left running, wrote {rest!r}")
    finally:
        open(go, "wb").close()
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


# A case of both modes is a row for each: run(ctx, prefix).
IN_BOTH_MODES = {
    "failed_start": run_failed_start,
    "program_ending_127": run_program_ending_127,
    "arguments_byte_exact": run_arguments_byte_exact,
    "stdin_passes": run_stdin_passes,
}

# ---------------------------------------------------------------- launcher-held, its child at its gate

def start_held(ctx):
    """launcher-held, in a process group of its own (see HeldRun), read up to
    its marker: the process, the named child, and the program's mark."""
    ran = os.path.join(ctx.tmp, f"ran-{time.monotonic_ns()}")
    proc = subprocess.Popen(ctx.held_command([f":{{child}} touch {ran} out started"]), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, process_group=0)
    child, _ = split_marker(read_line_from(proc.stdout.fileno(), 60))
    return proc, child, ran


def run_held_released(ctx):
    # The child stopped at its gate at the marker, and the program not run,
    # until a SIGCONT releases it.
    proc, child, ran = start_held(ctx)
    try:
        expect(process_state(child) == "T", f"at the marker the child is not stopped: {signal_state(child)}")
        time.sleep(0.3)
        expect(not os.path.exists(ran), "the held program ran")
        os.kill(child, signal.SIGCONT)
        rest = read_to_end(proc.stdout.fileno(), 60)
        expect(rest == b"started\n", f"after the release {rest!r}: launcher {signal_state(proc.pid)}, "
                                     f"child {signal_state(child)}")
        expect(proc.wait(timeout=60) == 1, f"status {proc.returncode}")
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(child, signal.SIGKILL)
        proc.kill()
        proc.communicate()


def run_held_launcher_killed(ctx):
    # The launcher killed during the hold: the child, stopped at its gate,
    # goes with it, unrun, and nothing is left.
    proc, child, ran = start_held(ctx)
    try:
        expect(process_state(child) == "T", f"at the marker the child is not stopped: {signal_state(child)}")
        proc.kill()
        proc.communicate(timeout=60)
        left = ctx.leftovers(20)
        expect(not left, f"left behind: {left}")
        expect(not os.path.exists(ran), "the held program ran")
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(child, signal.SIGKILL)
        proc.kill()
        proc.communicate()


CASES = {
    "announced": run_announced,
    "plain": run_plain,
    **{f"{name}_{mode}": lambda ctx, run=run, prefix=prefix: run(ctx, prefix)
       for name, run in IN_BOTH_MODES.items() for mode, prefix in MODES},
    # Its runs alternate the modes: nothing of one may be left for the next.
    "in_a_row": run_in_a_row,
    "killed_in_marker_write": run_killed_in_marker_write,
    "full_pipe_holds_program": run_full_pipe_holds_program,
    "ending_signal_while_held": run_ending_signal_while_held,
    "killed_after_start": run_killed_after_start,
    "held_released": run_held_released,
    "held_launcher_killed": run_held_launcher_killed,
}

# The cases that kill, stop or signal the launcher or its child while they run.
RACY_CASES = {"killed_in_marker_write", "full_pipe_holds_program", "ending_signal_while_held", "killed_after_start",
              "held_launcher_killed"}
