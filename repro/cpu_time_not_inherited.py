#!/usr/bin/env python3
"""A caller that has used CPU time, under RLIMIT_CPU, execs a program directly
or through the launcher (both modes). A direct exec keeps the process's CPU
time: the program sees it (times(), getrusage, /proc/self/stat) and meets
SIGXCPU after what is left of the limit. Through the launcher the program
starts at zero and gets the whole limit again."""
import os, resource, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
L = os.path.join(here, '..', 'build', 'native', 'launcher')
PROG = ("import os,resource,signal,sys,time\n"
        "u=resource.getrusage(resource.RUSAGE_SELF).ru_utime\n"
        "sys.stdout.write('cpu_at_start=%.2f\\n'%u); sys.stdout.flush()\n"
        "t=time.time()\n"
        "def h(*a):\n"
        "    sys.stdout.write('SIGXCPU_after_wall=%.2f\\n'%(time.time()-t)); sys.stdout.flush(); os._exit(0)\n"
        "signal.signal(signal.SIGXCPU,h)\n"
        "while time.time()-t<6: pass\n"
        "print('no SIGXCPU in 6 s')\n")
def caller(via):
    pid = os.fork()
    if pid == 0:
        t = time.process_time()
        while time.process_time() - t < 1.5: pass        # the caller's own work
        resource.setrlimit(resource.RLIMIT_CPU, (2, 10))
        argv = [sys.executable, '-c', PROG]
        if via is not None:
            argv = [L, via + subprocess.list2cmdline(argv).replace('\\"', '\\"')]
        os.execv(argv[0], argv)
    os.waitpid(pid, 0)
for via in (None, '', ':'):
    print('---', 'direct' if via is None else 'launcher %r' % via, flush=True)
    caller(via)
