"""End-to-end rows of launcher-held on Linux: the announced program held
after its marker until its reader releases it.

At the marker the program is loaded (its /proc/<pid>/exe and cmdline are
the program's), stopped (T), untraced, and has run nothing: each row's
program makes a file as its first act, and the file is looked for before
the release. A SIGCONT from anyone releases it; a reader gone releases it;
a launcher that ends in any way during the hold ends it unrun, and nothing
is left behind. The hostile hosts (a filter, no /proc, a PID namespace of
the children's own, ...) are rows of the matrix in cases_hostile.py; the
hosts where the program is held at the gate, before its exec, are here.
"""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from harness import NATIVE, NO_LEAK_CHECK, USES_PTRACE, USES_STRACE, Case, Failure, Skipped, expect, split_marker
from host import build_host, drop_to_nobody, folder_for_all_users, tracing_a_child
from kernel import libc, syscall_names
from leftovers import become_subreaper
from pipes import read_line_from, read_to_end
from procfs import children_of, proc_file, process_state, program_file, signal_state, tracer_of
from tracer import HeldLauncher

PR_SET_PDEATHSIG = 1

# How long a row watches a held program for a sign that it ran: a program
# that is not held makes its file within a few milliseconds.
WATCH_SECONDS = 0.3


def cases():
    return [
        Case("launcher_held_program_waits_for_continue", [], NATIVE, run=run_waits_for_continue),
        Case("launcher_held_plain_and_failed_starts_as_launcher", [], NATIVE, run=run_as_launcher),
        Case("launcher_held_program_state_as_direct_start", [], NATIVE, run=run_state_as_direct_start,
             not_user_emulated=USES_PTRACE),
        Case("launcher_held_reader_gone_releases", [], NATIVE, run=run_reader_gone_releases, racy=True),
        Case("launcher_held_marker_not_out_not_held", [], NATIVE, run=run_marker_not_out_not_held),
        Case("launcher_held_launcher_ended_by_each_signal", [], NATIVE, run=run_launcher_ended_by_each_signal, racy=True),
        Case("launcher_held_launcher_killed_at_each_call", [], NATIVE, run=run_killed_at_each_call, racy=True,
             not_user_emulated=USES_PTRACE, timeout=300),
        Case("launcher_held_continue_at_each_call", [], NATIVE, run=run_continue_at_each_call, racy=True,
             not_user_emulated=USES_PTRACE, timeout=300),
        Case("launcher_held_program_killed_while_held", [], NATIVE, run=run_program_killed_while_held, racy=True),
        Case("launcher_held_job_control", [], NATIVE, run=run_job_control, racy=True),
        Case("launcher_held_at_gate_under_strace", [], NATIVE, run=run_at_gate_under_strace, not_user_emulated=USES_STRACE),
        Case("launcher_held_privileged_program", [], NATIVE, run=run_privileged_program,
             not_user_emulated="qemu-user, started by binfmt_misc, takes no set-user-ID bit from the program"),
        Case("launcher_held_client_strace_sees_first_call", [], NATIVE, run=run_client_strace,
             not_user_emulated=USES_STRACE),
        Case("launcher_held_client_gdb_stops_at_main", [], NATIVE, run=run_client_gdb, not_user_emulated=USES_PTRACE,
             timeout=180),
        Case("launcher_held_client_cgroup_move", [], NATIVE, run=run_client_cgroup),
    ]


# ---------------------------------------------------------------- a held run and where its program stands

