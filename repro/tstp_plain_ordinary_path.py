#!/usr/bin/env python3
"""The same as tstp_during_plain_search.py with an ordinary PATH (this
machine's, and the program's folder last): SIGTSTP to the job's group at a
random moment in the first 3 ms after the caller forks. Counts runs where
the job was never reported stopped and the launcher's child sat stopped
before its exec, against a direct start under the same timing."""
import os, random, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
B = os.path.abspath(os.path.join(here, '..', 'build', 'native'))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
os.makedirs('/tmp/attack_bin', exist_ok=True)
if not os.path.exists('/tmp/attack_bin/tchild'): os.symlink(B + '/testchild', '/tmp/attack_bin/tchild')
path = os.environ.get('PATH', '/usr/bin:/bin') + ':/tmp/attack_bin'
def state(pid):
    try:
        with open('/proc/%d/stat' % pid) as f: return f.read().rsplit(')', 1)[1].split()[0]
    except OSError: return '-'
def one(via):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0); os.close(r); os.dup2(w, 1)
        env = dict(os.environ, PATH=path)
        try:
            if via: os.execve(B + '/launcher', [B + '/launcher', 'tchild out hi'], env)
            os.execvpe('tchild', ['tchild', 'out', 'hi'], env)
        finally: os._exit(127)
    os.close(w)
    try: os.setpgid(pid, pid)
    except OSError: pass
    d = random.uniform(0, 0.003); t0 = time.perf_counter()
    while time.perf_counter() - t0 < d: pass
    try: os.killpg(pid, signal.SIGTSTP)
    except ProcessLookupError: pass
    t = time.time(); got = None
    while time.time() - t < 0.5:
        rr, st = os.waitpid(pid, os.WUNTRACED | os.WNOHANG)
        if rr: got = 'stopped' if os.WIFSTOPPED(st) else 'ended'; break
        time.sleep(0.002)
    stuck = got is None and state(pid) != 'T'
    try: os.killpg(pid, signal.SIGCONT)
    except ProcessLookupError: pass
    if got != 'ended':
        while True:
            rr, st = os.waitpid(pid, os.WUNTRACED)
            if not os.WIFSTOPPED(st): break
            os.killpg(pid, signal.SIGCONT)
    os.read(r, 100); os.close(r)
    return stuck, got
for via in (False, True):
    stuck = stopped = 0
    for i in range(runs):
        s, g = one(via); stuck += s; stopped += g == 'stopped'
    print('%s: reported stopped %d, never reported stopped while the start sat stopped %d, of %d' % ('launcher' if via else 'direct  ', stopped, stuck, runs), flush=True)
