// Many child runs in one process: nothing of a run may stay behind, neither a
// zombie nor a descriptor nor a mapping, whether the child ran or could not be
// created.
#include "child_run.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace {

int mappingCount() {
    int count = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    for (int c; (c = fgetc(maps)) != EOF;) count += c == '\n';
    fclose(maps);
    return count;
}

int openDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

TEST(ChildRunLoop, AThousandRunsLeaveNoZombieAndNoDescriptor) {
    // The markers go to the null device, not into the test report.
    const int savedOutput = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);

    struct Run {
        const char* commandLine;
        bool announcePid;
        ChildRunOutcome expect;
    };
    const Run runs[] = {
        {"true", true, ChildRunOutcome::Released},
        {"true", false, ChildRunOutcome::Released},
        {"/no/such/program", true, ChildRunOutcome::NotCreated},
        {"/no/such/program", false, ChildRunOutcome::NotCreated},
    };
    const int descriptorsBefore = openDescriptorCount();
    const int mappingsBefore = mappingCount();
    int mismatches = 0;
    for (int i = 0; i < 1000; ++i) {
        const Run& run = runs[i % 4];
        if (runChild(LaunchRequest{run.commandLine, run.announcePid, false}) != run.expect) ++mismatches;
    }
    const int descriptorsAfter = openDescriptorCount();
    const int mappingsAfter = mappingCount();

    dup2(savedOutput, STDOUT_FILENO);
    close(savedOutput);

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_EQ(mappingsAfter, mappingsBefore);
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
