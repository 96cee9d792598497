"""Linux announce mode under a hostile host: one matrix, each disturbance of
the start-up (DISTURBANCES) against each host (HOSTS), a row each, named
hostile_<host>_<disturbance>. Whatever the host, announce mode must behave as
a direct start of the same program would: the marker, then the program with
its stops and signals, status 1; a program killed before it ran is a failed
start or the announced one, never replaced; a launcher that dies takes the
unstarted child with it, and nothing is ever left stopped or traced.

Hosts: default, signal_queue_0, process_limit, no_proc, new_pid_namespace,
new_pid_namespace_no_proc, ptrace_eperm, ptrace_enosys, ptrace_eacces,
ptrace_einval, ptrace_kill.
Disturbances: undisturbed, stops, continue_flood, child_killed,
launcher_killed, ended_after_marker; and through launcher-held, held_released
(held unrun after the marker until a SIGCONT) and held_launcher_killed (the
launcher ended during the hold ends its program unrun, nothing left).

To add a host: a Host in HOSTS; a disturbance: a disturb_ function and its
name in DISTURBANCES. Every pair becomes a row.
"""

import contextlib
import os
import random
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from typing import Callable

from harness import NATIVE, NO_LEAK_CHECK, USES_FILTER, USES_PID_NAMESPACE, Case, expect, Failure, Skipped, split_marker
from host import become_user, build_host, drop_to_nobody, dynamically_linked, folder_for_all_users, host_command
from procfs import (children_of, pipe_link, proc_file, process_state, program_file, signal_state, stopped_state,
                    tracer_of, unstarted_children, waits_on_futex, where_output_stands)
from leftovers import become_subreaper, end_launcher_and_program
from pipes import fill_pipe, flood_group, read_line_from, read_to_end


def cases():
    return [
        Case(f"hostile_{host.name}_{name}", [], NATIVE,
             run=lambda ctx, host=host, disturb=disturb: run_on_host(ctx, host, disturb),
             not_user_emulated=not_user_emulated(host, name), racy=name not in ("undisturbed", "held_released"))
        for host in HOSTS for name, disturb in DISTURBANCES.items()
    ]


def not_user_emulated(host, disturbance):
    """Why a row of the matrix cannot mean anything under qemu-user, or ''."""
    if host.name.startswith("ptrace_"):
        return USES_FILTER
    if host.name.startswith("new_pid_namespace"):
        return USES_PID_NAMESPACE
    if host.name == "process_limit":
        return ("qemu-user runs a thread of its own in every program, which counts against RLIMIT_NPROC: "
                "the row's limit, room for a direct start's processes, leaves none for the emulator's threads")
    return ""


@dataclass
class Host:
    """Where the launcher runs: a command in front of it, limits set before
    it starts, and whether it runs as nobody."""
    name: str
    wrapper: Callable = lambda ctx: []
    no_proc: bool = False
    limits: tuple = ()               # (resource, soft and hard value) pairs
    as_nobody: bool = False
    own_user: bool = False           # as a user id of its own, which no other process has
    program_words: str = ""          # more for the program to do, before the usual
    expect_words: bytes = b""        # and what that prints
    namespace_init: bool = False     # the program is a PID namespace's init: only SIGSTOP stops it
    probe_dies: bool = False         # the launcher's first child dies asking to be traced


def forbidding_ptrace(how):
    return lambda ctx: [ctx.child, "forbid-ptrace", how, "exec"]


def without_proc(ctx):
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]


HOSTS = [
    Host("default"),
    # The signal queue of the user full from the start: no signal with data
    # can be queued for the child.
    Host("signal_queue_0", limits=((resource.RLIMIT_SIGPENDING, 0),), as_nobody=True),
    # Room for the launcher, its child and one process the program starts:
    # no more than a direct start takes.
    Host("process_limit", limits=((resource.RLIMIT_NPROC, 3),), own_user=True,
         program_words="spawn-sleeper 0 ", expect_words=b"grandchild="),
    Host("no_proc", wrapper=without_proc, no_proc=True),
    Host("new_pid_namespace", wrapper=lambda ctx: ["unshare", "--pid"], namespace_init=True),
    Host("new_pid_namespace_no_proc", wrapper=lambda ctx: without_proc(ctx) + ["unshare", "--pid"],
         namespace_init=True, no_proc=True),
] + [Host("ptrace_" + how, wrapper=forbidding_ptrace(how), probe_dies=how == "kill")
     for how in ("eperm", "enosys", "eacces", "einval", "kill")]


