/* Times launchers from their spawn to the end of their marker line, in turn,
 * one run of each after the other, so that a machine's drifts in speed fall
 * on all of them alike. After the marker it sends the named PID SIGCONT (which
 * releases a program that launcher-held holds, and does nothing to one that
 * runs), reads the output to its end and waits. Prints the median of each
 * launcher in seconds, one a line, in the order given.
 *
 *     to_marker RUNS COMMAND-TEXT LAUNCHER... */
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxLaunchers = 4 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* One run: the seconds to the marker's line feed, or -1 without a marker. */
static double timeOne(const char* launcher, const char* text) {
    int output[2];
    if (pipe(output) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char* argv[] = {(char*)launcher, (char*)text, NULL};
    const double start = now();
    pid_t launcherPid;
    if (posix_spawn(&launcherPid, launcher, &actions, NULL, argv, environ) != 0) return -1;
    close(output[1]);
    char line[64];
    size_t length = 0;
    double seconds = -1;
    while (length < sizeof line - 1 && read(output[0], line + length, 1) == 1) {
        if (line[length++] == '\n') {
            seconds = now() - start;
            break;
        }
    }
    line[length] = '\0';
    long pid = 0;
    if (seconds >= 0 && sscanf(line, "### PID=%ld ###", &pid) == 1) kill((pid_t)pid, SIGCONT);
    char rest[4096];
    while (read(output[0], rest, sizeof rest) > 0) {
    }
    close(output[0]);
    waitpid(launcherPid, NULL, 0);
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc - 3 > kMaxLaunchers) {
        fprintf(stderr, "usage: to_marker RUNS COMMAND-TEXT LAUNCHER...\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    const int count = argc - 3;
    double* times[kMaxLaunchers];
    for (int i = 0; i < count; ++i) times[i] = calloc((size_t)runs, sizeof(double));
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < count; ++i) {
            times[i][run] = timeOne(argv[3 + i], argv[2]);
            if (times[i][run] < 0) {
                fprintf(stderr, "to_marker: %s wrote no marker\n", argv[3 + i]);
                return 1;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        qsort(times[i], (size_t)runs, sizeof(double), compare);
        printf("%.9f\n", times[i][runs / 2]);
    }
    return 0;
}