class HeldRun:
    """launcher-held started with a program whose first act makes a file,
    read up to its marker."""

    def __init__(self, ctx, more="out started", command=None, wrapper=(), **popen):
        self.ctx = ctx
        self.ran = os.path.join(ctx.tmp, f"ran-{time.monotonic_ns()}")
        text = f":{ctx.child} touch {self.ran} {more}"
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        popen.setdefault("env", NO_LEAK_CHECK)
        # In a process group of its own: a program held (stopped) in the group
        # that the suite's rows share would get SIGHUP and SIGCONT from the
        # kernel whenever another row's process, ending, left that group
        # orphaned: released, and ended by the hang-up before it ran.
        popen.setdefault("process_group", 0)
        self.proc = subprocess.Popen(list(wrapper) + (command or ctx.held_command([text])), **popen)
        self.pid = None

    def read_marker(self):
        line = read_line_from(self.proc.stdout.fileno())
        self.pid, rest = split_marker(line)
        expect(rest == b"", f"more than the marker on its line: {line!r}")
        return self.pid

    def expect_held(self, what="at the marker", image=None):
        """The program stopped, untraced, and not run, for WATCH_SECONDS.
        Under qemu-user the launcher holds it at its gate, before its exec:
        the image is then still the launcher's."""
        pid = self.pid
        state, tracer = process_state(pid), tracer_of(pid)
        expect(state == "T" and tracer == 0,
               f"{what}: the program is {state!r} (tracer {tracer}), not stopped and untraced: {signal_state(pid)}")
        image = image or (self.ctx.held_launcher[0] if self.ctx.user_emulated else self.ctx.child)
        expected = os.stat(image)
        running = program_file(pid)
        expect((running.st_dev, running.st_ino) == (expected.st_dev, expected.st_ino),
               f"{what}: the program file is not {image}: {os.readlink(f'/proc/{pid}/exe')}")
        time.sleep(WATCH_SECONDS)
        expect(not os.path.exists(self.ran), f"{what}: the program ran while held")
        if process_state(pid) != "T":
            program = signal_state(pid)
            launcher = signal_state(self.proc.pid)
            status = self.proc.poll()
            rest = read_to_end(self.proc.stdout.fileno(), 5) if status is not None and self.proc.stdout else None
            raise Failure(f"{what}: the program is no longer stopped: {program}; launcher {launcher}, "
                          f"status {status}, output after the marker {rest!r}")

    def release(self):
        os.kill(self.pid, signal.SIGCONT)

    def finish(self, status=1, after=b"started\n"):
        """The rest of the output, the launcher's status, and the program's mark."""
        rest = read_to_end(self.proc.stdout.fileno(), 20)
        if rest is None:
            raise Failure(f"no end of output within 20s: launcher {signal_state(self.proc.pid)}, "
                          f"program {signal_state(self.pid)}")
        self.proc.stdout.close()
        code = self.proc.wait(timeout=20)
        errors = self.proc.stderr.read() if self.proc.stderr else b""
        expect(code == status, f"launcher status {code}, expected {status}; stderr {errors[-300:]!r}")
        if after is not None:
            expect(rest == after, f"after the marker {rest!r}, expected {after!r}")
        if after:
            expect(os.path.exists(self.ran), "the program did not run after its release")
        return rest

    def end(self):
        for pid in (self.pid, self.proc.pid):
            if pid:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        self.proc.wait()


def expect_unrun_and_gone(run, leftovers, what):
    expect(not os.path.exists(run.ran), f"{what}: the program ran")
    left = leftovers()
    expect(not left, f"{what}: left behind {left}")


# ---------------------------------------------------------------- the hold and its release

def run_waits_for_continue(ctx):
    # Each way a SIGCONT reaches the program releases it: from any process
    # by its PID, and to its whole group (a shell's fg). The hold is in
    # force when the marker is read, with no poll: the program is loaded,
    # stopped and untraced at once, its command line its own.
    ways = {
        "kill -CONT PID": lambda run: subprocess.run(["kill", "-CONT", str(run.pid)], check=True),
        "SIGCONT to the group": lambda run: os.killpg(run.proc.pid, signal.SIGCONT),
        "SIGCONT by os.kill": HeldRun.release,
    }
    for way, release in ways.items():
        run = HeldRun(ctx)
        try:
            run.read_marker()
            run.expect_held(way)
            words = (proc_file(run.pid, "cmdline") or b"").split(b"\0")
            expect(ctx.user_emulated or words[:3] == [ctx.child.encode(), b"touch", run.ran.encode()],
                   f"{way}: the program's command line {words!r}")
            release(run)
            run.finish()
        finally:
            run.end()