def user_processes(uid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            status = proc_file(entry, "status") or b""
            user = re.search(rb"\nUid:\t(\d+)", status)
            if user and int(user.group(1)) == uid:
                found.append(int(entry))
    return found


def unused_user():
    """A user ID of the run's own: one that no process has, drawn from a
    range no system hands out. A fixed one per row would be shared with the
    same row of a second run of the suites beside this one (another CI run,
    the soak), whose processes count against the same process limit."""
    chooser = random.SystemRandom()
    while True:
        uid = chooser.randrange(1_000_000, 2_000_000_000)
        if not user_processes(uid):
            return uid


def reap_ended_children():
    """Reaps the children of this process that have ended. Called only
    between runs, when every child that subprocess started has been waited
    for: what is left are orphans that came to this subreaper."""
    for pid in [pid for task in os.listdir("/proc/self/task") for pid in children_of("self", task)]:
        if process_state(pid) in ("Z", None):
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)


class HostRun:
    """The launcher started on a host, in a process group of its own inside
    this test's session, so that stop signals act as they would on a shell's
    job."""

    def __init__(self, ctx, host, folder, name):
        self.ctx, self.host, self.folder = ctx, host, folder
        self.uid = unused_user()
        self.ran = os.path.join(folder, "ran")
        self.text = f":{self.child} {host.program_words}touch {self.ran} out started"
        self.command = host.wrapper(ctx) + [self.launcher, self.text]
        self.held_command = host.wrapper(ctx) + [self.held_launcher, self.text]
        self.user = {}  # how subprocess starts the commands as another user

    def build(self):
        """Builds the host once with nothing in the launcher's place: the
        row does not run where this machine refuses that."""
        if self.host.as_nobody:
            self.user = drop_to_nobody()
        if self.host.own_user:
            build_host(f"a process becoming user {self.uid}", become_user(self.uid, self.uid))
            self.user = dict(user=self.uid, group=self.uid, extra_groups=[])
            # Where this cannot be (qemu-user), the machine's init reaps the orphans.
            become_subreaper(self.ctx, self.folder)
        for which, value in self.host.limits:
            build_host(f"the limit {resource_name(which)} set to {value}",
                       lambda which=which, value=value: resource.setrlimit(which, (value, value)))
        wrapper = self.host.wrapper(self.ctx)
        if wrapper:
            # By its full path: the test child's exec searches no PATH.
            nothing = shutil.which("true") or "/bin/true"
            build_host(shlex.join(wrapper), lambda: host_command(wrapper + [nothing]))

    @property
    def launcher(self):
        return os.path.join(self.folder, "bin", os.path.basename(self.ctx.launcher[0]))

    @property
    def held_launcher(self):
        return os.path.join(self.folder, "bin", os.path.basename(self.ctx.held_launcher[0]))

    @property
    def child(self):
        return os.path.join(self.folder, "bin", "testchild")

    def start(self, stdout=subprocess.PIPE, text=None, path=None, held=False):
        """The launcher (launcher-held when `held`), started with `text`
        (else the usual command) and, when given, `path` for PATH."""
        if os.path.exists(self.ran):
            os.remove(self.ran)
        limits = self.host.limits
        if held:
            # launcher-held's watch, which ends the held program should the
            # launcher die, is a process of its own until the launcher has
            # seen the release: a program that starts one at once may find
            # it still there.
            limits = tuple((which, value + 1 if which == resource.RLIMIT_NPROC else value)
                           for which, value in limits)

        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for which, value in limits:
                resource.setrlimit(which, (value, value))

        if self.host.own_user:
            # Until what the last run started has ended, it counts against
            # the limit, a zombie too. The program's orphan (its grandchild)
            # comes to this process, a subreaper, and is reaped here, not
            # whenever the machine's init gets to it (some never do).
            deadline = time.monotonic() + 20
            while True:
                reap_ended_children()
                left = user_processes(self.uid)
                if not left:
                    break
                # Else the next start would meet its limit taken and seem to fail.
                expect(time.monotonic() < deadline, "the last run's processes are still there after 20s: "
                                                    + "; ".join(signal_state(pid) for pid in left))
                time.sleep(0.01)
        command = self.held_command if held else self.command
        if text is not None:
            command = command[:-1] + [text]
        env = NO_LEAK_CHECK if path is None else dict(NO_LEAK_CHECK, PATH=path)
        return subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=prepare,
                                process_group=0, env=env, **self.user)

    def build_view(self):
        """Rows that find the launcher's child by /proc/<pid>/exe need to
        read that for the host's user: without CAP_SYS_PTRACE, this process
        cannot for another user's."""
        if not self.user:
            return
        other = subprocess.Popen(["sleep", "60"], **self.user)
        try:
            build_host(f"this test reading /proc/PID/exe of a process of user {self.user['user']}",
                       lambda: os.stat(f"/proc/{other.pid}/exe"))
        finally:
            other.kill()
            other.wait()

    def find_child(self, proc):
        """The launcher's child, once the commands in front of the launcher
        have made way for it. Where the first child only asks to be traced
        and dies of it, the one that waits at its gate (on a futex) instead;
        None if it was let go before this could see it, or not seen in 20 s."""
        # By the file itself: a launcher in a mount namespace of its own (no
        # /proc) shows its path as that namespace sees it.
        launcher = os.stat(self.launcher)
        deadline = time.monotonic() + 20
        while proc.poll() is None and time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                running = program_file(proc.pid)
                if (running.st_dev, running.st_ino) == (launcher.st_dev, launcher.st_ino):
                    # By parent and executable, not by order: no helper task
                    # of a runtime or a tracer is taken for the child.
                    for child in unstarted_children(proc.pid, self.child):
                        if not self.host.probe_dies or waits_on_futex(child):
                            return child
            time.sleep(0.0001)  # not a busy loop: the launcher needs the processor more
        return None

    def communicate(self, proc):
        """The launcher's output and errors once both have ended, within 20 s:
        else a failure that says where each process stood."""
        try:
            return proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            stood = where_output_stands(proc, pipe_link(proc.stdout)) if proc.stdout else signal_state(proc.pid)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise Failure(f"no end of output within 20s: {stood}") from None

    def finish(self, proc):
        output, errors = self.communicate(proc)
        expect(errors == b"", f"stderr {errors[-300:]!r}")
        return output

    def expect_started(self, output, what):
        pid, rest = split_marker(output)
        expected = self.host.expect_words
        if expected:
            found = re.match(re.escape(expected) + rb"(\d+)\n", rest)
            expect(found and int(found.group(1)) < 1 << 22, f"{what}: the program could not start a process: {rest!r}")
            rest = rest[found.end():]
        expect(rest == b"started\n", f"{what}: after the marker {rest!r}")
        expect(os.path.exists(self.ran), f"{what}: the program did not run")
        return pid


