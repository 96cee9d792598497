/* The floor of bench/run: the least that any separate launcher process can
   cost. It spawns its arguments as a command, waits for it, and does nothing
   else. Built like the launcher: static, against musl. */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    pid_t pid;
    int status;
    if (argc < 2 || posix_spawnp(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 0;
    waitpid(pid, &status, 0);
    return 1;
}