def run_as_launcher(ctx):
    # Without the colon, and where the start fails, launcher-held is
    # launcher: the same output and status. Where the child is held at its
    # gate (qemu-user), a program that cannot be started is known only once
    # it is released: the marker, then status 0, as after launcher there.
    table = [
        ("plain", "{child} out hi", 1),
        ("plain, no such program", "{tmp}/none", 0),
        ("announced, no such program", ":{tmp}/none", 0),
        ("announced, no program name", ":", 0),
    ]
    for what, text, status in table:
        seen = [run_releasing(command([text])) for command in (ctx.command, ctx.held_command)]
        expect(seen[0] == seen[1], f"{what}: launcher gave {seen[0]!r}, launcher-held {seen[1]!r}")
        expect(seen[0][0] == status, f"{what}: status {seen[0][0]}, expected {status}")


def run_releasing(command):
    """Status, output and errors of a run whose reader releases the program
    it names, as soon as the marker is read."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=NO_LEAK_CHECK,
                            process_group=0)
    try:
        first = b""
        while not first.endswith(b"\n"):
            byte = proc.stdout.read(1)
            if not byte:
                break
            first += byte
        named = re.fullmatch(rb"### PID=(\d+) ###\n", first)
        if named:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(named.group(1)), signal.SIGCONT)
        rest, errors = proc.communicate(timeout=60)
        # Two runs name two PIDs: the marker is compared by its form.
        return proc.returncode, (b"### PID=N ###\n" if named else first) + rest, errors
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def run_state_as_direct_start(ctx):
    # Released, the program sees what a direct start would have given it:
    # its parent-death signal the caller's (here SIGTERM), the caller's mask
    # and pending signals, dispositions, limits and the rest of the test
    # child's `state`. Nothing of the hold stays on it.
    blocked = {signal.SIGUSR1, signal.SIGTERM}

    def prepare():
        libc().prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        os.kill(os.getpid(), signal.SIGUSR1)  # pending, blocked: the program gets it so

    direct = subprocess.Popen([ctx.child, "state"], stdout=subprocess.PIPE, preexec_fn=prepare,
                              restore_signals=False, env=NO_LEAK_CHECK, process_group=0)
    direct_output, _ = direct.communicate(timeout=60)
    run = HeldRun(ctx, more="state", preexec_fn=prepare, restore_signals=False)
    try:
        run.read_marker()
        run.expect_held()
        run.release()
        through = run.finish(after=None)
    finally:
        run.end()
    # Each leads a process group of its own: the direct start its own, the
    # program the launcher's, as any launched program is in its launcher's.
    direct_output = direct_output.replace(b"pgid=%d " % direct.pid, b"pgid=LEADER ")
    through = through.replace(b"pgid=%d " % run.proc.pid, b"pgid=LEADER ")
    if through != direct_output:
        lines = [f"  direct {a!r}\n  held   {b!r}" for a, b in zip(direct_output.splitlines(), through.splitlines())
                 if a != b]
        raise Failure("the released program saw another state:\n" + "\n".join(lines or ["(lengths differ)"]))


def run_reader_gone_releases(ctx):
    # A reader that goes away leaves no one to release the program: the
    # launcher sees its output's reader gone and releases it itself. Gone by
    # closing its end, and by dying with it open (the kernel closes it).
    for how in ("closes its end", "dies"):
        leftovers = become_subreaper(ctx, ctx.tmp)
        read_end, write_end = os.pipe()
        run = HeldRun(ctx, stdout=write_end)
        os.close(write_end)
        try:
            run.pid, _ = split_marker(read_line_from(read_end))
            run.expect_held(how)
            if how == "dies":
                # A process that holds the only read end, and is killed.
                reader = subprocess.Popen(["sleep", "60"], pass_fds=(read_end,))
                os.close(read_end)
                reader.kill()
                reader.wait()
            else:
                os.close(read_end)
            code = run.proc.wait(timeout=20)
            expect(code == 1, f"{how}: launcher status {code}")
            deadline = time.monotonic() + 20
            while not os.path.exists(run.ran) and time.monotonic() < deadline:
                time.sleep(0.001)
            expect(os.path.exists(run.ran), f"{how}: the program was not released: {signal_state(run.pid)}")
            left = leftovers()
            expect(not left, f"{how}: left behind {left}")
        finally:
            run.end()


def run_marker_not_out_not_held(ctx):
    # A hold that no one can see is no hold: where the marker cannot go out
    # whole, the program runs at once.
    limit = os.path.join(ctx.tmp, "at-limit")

    def closed_output():
        os.close(1)

    def file_at_its_limit():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (8, 8))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    table = [
        ("standard output closed", dict(stdout=subprocess.DEVNULL, preexec_fn=closed_output)),
        ("a file at its size limit", dict(stdout=open(limit, "wb"), preexec_fn=file_at_its_limit)),
    ]
    for what, popen in table:
        run = HeldRun(ctx, more="", **popen)
        try:
            code = run.proc.wait(timeout=20)
            expect(code == 1, f"{what}: launcher status {code}")
            expect(os.path.exists(run.ran), f"{what}: the program did not run")
        finally:
            run.end()
    expect(os.path.getsize(limit) == 0, "a cut marker went out to the file at its limit")


def run_launcher_ended_by_each_signal(ctx):
    # A launcher that ends during the hold, whatever ends it, ends its
    # program unrun: by SIGKILL, by each request to end, by a signal it does
    # not catch; and with a parent-death signal of the caller's own on the
    # program (SIGTERM, which a stopped program would only hold pending).
    table = [(sig, None) for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                                     signal.SIGUSR1, signal.SIGALRM)]
    table.append((signal.SIGKILL, signal.SIGTERM))
    for sig, death_signal in table:
        what = f"{sig.name}" + (f", the caller's parent-death signal {death_signal.name}" if death_signal else "")
        leftovers = become_subreaper(ctx, ctx.tmp)

        def prepare(death_signal=death_signal):
            import resource
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if death_signal:
                libc().prctl(PR_SET_PDEATHSIG, death_signal, 0, 0, 0)

        run = HeldRun(ctx, preexec_fn=prepare)
        try:
            run.read_marker()
            run.expect_held(what)
            os.kill(run.proc.pid, sig)
            code = run.proc.wait(timeout=20)
            expect(code == -sig, f"{what}: launcher status {code}")
            expect_unrun_and_gone(run, leftovers, what)
        finally:
            run.end()


def run_program_killed_while_held(ctx):
    # SIGKILL ends a stopped program at once; the launcher ends as after any
    # announced program, with 1.
    run = HeldRun(ctx)
    try:
        run.read_marker()
        run.expect_held()
        os.kill(run.pid, signal.SIGKILL)
        run.finish(after=b"")
        expect(not os.path.exists(run.ran), "the program ran")
    finally:
        run.end()


def run_job_control(ctx):
    # As a shell's job: Ctrl+C (SIGINT to the group) ends both, the program
    # unrun; Ctrl+Z stops the launcher too, and fg (SIGCONT to the group)
    # goes on, releasing the program.
    leftovers = become_subreaper(ctx, ctx.tmp)
    run = HeldRun(ctx)
    try:
        run.read_marker()
        run.expect_held()
        os.killpg(run.proc.pid, signal.SIGINT)
        code = run.proc.wait(timeout=20)
        expect(code == -signal.SIGINT, f"Ctrl+C: launcher status {code}")
        expect_unrun_and_gone(run, leftovers, "Ctrl+C")
    finally:
        run.end()
    run = HeldRun(ctx)
    try:
        run.read_marker()
        os.killpg(run.proc.pid, signal.SIGTSTP)
        deadline = time.monotonic() + 20
        while process_state(run.proc.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.001)
        expect(process_state(run.proc.pid) == "T", f"Ctrl+Z: the launcher did not stop: {signal_state(run.proc.pid)}")
        run.expect_held("Ctrl+Z")
        os.killpg(run.proc.pid, signal.SIGCONT)
        run.finish()
    finally:
        run.end()


# ---------------------------------------------------------------- every step of the launcher

def prepare_each_call(ctx):
    """For the rows that hold the launcher at each of its calls: what names
    the leftovers, the system calls' names, and the number of ppoll, the
    hold's wait, where they stop."""
    build_host("this test tracing the launcher", tracing_a_child)
    leftovers = become_subreaper(ctx, ctx.tmp)
    names = syscall_names()
    ppoll = next((number for number, name in names.items() if name == "ppoll"), None)
    if ppoll is None:
        raise Skipped("this machine's system call numbers are not installed (kernel headers)")
    return leftovers, names, ppoll