def resource_name(which):
    return next(name for name in dir(resource) if name.startswith("RLIMIT_") and getattr(resource, name) == which)


def run_on_host(ctx, host, disturb):
    for tool in ("unshare",):
        if tool in host.wrapper(ctx) and not shutil.which(tool):
            raise Skipped(f"{tool} is not installed")
    if host.no_proc and dynamically_linked(ctx.launcher[0]):
        # The sanitizers read their options, and check for leaks, through /proc.
        raise Skipped("this build of the launcher needs /proc for its sanitizer runtime")
    # Copies of the launcher and the child in a folder that nobody reaches
    # too, where the program leaves its mark.
    folder = folder_for_all_users("launcher-e2e-host-")
    try:
        os.chmod(folder, 0o777)
        os.mkdir(os.path.join(folder, "bin"))
        os.chmod(os.path.join(folder, "bin"), 0o755)
        for source in (ctx.launcher[0], ctx.held_launcher[0], ctx.child):
            os.chmod(shutil.copy(source, os.path.join(folder, "bin")), 0o755)
        run = HostRun(ctx, host, folder, ctx.name)
        run.build()
        disturb(run, ctx)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def disturb_nothing(run, ctx):
    for attempt in range(10):
        proc = run.start()
        output = run.finish(proc)
        expect(proc.returncode == 1, f"run {attempt}: status {proc.returncode}")
        run.expect_started(output, f"run {attempt}")


