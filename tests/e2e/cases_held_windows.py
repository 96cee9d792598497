"""End-to-end rows of launcher-held.exe under Wine: the announced program held
after its marker until its reader releases it through its pipe,
\\\\.\\pipe\\launcher-held-<PID>. Every row's program creates a file as its
first act (or reports what was set on it), so that a program that ran while
it should have been held shows; a row that kills says where each process
stood. The Windows side of each row is tests/child/testcaller.cpp: release
clients, a caller that kills, one that squats the pipe names, one whose
reader goes away.

To add a case: a row in cases() below and a run_ function further down.
"""

import contextlib
import os
import pty
import re
import select
import signal
import subprocess
import time

from harness import WINDOWS, Case, expect, Failure, split_marker
from pipes import fill_pipe, read_line, read_line_from, read_to_end
from procfs import described, proc_file, processes_tagged


def cases():
    return [
        *[Case(f"held_released_by_{how}", [], WINDOWS, run=lambda ctx, how=how: run_released_by(ctx, how))
          for how in RELEASES],
        Case("held_zero_byte_write_does_not_release", [], WINDOWS, run=run_zero_byte_write),
        Case("held_priority_and_affinity_set_while_held", [], WINDOWS, run=run_priority_set_while_held),
        # Alone: it takes every name that a launcher-held.exe of another row
        # would create.
        Case("held_squatted_name_released_at_once", [], WINDOWS, run=run_squatted_name, serial=True),
        *[Case(f"held_marker_not_written_{where}", [], WINDOWS, run=lambda ctx, where=where: run_marker_lost(ctx, where))
          for where in ("unix_reader_gone", "stdout_closed", "windows_reader_gone")],
        Case("held_windows_reader_gone_releases", [], WINDOWS, run=run_windows_reader_gone),
        Case("held_unix_reader_gone_stays_held", [], WINDOWS, run=run_unix_reader_gone),
        Case("held_marker_waits_on_full_output", [], WINDOWS, run=run_full_output, racy=True),
        Case("held_console_ctrl_c_ends_unrun", [], WINDOWS, run=run_console_ctrl_c, racy=True),
        Case("held_program_ended_while_held", [], WINDOWS, run=run_program_ended_while_held, racy=True),
        *[Case(f"held_launcher_{how}_{when}", [], WINDOWS,
               run=lambda ctx, how=how, when=when: run_launcher_killed(ctx, how, when), racy=True)
          for how in ("terminated", "taskkilled", "unix_killed") for when in ("holding", "released")],
        # One row at a time, as the kill rows of cases_windows.py: Wine can
        # hang a process it is creating for another killed caller.
        Case("held_launcher_killed_as_child_appears", [], WINDOWS,
             run=lambda ctx: run_killed_repeatedly(ctx, "kill-at-child", 8), serial=True, racy=True),
        Case("held_launcher_killed_at_random", [], WINDOWS,
             run=lambda ctx: run_killed_repeatedly(ctx, "kill-at-random", 8), serial=True, racy=True),
        Case("held_plain_mode_as_launcher", [], WINDOWS, run=run_plain_mode),
    ]


# ---------------------------------------------------------------- helpers

def pipe_name(pid):
    return "\\\\.\\pipe\\launcher-held-%d" % pid


def testcaller(ctx, *words):
    return [ctx.launcher[0], os.path.join(ctx.build, "testcaller.exe"), *words]


def command_file(ctx, command_line):
    """The caller's command line for its child, in the file the caller reads."""
    path = os.path.join(ctx.tmp, "command-line")
    with open(path, "wb") as f:
        f.write(command_line.encode("utf-16-le"))
    return ctx.path(path)


def release(ctx, pid, how="write", **run):
    return subprocess.run(testcaller(ctx, "release", str(pid), how), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, **run)


def ran_file(ctx):
    return os.path.join(ctx.tmp, "ran")


