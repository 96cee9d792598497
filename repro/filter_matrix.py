#!/usr/bin/env python3
"""TO_FILE=1: standard output a file; PROGRAM=path: another program.
Every call the launcher makes, refused, faked or killing, in both modes,
against a direct start of the same program under the same filter. Prints the
rows where the launcher breaks its contract: a status other than 0 or 1, a
hang, output lost against the direct start, a marker after output, a process
left behind."""
import os, subprocess, sys, time, uuid, concurrent.futures as cf
here = os.path.dirname(os.path.abspath(__file__))
B = os.path.join(here, '..', 'build', 'native')
L = os.path.abspath(os.path.join(B, 'launcher')); T = os.path.abspath(os.path.join(B, 'testchild'))
calls = sys.argv[1].split(',') if len(sys.argv) > 1 else [
    'arch_prctl', 'set_tid_address', 'mmap', 'munmap', 'prctl', 'rt_sigpending', 'sched_getattr',
    'setitimer', 'clone', 'wait4', 'getpid', 'futex', 'rt_sigprocmask', 'rt_sigaction', 'readlink',
    'stat', 'getxattr', 'ptrace', 'prlimit64', 'write', 'waitid', 'kill', 'poll', 'fstat', 'fcntl',
    'lseek', 'rt_sigtimedwait', 'rt_sigqueueinfo', 'clock_gettime', 'sched_setattr', 'tkill',
    'fallocate', 'open', 'read', 'close', 'getppid', 'newfstatat', 'readlinkat', 'openat', 'getrlimit']
actions = sys.argv[2].split(',') if len(sys.argv) > 2 else ['eperm', 'esrch', 'eagain', 'eintr', 'fake', 'kill']

def leftovers(tag):
    found = []
    for p in os.listdir('/proc'):
        if not p.isdigit(): continue
        try:
            with open('/proc/%s/environ' % p, 'rb') as f:
                if tag.encode() in f.read(): found.append(int(p))
        except OSError: pass
    return found

def run(call, action, cmd):
    tag = 'ATTACK_TAG=' + uuid.uuid4().hex
    env = dict(os.environ); k, v = tag.split('=', 1); env[k] = v
    argv = ['python3', os.path.join(here, 'seccomp_one.py'), call, action] + cmd
    t = time.time()
    try:
        if os.environ.get('TO_FILE'):
            import tempfile
            with tempfile.TemporaryFile() as f:
                p = subprocess.run(argv, stdout=f, stderr=subprocess.PIPE, env=env, timeout=8)
                f.seek(0); rc, out = p.returncode, f.read()
        else:
            p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=8)
            rc, out = p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        rc, out = 'HANG', e.stdout or b''
    time.sleep(0.2)
    left = leftovers(tag)
    for pid in left:
        try: os.kill(pid, 9)
        except OSError: pass
    return rc, out, left, time.time() - t

def case(call, action):
    prog = os.environ.get('PROGRAM', T)
    d = run(call, action, [prog, 'out', 'hi'])
    res = []
    for mode in ('', ':'):
        r = run(call, action, [L, mode + prog + ' out hi'])
        rc, out, left, dt = r
        problems = []
        if rc not in (0, 1): problems.append('status %s' % rc)
        if left: problems.append('left %s' % left)
        body = out
        if mode == ':':
            if out.startswith(b'### PID='): body = out.split(b'\n', 1)[1] if b'\n' in out else b''
            elif b'### PID=' in out: problems.append('marker not first')
            if rc == 1 and not out.startswith(b'### PID=') and call != 'write': problems.append('no marker, status 1')
        if rc == 1 and d[1] == b'hi\n' and body != b'hi\n': problems.append('output %r' % body)
        if rc == 0 and d[1] == b'hi\n' and out: problems.append('status 0 with output %r' % out)
        res.append((mode or 'plain', rc, out, problems))
    return call, action, d[0], d[1], res

with cf.ThreadPoolExecutor(4) as ex:
    for call, action, drc, dout, res in ex.map(lambda ca: case(*ca), [(c, a) for c in calls for a in actions]):
        for mode, rc, out, problems in res:
            flag = '!!' if problems else '  '
            print('%s %-16s %-6s %-5s direct=%s/%r launcher=%s/%r %s' % (flag, call, action, mode, drc, dout, rc, out, '; '.join(problems)), flush=True)