def disturb_with_stops(run, ctx):
    # Each stop signal, sent to the child before its program has run: the
    # program stays stopped before it has run, announced all the same, and
    # SIGCONT lets it run. Every other run has the launcher wait to write its
    # marker on a full pipe, so that the child sits at its exec stop or its
    # gate; in the others the launcher is frozen at a random moment of the
    # start, and the stop counts only if the marker was not out by then.
    stops = (signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)
    if run.host.namespace_init:
        stops = (signal.SIGSTOP,)  # the kernel drops the others for an init without handlers
    run.build_view()
    rng = random.Random()
    in_time = {sig: 0 for sig in stops}
    for attempt in range(8 * len(stops)):
        sig = stops[attempt % len(stops)]
        full = attempt // len(stops) % 2 == 0
        read_end, write_end = os.pipe()
        filled = fill_pipe(write_end) if full else 0
        proc = run.start(stdout=write_end)
        os.close(write_end)
        what = f"run {attempt} ({sig.name}, {'full pipe' if full else 'frozen launcher'})"
        child = None
        try:
            child = run.find_child(proc)
            if child is None:
                continue
            if not full:
                time.sleep(rng.uniform(0, 0.0005))
                os.kill(proc.pid, signal.SIGSTOP)
                deadline = time.monotonic() + 5
                while process_state(proc.pid) not in ("T", "Z", None) and time.monotonic() < deadline:
                    time.sleep(0.0005)
            early = full or (not select.select([read_end], [], [], 0)[0] and process_state(proc.pid) == "T")
            try:
                os.kill(child, sig)
            except ProcessLookupError:
                early = False
            if not full:
                os.kill(proc.pid, signal.SIGCONT)
            while filled:
                filled -= len(os.read(read_end, min(filled, 65536)))
            pid, _ = split_marker(read_line_from(read_end))
            expect(pid == child, f"{what}: {child} was stopped, the marker names {pid}")
            if early:
                in_time[sig] += 1
                state = stopped_state(child)
                expect(state == "T" and tracer_of(child) == 0, f"{what}: the program is in state {state}, "
                                                               f"not stopped: {signal_state(child)}")
                expect(not os.path.exists(run.ran), f"{what}: the stopped program ran")
            try:
                os.kill(child, signal.SIGCONT)
            except ProcessLookupError:
                pass  # stopped too late: the program has run and ended already
            rest = read_to_end(read_end, 20)
            expect(rest is not None, f"{what}: no end of output within 20s: launcher {signal_state(proc.pid)}; "
                                     f"program {signal_state(child)}")
            expect(proc.wait(timeout=20) == 1, f"{what}: status {proc.returncode}")
            run.expect_started(b"### PID=%d ###\n" % pid + rest, what)
        finally:
            end_launcher_and_program(proc, child)
            os.close(read_end)
    print(f"stopped before the program ran, by signal: {in_time} (4 of each on a full pipe, the rest with the "
          f"launcher frozen)")
    expect(min(in_time.values()) >= 4, f"too few children could be stopped before they ran: {in_time}")


def disturb_with_continues(run, ctx):
    # A flood of SIGCONT to the group from just after the launcher's start
    # until its output ends, for a bounded time: the program never comes out
    # before its marker, and the output ends once the flood is over. A run
    # whose output had begun before the first signal went counts for nothing.
    counted = 0
    runs = 30
    for attempt in range(runs):
        proc = run.start()
        flooded = flood_group(proc, (signal.SIGCONT,))
        counted += flooded.before_output > 0
        output = flooded.output + run.finish(proc)
        expect(proc.returncode == 1, f"run {attempt}: status {proc.returncode}")
        run.expect_started(output, f"run {attempt}")
    # On an idle machine a fast launcher may have its output out before the
    # row's first signal every time: then nothing was tested, and the row
    # says so, but does not fail for it.
    print(f"{counted} of {runs} runs had signals sent before their output began" +
          (": none, so this row tested nothing this time" if not counted else ""))


def disturb_by_killing_the_child(run, ctx):
    # A child killed while it starts is a failed start, or the marker names
    # it; it is never replaced by another.
    run.build_view()
    rng = random.Random()
    for attempt in range(40):
        proc = run.start()
        child = run.find_child(proc)
        if child:
            time.sleep(rng.uniform(0, 0.002))
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        output = run.finish(proc)
        if proc.returncode == 0:
            expect(output == b"", f"run {attempt}: a failed start wrote {output!r}")
        else:
            expect(proc.returncode == 1, f"run {attempt}: status {proc.returncode}")
            pid, _ = split_marker(output)
            expect(child is None or pid == child, f"run {attempt}: {child} was killed, the marker names {pid}")


def disturb_by_killing_the_launcher(run, ctx):
    # SIGTERM, SIGINT (Ctrl+C to the group) and SIGKILL at random moments:
    # this process, a subreaper, gets whatever is left, and nothing may be
    # stopped or traced; a child that was not announced never runs.
    leftovers = become_subreaper(ctx, run.folder)
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    problems = []
    for attempt in range(90):
        sig = (signal.SIGTERM, signal.SIGINT, signal.SIGKILL)[attempt % 3]
        proc = run.start()
        time.sleep(rng.uniform(0, 0.004))
        proc.send_signal(sig)
        output, _ = run.communicate(proc)
        problems += [f"run {attempt} ({sig.name}): {what}" for what in leftovers()]
        if not output and os.path.exists(run.ran):
            problems.append(f"run {attempt} ({sig.name}): the program ran with no marker")
    expect(not problems, f"seed {seed}:\n  " + "\n  ".join(problems))