def held_launch(ctx, text, **popen):
    """launcher-held.exe ":<text>" with its output on a pipe of this row's."""
    return subprocess.Popen(ctx.held_command([":" + text]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)


def marker_pid(proc):
    """The PID of the marker that must come first on the launcher's output."""
    return split_marker(read_line(proc.stdout, 60))[0]


def expect_not_ran(ctx, moment, where=lambda: ""):
    expect(not os.path.exists(ran_file(ctx)), f"the program ran {moment}{where()}")


def expect_ran(ctx, moment):
    # The program's first act, once it runs: a loaded machine can take a
    # moment to schedule it.
    deadline = time.monotonic() + 30
    while not os.path.exists(ran_file(ctx)) and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(os.path.exists(ran_file(ctx)), f"the program did not run {moment}")


def finish(proc, seconds=60):
    """The launcher's status and what it wrote after what was read."""
    try:
        output, errors = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise Failure(f"the launcher did not end within {seconds}s") from None
    expect(errors == b"", f"the launcher wrote to standard error: {errors[:300]!r}")
    return proc.returncode, output


def ended_quietly(proc):
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


def leftovers(tag, seconds=20):
    """The Unix sides of the row's processes (by `tag`, a path in their
    command lines) still there after `seconds`, described, then ended."""
    deadline = time.monotonic() + seconds
    while processes_tagged(tag) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = processes_tagged(tag)
    where = [f"{pid}: {described(pid)}" for pid in left]
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return where


# ---------------------------------------------------------------- releases

# The clients that release the program: each connects to the pipe and
# writes, or closes, or ends while connected. "duplex" opens the pipe as
# libuv (Node.js's net.connect) and .NET's NamedPipeClientStream do, for
# reading and writing, overlapped; "twice" tries a second connection while
# the first is open, which the pipe's one instance refuses; "cmd" is
# cmd.exe's redirection, `cmd /c "echo.>\\.\pipe\launcher-held-<PID>"`.
RELEASES = ("write", "close", "duplex", "exit", "twice", "cmd")


def run_released_by(ctx, how):
    # Held at the marker and after it: the program's first act, creating a
    # file, has not happened, a moment later neither; the release lets it
    # run, and its pipe is gone once it runs. That is looked at while the
    # program still runs (it waits for the file `go`): once it has ended,
    # its PID can be another program's, and so can the pipe of that name,
    # a launcher-held.exe's of another row.
    go = os.path.join(ctx.tmp, "go")
    proc = held_launch(ctx, f"{ctx.child} touch {ctx.path(ran_file(ctx))} out released wait-for {ctx.path(go)}")
    try:
        pid = marker_pid(proc)
        expect_not_ran(ctx, "before its marker was read")
        time.sleep(0.5)
        expect_not_ran(ctx, "without a release")
        if how == "cmd":
            client = subprocess.run([ctx.launcher[0], "cmd", "/c", "echo.>" + pipe_name(pid)], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=60)
        else:
            client = release(ctx, pid, how)
        # Wine's cmd.exe says "Invalid function." after its redirection to
        # a pipe, and still ends with 0.
        expect(client.returncode == 0, f"the {how} client ended with {client.returncode}: {client.stderr[:300]!r}")
        if how == "twice":
            # ERROR_PIPE_BUSY
            expect(client.stdout == b"second=231\n", f"a second client while the first was connected: "
                                                     f"{client.stdout!r}")
        expect(read_line(proc.stdout, 60) == b"released\n", "the program's line did not come after the release")
        expect_ran(ctx, "after the release")
        again = release(ctx, pid)
        expect(again.returncode == 2 and b"error 2\r\n" in again.stderr,
               f"a client after the release found the pipe: status {again.returncode}, {again.stderr[:200]!r}")
        with open(go, "w"):
            pass
        status, rest = finish(proc)
        expect((status, rest) == (1, b""), f"status {status}, then {rest!r}")
    finally:
        ended_quietly(proc)


def run_zero_byte_write(ctx):
    # A zero-byte write completes no read of the launcher's (Wine 8, as
    # Windows does for a byte pipe): it is not a release, and the client's
    # close that follows is.
    proc = held_launch(ctx, f"{ctx.child} touch {ctx.path(ran_file(ctx))}")
    client = None
    try:
        pid = marker_pid(proc)
        client = subprocess.Popen(testcaller(ctx, "release", str(pid), "zero"), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        expect(read_line(client.stdout, 60) == b"zero-written\n", "the client did not write")
        time.sleep(0.5)
        expect_not_ran(ctx, "after a zero-byte write")
        client.stdin.write(b"close\n")
        client.stdin.close()
        expect(client.wait(60) == 0, f"the client ended with {client.returncode}")
        expect_ran(ctx, "after the client closed")
        status, rest = finish(proc)
        expect((status, rest) == (1, b""), f"status {status}, then {rest!r}")
    finally:
        if client and client.poll() is None:
            client.kill()
        ended_quietly(proc)


def run_priority_set_while_held(ctx):
    # What is set on the held program is in force when its first word runs:
    # a priority class and a processor affinity, set by another process
    # after the marker and before the release (as a reader would), each run.
    for run in range(3):
        proc = held_launch(ctx, f"{ctx.child} priority")
        try:
            pid = marker_pid(proc)
            setting = subprocess.run(testcaller(ctx, "set", str(pid), "4000", "1"), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=60)
            expect(setting.returncode == 0, f"run {run}: setting failed: {setting.stderr[:300]!r}")
            expect(release(ctx, pid).returncode == 0, f"run {run}: the release failed")
            status, rest = finish(proc)
            expect((status, rest) == (1, b"priority=0x4000 affinity=0x1\n"),
                   f"run {run}: status {status}, the program reported {rest!r}")
        finally:
            ended_quietly(proc)


def run_squatted_name(ctx):
    # Another process holds the name first. Which PID the program will get
    # is not known ahead, so the caller takes every name that a process ID
    # of this prefix can make, then starts the launcher: the launcher's own
    # pipe cannot be created, and it lets the program go at once after the
    # marker, as launcher.exe would, rather than hold a program whose
    # clients would reach the squatter.
    proc = subprocess.run(testcaller(ctx, "squat", command_file(ctx, 'launcher-held.exe ":testchild touch '
                                                                      f'{ctx.path(ran_file(ctx))} pid"')),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=100)
    expect(proc.stderr.startswith(b"squatted=16383 first-failure=0"), f"the squatter: {proc.stderr[:300]!r}")
    expect(proc.returncode == 1, f"status {proc.returncode}")
    pid, rest = split_marker(proc.stdout)
    expect(pid % 4 == 0 and 4 <= pid <= 65532, f"PID {pid} is outside the names squatted")
    expect(rest == b"pid=%d\n" % pid, f"after the marker {rest!r}")
    expect(os.path.exists(ran_file(ctx)), "the program did not run")


# ---------------------------------------------------------------- the reader

def run_marker_lost(ctx, where):
    # A marker that cannot be written names no PID to a reader, so the
    # program is not held: it runs as after launcher.exe. The reader gone
    # before the start (a Unix pipe, or a Windows pipe of a Windows caller),
    # or standard output closed.
    text = f":{ctx.child} touch {ctx.path(ran_file(ctx))}"
    if where == "windows_reader_gone":
        proc = subprocess.run(testcaller(ctx, "reader-closed-first",
                                         command_file(ctx, f'launcher-held.exe "{ctx.expand(text)}"')),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=100)
        status = proc.returncode
    elif where == "unix_reader_gone":
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            status = subprocess.run(ctx.held_command([text]), stdout=write_end, stderr=subprocess.PIPE,
                                    timeout=60).returncode
        finally:
            os.close(write_end)
    else:
        status = subprocess.run(ctx.held_command([text]), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=60, preexec_fn=lambda: os.close(1)).returncode
    expect(status == 1, f"status {status}")
    expect(os.path.exists(ran_file(ctx)), "the program did not run")


def run_windows_reader_gone(ctx):
    # The reader of a Windows pipe (as a Windows caller hands over) closes
    # its end after the marker: the launcher sees the pipe closing and lets
    # the program go.
    text = f":{ctx.child} touch {ctx.path(ran_file(ctx))}"
    proc = subprocess.run(testcaller(ctx, "close-reader", command_file(ctx, f'launcher-held.exe "{ctx.expand(text)}"')),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=100)
    split_marker(proc.stdout)
    expect(proc.returncode == 1, f"status {proc.returncode} (3: the launcher went on holding)")
    expect(os.path.exists(ran_file(ctx)), "the program did not run")


def run_unix_reader_gone(ctx):
    # The reader of a Unix pipe closes it after the marker: Wine shows no
    # Windows program that it did (a zero-byte write still succeeds, the
    # pipe's state is not given), so the program stays held, and a client
    # still releases it.
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(ctx.held_command([f":{ctx.child} touch {ctx.path(ran_file(ctx))}"]), stdout=write_end,
                            stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        pid = split_marker(read_line_from(read_end, 60))[0]
        os.close(read_end)
        read_end = None
        time.sleep(1)
        expect(proc.poll() is None, f"the launcher ended with {proc.returncode}")
        expect_not_ran(ctx, "once the reader was gone")
        expect(release(ctx, pid).returncode == 0, "the release failed")
        expect_ran(ctx, "after the release")
        status, rest = finish(proc)
        expect(status == 1, f"status {status}")
    finally:
        if read_end is not None:
            os.close(read_end)
        ended_quietly(proc)


def writing_blocked(pid):
    """Whether a thread of the process sits in a write to a full pipe."""
    with contextlib.suppress(FileNotFoundError):
        return any(b"pipe_write" in (proc_file(f"{pid}/task/{task}", "wchan") or b"")
                   for task in os.listdir(f"/proc/{pid}/task"))
    return False


def run_full_output(ctx):
    # A full output: the marker waits for room, the program suspended; once
    # the reader drains the pipe, the marker comes whole, and the program
    # is held as after any marker.
    read_end, write_end = os.pipe()
    filled = fill_pipe(write_end)
    proc = subprocess.Popen(ctx.held_command([f":{ctx.child} touch {ctx.path(ran_file(ctx))} out after"]),
                            stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        deadline = time.monotonic() + 60
        while not writing_blocked(proc.pid) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        expect(writing_blocked(proc.pid), f"the launcher was never seen blocked in its marker write: "
                                          f"{described(proc.pid) if proc.poll() is None else proc.returncode}")
        expect_not_ran(ctx, "while its marker waited")
        drained = os.read(read_end, filled)
        while len(drained) < filled:
            drained += os.read(read_end, filled - len(drained))
        pid = split_marker(read_line_from(read_end, 60))[0]
        time.sleep(0.5)
        expect_not_ran(ctx, "after its marker, without a release")
        expect(release(ctx, pid).returncode == 0, "the release failed")
        expect(read_line_from(read_end, 60) == b"after\n", "the program's line did not come")
        status, _ = finish(proc)
        expect(status == 1, f"status {status}")
    finally:
        os.close(read_end)
        ended_quietly(proc)


def run_console_ctrl_c(ctx):
    # On a console (Wine makes one of a terminal) there is no reader to go
    # away but the console itself: Ctrl+C there ends the launcher by the
    # system's default handler, and the guard job ends the program with it,
    # never having run. The launcher runs on a terminal of this row's own.
    ran = ran_file(ctx)
    tag = ctx.path(ran).encode()
    launcher, terminal = pty.fork()
    if launcher == 0:
        os.execvp(ctx.held_launcher[0], ctx.held_command([f":{ctx.child} touch {ctx.path(ran)}"]))
    try:
        shown = b""
        deadline = time.monotonic() + 60
        while not re.search(rb"### PID=\d+ ###", shown) and time.monotonic() < deadline:
            if select.select([terminal], [], [], 0.2)[0]:
                shown += os.read(terminal, 4096)
        expect(re.search(rb"### PID=\d+ ###", shown), f"no marker on the terminal: {shown[:200]!r}")
        held = processes_tagged(tag)
        expect(len(held) == 2, f"while held, expected the launcher and its program: "
                               f"{'; '.join(described(pid) for pid in held) or 'none'}")
        os.write(terminal, b"\x03")
        deadline = time.monotonic() + 30
        while not os.waitpid(launcher, os.WNOHANG)[0]:
            expect(time.monotonic() < deadline, "the launcher did not end within 30s of Ctrl+C")
            if select.select([terminal], [], [], 0.1)[0]:
                with contextlib.suppress(OSError):
                    os.read(terminal, 4096)
        launcher = None
        where = "; ".join(leftovers(tag))
        expect(not where, f"left behind: {where}")
        expect_not_ran(ctx, "although its launcher was ended by Ctrl+C while it held it")
    finally:
        os.close(terminal)
        if launcher:
            with contextlib.suppress(ProcessLookupError):
                os.kill(launcher, signal.SIGKILL)
            os.waitpid(launcher, 0)
        leftovers(tag, 0)


def run_program_ended_while_held(ctx):
    # The program is ended from outside while held (taskkill /F on the
    # marker's PID): nothing is left to release, and the launcher ends with
    # 1, its ordinary end.
    proc = held_launch(ctx, f"{ctx.child} touch {ctx.path(ran_file(ctx))}")
    try:
        pid = marker_pid(proc)
        kill = subprocess.run([ctx.launcher[0], "taskkill", "/F", "/PID", str(pid)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        expect(kill.returncode == 0, f"taskkill: {kill.returncode} {kill.stdout[:200]!r} {kill.stderr[:200]!r}")
        status, rest = finish(proc)
        expect((status, rest) == (1, b""), f"status {status}, then {rest!r}")
        expect_not_ran(ctx, "although it was ended while held")
    finally:
        ended_quietly(proc)


# ---------------------------------------------------------------- killed launchers

def run_launcher_killed(ctx, how, when):
    # The launcher is killed while it holds the program ("holding", once its
    # marker has been read), or once it has let the program go ("released":
    # the release, the program's first line, and two seconds for the
    # launcher to lift its guard, a step of its own after the resume that
    # nothing outside can see under Wine). Killed while holding, it takes
    # the program with it, unrun: nothing left, suspended or not, and the
    # output reaches its end. Killed after the release, the program runs on.
    # The kill comes from a Windows caller (TerminateProcess), from Wine's
    # taskkill /F, or from Linux (SIGKILL to the launcher's Unix side).
    ran = ran_file(ctx)
    tag = ctx.path(ran).encode()
    text = f"{ctx.child} out running sleep 3 touch {ctx.path(ran)}"
    go = os.path.join(ctx.tmp, "go")
    read_end, write_end = os.pipe()
    if how == "unix_killed":
        proc = subprocess.Popen(ctx.held_command([":" + text]), stdout=write_end, stderr=subprocess.PIPE)
    else:
        caller_how = "kill" if how == "terminated" else "tell-pid"
        proc = subprocess.Popen(testcaller(ctx, caller_how, command_file(ctx, f'launcher-held.exe ":{ctx.expand(text)}"'),
                                           ctx.path(go)), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    caller_pid = None
    try:
        if how == "taskkilled":
            found = re.match(rb"launcher=(\d+)\r?\n", read_line(proc.stderr, 60))
            expect(found, "the caller did not tell the launcher's PID")
            caller_pid = int(found.group(1))
        pid = split_marker(read_line_from(read_end, 60))[0]
        if when == "released":
            expect(release(ctx, pid).returncode == 0, "the release failed")
            expect(read_line_from(read_end, 60) == b"running\n", "the program's first line did not come")
            time.sleep(2)
        if how == "terminated":
            with open(go, "w"):
                pass
        elif how == "taskkilled":
            kill = subprocess.run([ctx.launcher[0], "taskkill", "/F", "/PID", str(caller_pid)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60)
            expect(kill.returncode == 0, f"taskkill: {kill.returncode} {kill.stdout[:200]!r}")
        else:
            os.kill(proc.pid, signal.SIGKILL)
        try:
            caller_status = proc.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher's caller did not end within 60s of the kill: "
                          f"{'; '.join(leftovers(tag, 0)) or 'nothing of the program left'}") from None
        if how == "terminated":
            expect(caller_status == 0, f"the caller ended with {caller_status} (3: the launcher had ended by itself)")
        output = read_to_end(read_end, 30)
        if when == "holding":
            where = "; ".join(leftovers(tag))
            expect(output is not None, f"the output never reached its end: something holds it: {where}")
            expect(not where, f"left behind: {where}")
            expect(output == b"", f"after the marker came {output[:200]!r}")
            expect_not_ran(ctx, "although its launcher was killed while it held it")
        else:
            expect_ran(ctx, "on after its launcher was killed")
            expect(output == b"", f"after the program's line came {output[:200]!r}")
            where = "; ".join(leftovers(tag))
            expect(not where, f"left behind once the program had ended: {where}")
    finally:
        os.close(read_end)
        ended_quietly(proc)
        leftovers(tag, 0)


def run_killed_repeatedly(ctx, when, runs):
    # The caller kills the launcher at one moment of the start, again and
    # again: as soon as the program exists (before its pipe, or with it
    # open and the marker not yet out), or 0 to 200 ms after the start.
    # Nothing releases the program, so none may run, and none may be left
    # suspended. Wine can leave the Unix side of a child it was still
    # creating (known-limits.md), which then holds the caller's pipe: that
    # is counted apart, and ended here.
    ran = ran_file(ctx)
    tag = ctx.path(ran).encode()
    command = command_file(ctx, f'launcher-held.exe ":testchild touch {ctx.path(ran)}"')
    with open(os.path.join(ctx.tmp, "caller-errors"), "w+b") as errors_file:
        try:
            proc = subprocess.run(testcaller(ctx, when, command, ctx.path(ran), str(runs)), stdout=subprocess.PIPE,
                                  stderr=errors_file, timeout=100)
        except subprocess.TimeoutExpired:
            proc = None
        errors_file.seek(0)
        errors = errors_file.read().decode(errors="replace")
    where = "; ".join(leftovers(tag, 0))
    expect(proc is not None, f"the caller did not end within 100s: {where or 'nothing left'}; {errors}")
    found = re.fullmatch(rb"run=(\d+) ended=(\d+) suspended=(\d+) held=(\d+)\n", proc.stdout)
    expect(proc.returncode == 0 and found, f"caller status {proc.returncode}, printed {proc.stdout!r}; {errors}")
    counts = dict(zip(("run", "ended", "suspended", "held"), (int(n) for n in found.groups())))
    print(f"{when}: {counts}; Wine left: {where or 'nothing'}")
    expect(counts["run"] == 0, f"{counts['run']} programs ran with no release: {errors}")
    expect(counts["suspended"] == 0, f"{counts['suspended']} programs left suspended: {errors}")
    expect(not counts["held"] or where, f"the caller's pipe did not reach its end {counts['held']} times, with "
                                        f"nothing of a program left to hold it: {errors}")


# ---------------------------------------------------------------- plain mode

def run_plain_mode(ctx):
    # Without the colon launcher-held.exe is launcher.exe: no marker, no
    # hold, the same output and status; a failed start is the same 0 with
    # nothing written, in both modes.
    expected = {"{child} pid out x": (1, b"pid=N\nx\n"), ":no-such-program": (0, b""), "no-such-program": (0, b"")}
    for text, (status, output) in expected.items():
        held = subprocess.run(ctx.held_command([text]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        plain = subprocess.run(ctx.command([text]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        seen = [(proc.returncode, re.sub(rb"pid=\d+", b"pid=N", proc.stdout), proc.stderr) for proc in (held, plain)]
        expect(seen == [(status, output, b"")] * 2,
               f"{text!r}: launcher-held.exe gave {seen[0]}, launcher.exe {seen[1]}, expected {(status, output)}")
