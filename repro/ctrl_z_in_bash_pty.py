#!/usr/bin/env python3
"""An interactive bash on a pseudo-terminal runs the launcher (plain mode)
with a long PATH, and the user types Ctrl+Z as the job starts. Direct start
of the same program: bash reports the job stopped and prompts again. Through
the launcher: the child is stopped before its exec, the launcher sits in its
vfork wait, bash prints nothing and gives no prompt; `fg` cannot be typed."""
import os, pty, select, sys, time
here = os.path.dirname(os.path.abspath(__file__))
B = os.path.abspath(os.path.join(here, '..', 'build', 'native'))
os.makedirs('/tmp/attack_bin', exist_ok=True)
if not os.path.exists('/tmp/attack_bin/tchild'): os.symlink(B + '/testchild', '/tmp/attack_bin/tchild')
longpath = ':'.join(['/nx%d' % (i % 10) for i in range(20000)] + ['/tmp/attack_bin', '/usr/bin', '/bin'])
def read_for(fd, secs):
    out = b''; end = time.time() + secs
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try: out += os.read(fd, 4096)
            except OSError: break
    return out
def session(cmd):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve('/bin/bash', ['bash', '--norc', '--noprofile', '-i'], {'PS1': 'PROMPT> ', 'TERM': 'dumb', 'PATH': '/usr/bin:/bin'})
    read_for(fd, 0.5)
    os.write(fd, b'export PATH=' + longpath.encode() + b'\n'); read_for(fd, 0.5)
    os.write(fd, cmd.encode() + b'\n'); time.sleep(float(os.environ.get("DELAY", "0.02")))
    os.write(fd, b'\x1a')
    out = read_for(fd, 2.0)
    stopped = b'Stopped' in out
    held = []
    for q in os.listdir('/proc'):
        if not q.isdigit(): continue
        try:
            exe = os.readlink('/proc/%s/exe' % q)
            st = open('/proc/%s/stat' % q).read().rsplit(')', 1)[1].split()
        except OSError: continue
        if exe == B + '/launcher': held.append(st[0])
    if held: print('   launcher processes (launcher, its unexec\'d child): %s; bash printed %r' % (held, out[-60:]), flush=True)
    os.write(fd, b'\x03'); read_for(fd, 0.3)     # Ctrl+C, in case
    os.write(fd, b'kill -9 %1 2>/dev/null; exit\n'); read_for(fd, 0.5)
    try: os.kill(pid, 9)
    except OSError: pass
    os.waitpid(pid, 0)
    return stopped
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
for label, cmd in (('direct', 'tchild sleep 3 out hi'), ('launcher', B + "/launcher 'tchild sleep 3 out hi'")):
    n = sum(session(cmd) for _ in range(runs))
    print('%s: bash reported the job stopped after Ctrl+Z in %d of %d' % (label, n, runs), flush=True)
