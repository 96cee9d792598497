"""What a child sees through the launcher against a direct start: the test
child's `state` (ids, groups, capabilities, signal state, umask, limits and
more), started both ways from the same caller's state."""
import signal
import subprocess

from harness import Failure, expect, mode_name, split_marker


def state_of(command, status, prepare=None, announced=False, **popen):
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          preexec_fn=prepare, restore_signals=False, **popen)
    expect(proc.returncode == status, f"{command[:2]}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
    expect(proc.stderr == b"", f"{command[:2]}: stderr {proc.stderr[-300:]!r}")
    return split_marker(proc.stdout)[1] if announced else proc.stdout


def expect_same_state(ctx, prefix, program, prepare=None, wrapper=(), launcher=None, **popen):
    """A direct start of `program state` and the launcher in the mode of
    `prefix` must see the same; `wrapper` is a command that runs before
    either of them."""
    wrapper = list(wrapper)
    launcher = launcher or ctx.launcher
    direct = state_of(wrapper + [program, "state"], 0, prepare, **popen)
    through = state_of(wrapper + launcher + [prefix + program + " state"], 1, prepare, announced=prefix == ":",
                       **popen)
    if through != direct:
        lines = [f"  direct {a!r}\n  {mode_name(prefix)}  {b!r}"
                 for a, b in zip(direct.splitlines(), through.splitlines()) if a != b]
        raise Failure(f"{program} {mode_name(prefix)}: the child saw another state:\n" +
                      "\n".join(lines or [f"  {len(direct)} vs {len(through)} bytes"]))
    return direct


def start_default():
    signal.pthread_sigmask(signal.SIG_SETMASK, set())
