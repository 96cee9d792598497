/* The program bench/held_clients starts through the launcher: it tells,
 * from its own side, whether a client that acted on its PID got there
 * before it ran.
 *
 *     first_look LINGER-MS
 *
 * Its first call of its own in main is access("probe-start"), a mark that
 * a tracer can look for in its trace and that a breakpoint on main comes
 * before. Right after, it reads what a client may have changed from
 * outside (its cgroup, nice value, CPU affinity, open-file soft limit) and
 * prints that on one line; then it lingers, so that a late client still
 * finds it alive, and exits. Dynamically linked on purpose: the dynamic
 * loader's work comes before main, as it does for most programs. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* The cgroup v2 path ("0::/a/b"), or "-" on a host without one. */
static void readCgroup(char *out, size_t size) {
    snprintf(out, size, "-");
    FILE *f = fopen("/proc/self/cgroup", "r");
    if (!f) return;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "0::", 3) == 0) {
            line[strcspn(line, "\n")] = 0;
            snprintf(out, size, "%s", line + 3);
            break;
        }
    }
    fclose(f);
}

/* The CPUs the program may run on, as a list of ranges: "0-14", "1", "0,2-3". */
static void readCpus(char *out, size_t size) {
    cpu_set_t set;
    snprintf(out, size, "-");
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    size_t used = 0;
    out[0] = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) last++;
        int n = last == cpu ? snprintf(out + used, size - used, "%s%d", used ? "," : "", cpu)
                            : snprintf(out + used, size - used, "%s%d-%d", used ? "," : "", cpu, last);
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
        cpu = last;
    }
}

int main(int argc, char **argv) {
    access("probe-start", F_OK);

    char cgroup[4096], cpus[1024];
    readCgroup(cgroup, sizeof cgroup);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0); /* -1 is a valid nice value: errno tells */
    int niceError = errno;
    readCpus(cpus, sizeof cpus);
    struct rlimit files;
    long long nofile = getrlimit(RLIMIT_NOFILE, &files) == 0 ? (long long)files.rlim_cur : -1;
    if (niceError)
        printf("first-look cgroup=%s nice=? cpus=%s nofile=%lld\n", cgroup, cpus, nofile);
    else
        printf("first-look cgroup=%s nice=%d cpus=%s nofile=%lld\n", cgroup, nice, cpus, nofile);
    fflush(stdout);

    long ms = argc > 1 ? atol(argv[1]) : 0;
    struct timespec linger = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&linger, &linger) != 0 && errno == EINTR) {
    }
    return 0;
}