def disturb_by_ending_after_marker(run, ctx):
    # SIGTERM or SIGINT to the launcher, over and over from the moment its
    # marker is out, while the child searches a long PATH for its program:
    # the launcher ends by that signal once it has let the child go, and the
    # program, found where a direct start finds it, runs all the same. The
    # program first waits until this row lets it go on (wait-for), so that
    # the launcher is still there for the signal where its marker comes only
    # after the exec, however long this process takes. Each search fails
    # 8,000 execs; an emulated machine takes some 30 seconds for that, so
    # there the PATH is shorter and the runs are fewer, still a search that
    # lasts longer than the flood takes to start.
    misses = 1000 if ctx.emulated else 8000
    search_path = ":".join(["/nonexistent"] * misses + [os.path.dirname(run.child),
                                                        os.environ.get("PATH", "/usr/bin:/bin")])
    go = os.path.join(run.folder, "go")
    text = run.text.replace(run.child, f"{os.path.basename(run.child)} wait-for {go}", 1)
    for attempt in range(4 if ctx.emulated else 20):
        sig = (signal.SIGTERM, signal.SIGINT)[attempt % 2]
        what = f"run {attempt} ({sig.name})"
        if os.path.exists(go):
            os.remove(go)
        proc = run.start(text=text, path=search_path)
        try:
            marker = read_line_from(proc.stdout.fileno())
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline:
                with contextlib.suppress(ProcessLookupError):
                    proc.send_signal(sig)
            expect(proc.poll() is not None, f"{what}: the launcher still runs after 20s of {sig.name}: "
                                            f"{signal_state(proc.pid)}")
            open(go, "wb").close()
            output, _ = run.communicate(proc)
        finally:
            open(go, "wb").close()
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        expect(proc.returncode == -sig, f"{what}: status {proc.returncode}")
        run.expect_started(marker + output, what)


def disturb_held_until_released(run, ctx):
    # launcher-held on the host: at the marker the program is stopped and has
    # not run, however long it waits; a SIGCONT from this process releases
    # it. Where the launcher holds it at its gate (no /proc, a PID namespace
    # of its own, a filter), the image is still the launcher's until then.
    for attempt in range(5):
        what = f"run {attempt}"
        proc = run.start(held=True)
        child = None
        try:
            child, _ = split_marker(read_line_from(proc.stdout.fileno()))
            state = stopped_state(child)
            expect(state == "T" and tracer_of(child) == 0, f"{what}: at the marker the program is in state "
                                                           f"{state}, not held: {signal_state(child)}")
            time.sleep(0.2)
            expect(not os.path.exists(run.ran), f"{what}: the held program ran")
            os.kill(child, signal.SIGCONT)
            output = run.finish(proc)
            expect(proc.returncode == 1, f"{what}: status {proc.returncode}")
            run.expect_started(b"### PID=%d ###\n" % child + output, what)
        finally:
            end_launcher_and_program(proc, child)


def disturb_held_launcher_killed(run, ctx):
    # launcher-held ended during the hold, by SIGKILL, SIGTERM or SIGINT:
    # the program is ended unrun, and nothing is left, stopped or otherwise.
    leftovers = become_subreaper(ctx, run.folder)
    problems = []
    for attempt in range(9):
        sig = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT)[attempt % 3]
        proc = run.start(held=True)
        child = None
        try:
            child, _ = split_marker(read_line_from(proc.stdout.fileno()))
            stopped_state(child)
            proc.send_signal(sig)
            output, _ = run.communicate(proc)
            problems += [f"run {attempt} ({sig.name}): {what}" for what in leftovers()]
            if os.path.exists(run.ran):
                problems.append(f"run {attempt} ({sig.name}): the held program ran")
            if proc.returncode != -sig:
                problems.append(f"run {attempt} ({sig.name}): launcher status {proc.returncode}")
        finally:
            end_launcher_and_program(proc, child)
    expect(not problems, "\n  ".join([""] + problems))


DISTURBANCES = {
    "undisturbed": disturb_nothing,
    "held_released": disturb_held_until_released,
    "held_launcher_killed": disturb_held_launcher_killed,
    "stops": disturb_with_stops,
    "continue_flood": disturb_with_continues,
    "child_killed": disturb_by_killing_the_child,
    "launcher_killed": disturb_by_killing_the_launcher,
    "ended_after_marker": disturb_by_ending_after_marker,
}