def traced_held_launcher(ctx, ran):
    """launcher-held under this test's tracer, its program making `ran`."""
    return HeldLauncher(ctx.held_command([f":{ctx.child} touch {ran} out started"]), stdout=subprocess.PIPE,
                        env=NO_LEAK_CHECK)


def run_killed_at_each_call(ctx):
    # The launcher held by this test at the entry of each of its system
    # calls in turn, and killed there (SIGKILL), from its first call to the
    # wait of its hold: the program never runs, and nothing is left behind,
    # stopped or traced.
    leftovers, names, ppoll = prepare_each_call(ctx)
    index, seen = 0, []
    while True:
        ran = os.path.join(ctx.tmp, f"ran-{index}")
        held = traced_held_launcher(ctx, ran)
        try:
            reached = held.step_to(index)
            call = held.calls[index] if reached else None
            held.kill()
            output = read_to_end(held.proc.stdout.fileno(), 20)
            where = f"killed at call {index} ({names.get(call, call)})"
            expect(output is not None, f"{where}: no end of output within 20s")
            expect(b"started" not in output and not os.path.exists(ran), f"{where}: the program ran: {output!r}")
            left = leftovers()
            expect(not left, f"{where}: left behind {left}")
        finally:
            held.kill()
            held.proc.stdout.close()
        expect(reached, f"the launcher ended before its hold's wait, at call {index}: {seen}")
        seen.append(names.get(call, call))
        if call == ppoll:
            break
        index += 1
        expect(index < 300, f"no wait of the hold within 300 calls: {seen}")
    print(f"killed at each of {index + 1} calls: " + " ".join(str(name) for name in seen))


