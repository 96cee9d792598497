#!/usr/bin/env python3
"""Plain mode, job control: a SIGTSTP to the job's process group (Ctrl+Z)
while the launcher's child searches PATH, before its exec. The child stops
there; the launcher sits in its vfork wait (clone with CLONE_VFORK,
child_spawn_posix.cpp), which no stop signal interrupts, so the launcher
never stops and the job never shows as stopped: a shell waiting with
WUNTRACED gets nothing back, and nothing goes on until someone sends
SIGCONT or a kill. A direct start (the caller's own child searching PATH
with the same entries, then the program) stops, and waitpid reports it.

Usage: tstp_during_plain_search.py [runs] [entries]"""
import os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
B = os.path.abspath(os.path.join(here, '..', 'build', 'native'))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
entries = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
os.makedirs('/tmp/attack_bin', exist_ok=True)
if not os.path.exists('/tmp/attack_bin/tchild'): os.symlink(B + '/testchild', '/tmp/attack_bin/tchild')
path = ':'.join(['/nx%d' % (i % 10) for i in range(entries)] + ['/tmp/attack_bin'])

def state(pid):
    try:
        with open('/proc/%d/stat' % pid) as f: return f.read().rsplit(')', 1)[1].split()[0]
    except OSError: return '-'
def children(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f: return [int(x) for x in f.read().split()]
    except OSError: return []

def one(via_launcher, delay):
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        env = dict(os.environ, PATH=path)
        try:
          if via_launcher: os.execve(B + '/launcher', [B + '/launcher', 'tchild out hi'], env)
          os.execvpe('tchild', ['tchild', 'out', 'hi'], env)   # the caller's own search
        finally: os._exit(127)
    try: os.setpgid(pid, pid)
    except OSError: pass
    time.sleep(delay)
    try: os.killpg(pid, signal.SIGTSTP)
    except ProcessLookupError: return 'ended', 'ended before the stop'
    t = time.time(); reported = None
    while time.time() - t < 2:
        r, st = os.waitpid(pid, os.WUNTRACED | os.WNOHANG)
        if r: reported = 'stopped' if os.WIFSTOPPED(st) else 'ended'; break
        time.sleep(0.01)
    kids = children(pid)
    desc = 'caller %s, its child %s, waitpid: %s' % (state(pid), [state(k) for k in kids], reported or 'nothing in 2 s')
    try: os.killpg(pid, signal.SIGCONT)
    except ProcessLookupError: pass
    while True:
        r, st = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(st): break
        try: os.killpg(pid, signal.SIGCONT)
        except ProcessLookupError: pass
    return reported, desc

for via in (False, True):
    stuck = 0
    for i in range(runs):
        reported, desc = one(via, 0.003 + 0.001 * (i % 5))
        if reported is None: stuck += 1
        print(('launcher ' if via else 'direct   ') + desc, flush=True)
    print('%s: job not reported stopped within 2 s in %d of %d' % ('launcher' if via else 'direct', stuck, runs), flush=True)
