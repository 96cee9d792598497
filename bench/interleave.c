/* Times several commands run in turn, one run of each after the other, so
 * that a machine's drifts in speed fall on all of them alike. Each run is one
 * posix_spawn and waitpid, with standard output on the null device. Prints
 * the median of each command in seconds, one a line, in the order given.
 *
 *     interleave RUNS COMMAND-FILE...
 *
 * Each COMMAND-FILE holds one command, its words separated by line feeds. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 8, kMaxWords = 16 };

static char** readCommand(const char* path) {
    static char text[kMaxCommands][4096];
    static char* words[kMaxCommands][kMaxWords + 1];
    static int used = 0;
    FILE* file = fopen(path, "r");
    if (!file || used == kMaxCommands) return NULL;
    size_t length = fread(text[used], 1, sizeof text[used] - 1, file);
    fclose(file);
    text[used][length] = '\0';
    int count = 0;
    for (char* word = strtok(text[used], "\n"); word && count < kMaxWords; word = strtok(NULL, "\n")) {
        words[used][count++] = word;
    }
    words[used][count] = NULL;
    return words[used++];
}

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int runs = atoi(argv[1]);
    const int commands = argc - 2;
    if (runs < 1 || commands > kMaxCommands) return 2;
    char** words[kMaxCommands];
    for (int c = 0; c < commands; ++c) {
        if (!(words[c] = readCommand(argv[c + 2]))) return 2;
    }
    double* seconds = calloc((size_t)runs * commands, sizeof *seconds);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int run = -runs / 20; run < runs; ++run) { /* the first twentieth warms up */
        for (int c = 0; c < commands; ++c) {
            struct timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            pid_t pid;
            if (posix_spawn(&pid, words[c][0], &actions, NULL, words[c], environ) != 0) return 1;
            int status;
            waitpid(pid, &status, 0);
            clock_gettime(CLOCK_MONOTONIC, &end);
            if (run >= 0) {
                seconds[c * runs + run] = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
            }
        }
    }
    for (int c = 0; c < commands; ++c) {
        qsort(seconds + c * runs, runs, sizeof *seconds, compare);
        printf("%.9f\n", seconds[c * runs + runs / 2]);
    }
    return 0;
}