def run_continue_at_each_call(ctx):
    # A release that races the start: the launcher held at the entry of each
    # of its system calls in turn while this test sends SIGCONT to every
    # child it has there, then let go. Whenever the continue comes, the
    # program runs once, released by it or by the continue after the marker,
    # status 1, and nothing is left stopped. The marker comes first, but for
    # a continue that comes once the launcher has sent the program its stop
    # and before the marker is out: that releases it then, with no one left
    # to keep its output behind the marker (a known limit).
    leftovers, names, ppoll = prepare_each_call(ctx)
    program = os.stat(ctx.child)
    kill = next(number for number, name in names.items() if name == "kill")
    index, released_early = 0, []
    while True:
        ran = os.path.join(ctx.tmp, f"ran-{index}")
        held = traced_held_launcher(ctx, ran)
        try:
            reached = held.step_to(index)
            expect(reached, f"the launcher ended before its hold's wait, at call {index}")
            call = held.calls[index]
            where = f"SIGCONT at call {index} ({names.get(call, call)})"
            # Once the launcher has sent its SIGSTOP (and let go of the
            # program with it on its way), a continue may release the
            # program before its marker.
            sent = held.calls.index(kill) if kill in held.calls else None
            marker_out = bool(select.select([held.proc.stdout], [], [], 0)[0])
            let_go = not marker_out and sent is not None and sent < index
            for child in children_of(held.proc.pid):
                with contextlib.suppress(OSError):
                    running = os.stat(f"/proc/{child}/exe")
                    let_go |= ((running.st_dev, running.st_ino) == (program.st_dev, program.st_ino)
                               and tracer_of(child) == 0 and not marker_out)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGCONT)
            held.release()
            output = read_to_end(held.proc.stdout.fileno(), 20) if let_go else None
            if not let_go:
                pid, _ = split_marker(read_line_from(held.proc.stdout.fileno()))
                if process_state(pid) != "T":
                    released_early.append(names.get(call, call))
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGCONT)
                output = read_to_end(held.proc.stdout.fileno(), 20)
                expect(output == b"started\n", f"{where}: after the marker {output!r}")
            else:
                expect(output is not None and sorted(output.splitlines(keepends=True))[1:] == [b"started\n"]
                       and re.match(rb"### PID=\d+ ###\n", output.replace(b"started\n", b"", 1)),
                       f"{where}, the program let go: output {output!r}")
                released_early.append(f"{names.get(call, call)} (let go)")
            code = held.proc.wait(timeout=20)
            expect(code == 1, f"{where}: launcher status {code}")
            expect(os.path.exists(ran), f"{where}: the program did not run")
            left = leftovers()
            expect(not left, f"{where}: left behind {left}")
        finally:
            held.kill()
            held.proc.stdout.close()
        if call == ppoll:
            break
        index += 1
        expect(index < 300, "no wait of the hold within 300 calls")
    print(f"a continue at each of {index + 1} calls; released by that continue itself at: {released_early}")


