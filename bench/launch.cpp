// bench_launch: runs a program as its child and writes to file descriptor
// FD one line: the child's wall time in seconds, its peak memory in KiB
// (ru_maxrss) and its exit code (-1 when a signal ended it).
//
//   bench_launch FD PROGRAM [ARGS...]
//
// A process's ru_maxrss starts from the memory of the process it was
// forked from.  The benchmark programs are big (the import floor holds a
// million records); this launcher is small, so the figure it reports is
// the program's own.  Only C library calls, so no C++ runtime is loaded.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now()
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: bench_launch FD PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const int report = atoi(argv[1]);
    fcntl(report, F_SETFD, FD_CLOEXEC);
    const double started = now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double seconds = now() - started;
    const int code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    dprintf(report, "%.9f %ld %d\n", seconds, usage.ru_maxrss, code);
    return code < 0 ? 1 : code;
}