# ---------------------------------------------------------------- held at the gate, before the exec

def run_at_gate_under_strace(ctx):
    # Under `strace -f` the launcher cannot trace its child: it holds it at
    # its gate, before its exec, where the PID is final and the image still
    # the launcher's. The child stops itself there (state T to all but
    # strace, which traces it: t), and the same SIGCONT releases it.
    if not shutil.which("strace"):
        raise Skipped("strace is not installed")
    build_host("strace", lambda: subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], check=True,
                                                capture_output=True))
    run = HeldRun(ctx, wrapper=["strace", "-f", "-o", "/dev/null"])
    try:
        run.read_marker()
        deadline = time.monotonic() + 20
        while process_state(run.pid) not in ("T", "t") and time.monotonic() < deadline:
            time.sleep(0.001)
        expect(process_state(run.pid) in ("T", "t"), f"the child is not stopped: {signal_state(run.pid)}")
        expect(b"\nSigQ:" in (proc_file(run.pid, "status") or b""), "the child is gone")
        time.sleep(WATCH_SECONDS)
        expect(not os.path.exists(run.ran), "the program ran while held")
        running = os.readlink(f"/proc/{run.pid}/exe")
        expect(os.path.basename(running) == os.path.basename(ctx.held_launcher[0]),
               f"at the gate the image is {running}, not the launcher's")
        run.release()
        run.finish()
    finally:
        run.end()


def run_privileged_program(ctx):
    # A set-user-ID program is held from its spawn at the gate (a traced
    # exec would not grant its privileges): marker, held unrun, released by
    # SIGCONT from its caller, and it runs with its privileges.
    folder = folder_for_all_users("launcher-e2e-held-setuid-")
    try:
        os.chmod(folder, 0o755)
        program = os.path.join(folder, "testchild")
        shutil.copy(ctx.child, program)
        os.chmod(program, 0o4755)
        launcher = shutil.copy(ctx.held_launcher[0], os.path.join(folder, "launcher-held"))
        os.chmod(launcher, 0o755)
        user = drop_to_nobody()
        mark = os.path.join(folder, "marks")
        os.mkdir(mark)
        os.chmod(mark, 0o777)
        ran = os.path.join(mark, "ran")
        run = HeldRun(ctx, command=[launcher, f":{program} touch {ran} out started"], **user)
        run.ran = ran
        try:
            run.read_marker()
            deadline = time.monotonic() + 20
            while process_state(run.pid) != "T" and time.monotonic() < deadline:
                time.sleep(0.001)
            expect(process_state(run.pid) == "T", f"the child is not stopped: {signal_state(run.pid)}")
            time.sleep(WATCH_SECONDS)
            expect(not os.path.exists(ran), "the program ran while held")
            run.release()  # root here; its caller (nobody) may too, being the same real user
            run.finish()
            expect(os.stat(ran).st_uid == 0, "the program did not run with its privileges")
        finally:
            run.end()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- real clients acting on the PID

def run_client_strace(ctx):
    # strace attached during the hold sees the program's first system call:
    # the same first call as a direct start shows, and the file made.
    if not shutil.which("strace"):
        raise Skipped("strace is not installed")
    build_host("strace", lambda: subprocess.run(["strace", "-o", "/dev/null", "true"], check=True,
                                                capture_output=True))
    direct_trace = os.path.join(ctx.tmp, "direct-trace")
    direct = subprocess.run(["strace", "-o", direct_trace, ctx.child, "out", "x"], capture_output=True, timeout=60)
    lines = open(direct_trace, "rb").read().splitlines()
    expect(direct.returncode == 0 and len(lines) > 1 and lines[0].startswith(b"execve("),
           f"strace of a direct start: status {direct.returncode}, {lines[:2]!r}, {direct.stderr[-300:]!r}")
    first_direct = lines[1].split(b"(")[0]  # after the execve
    run = HeldRun(ctx)
    trace = os.path.join(ctx.tmp, "trace")
    try:
        run.read_marker()
        run.expect_held()
        strace = subprocess.Popen(["strace", "-p", str(run.pid), "-o", trace], stderr=subprocess.PIPE)
        # strace says it has attached on its standard error before it waits.
        line = strace.stderr.readline()
        expect(b"attached" in line, f"strace: {line!r}")
        run.release()
        run.finish()
        strace.wait(timeout=20)
        lines = open(trace, "rb").read().splitlines()
        calls = [line for line in lines if not line.startswith(b"---")]  # the SIGCONT that released it
        expect(calls and calls[0].split(b"(")[0] == first_direct,
               f"strace's first lines {lines[:3]!r}, a direct start's first call {first_direct!r}")
        expect(any(run.ran.encode() in c for c in calls), "strace did not see the program make its file")
    finally:
        run.end()


def run_client_gdb(ctx):
    # The recipe: attach gdb, break at main, release, continue: gdb stops at
    # main, before the program has made its file.
    if not shutil.which("gdb"):
        raise Skipped("gdb is not installed")
    build_host("gdb attaching to a process", tracing_a_child)
    run = HeldRun(ctx)
    try:
        run.read_marker()
        run.expect_held()
        # The release reaches gdb as a SIGCONT, which it would stop at.
        script = ["-batch", "-nx", "-p", str(run.pid), "-ex", "handle SIGCONT nostop noprint pass", "-ex", "break main",
                  "-ex", f"shell kill -CONT {run.pid}", "-ex", "continue",
                  "-ex", f"shell test -e {run.ran} && echo MADE || echo NOT-MADE",
                  "-ex", "detach"]
        gdb = subprocess.run(["gdb"] + script, capture_output=True, timeout=120)
        expect(re.search(rb"Breakpoint 1, [^\n]*main", gdb.stdout) and b"NOT-MADE" in gdb.stdout,
               f"gdb did not stop at main before the program ran: {gdb.stdout[-600:]!r} {gdb.stderr[-300:]!r}")
        # gdb's detach leaves the program running.
        run.finish()
    finally:
        run.end()


def cgroup2_root():
    for line in open("/proc/self/mountinfo"):
        fields = line.split()
        separator = fields.index("-")
        if fields[separator + 1] == "cgroup2":
            return fields[4]
    return None


def run_client_cgroup(ctx):
    # A cgroup v2 move during the hold is in force from the program's first
    # step: the program's own /proc/self/cgroup names the new group.
    root = cgroup2_root()
    if root is None:
        raise Skipped("this machine has no cgroup v2 tree")
    group = tempfile.mkdtemp(prefix="launcher-held-", dir=root) if os.access(root, os.W_OK) else None
    if group is None:
        raise Skipped(f"the cgroup v2 tree {root} is not writable here")
    try:
        run = HeldRun(ctx, more="exec /bin/cat /proc/self/cgroup")
        try:
            run.read_marker()
            run.expect_held()
            try:
                with open(os.path.join(group, "cgroup.procs"), "w") as procs:
                    procs.write(str(run.pid))
            except OSError as error:
                raise Skipped(f"a process cannot be moved into {group}: {error}") from None
            run.release()
            output = run.finish(after=None)
            expect(output.strip().endswith(b"/" + os.path.basename(group).encode()),
                   f"the program's cgroup: {output!r}, expected {group}")
        finally:
            run.end()
    finally:
        with contextlib.suppress(OSError):
            os.rmdir(group)
