/*
 * Starts the tillstore tool as a child process, either with its output thrown away and no wait, or
 * with stdout and stderr gathered through one pipe until it exits. It also supplies the seed and
 * whole-buffer pipe helpers that the stress tests share. Both starters fork and then hand over to
 * exec_tillstore.
 */
#include "stress_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace stress {

namespace {

// Runs only in a forked child. argv is the tool's path, then --store and the store, then args in
// order, ending with the null pointer that execv needs. If execv returns, _exit(127) leaves
// without running the parent's exit handlers or flushing its copied stdio buffers.
[[noreturn]] void exec_tillstore(const std::string &store, const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(TILLSTORE), const_cast<char *>("--store"),
                             const_cast<char *>(store.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TILLSTORE, argv.data());
    _exit(127);
}

} // namespace

int start_tillstore(const std::string &store, const std::vector<std::string> &args)
{
    // Every stdio stream is flushed before fork, so buffered text is not written twice, once by
    // each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout and stderr both point at /dev/null, so nothing the tool prints
        // reaches the test's output.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        exec_tillstore(store, args);
    }
    // A failed fork gives -1, and the caller receives that as the pid.
    return pid;
}

ProgramResult run_tillstore(const std::string &store, const std::vector<std::string> &args)
{
    int out[2];
    ProgramResult result;
    if (pipe(out) != 0)
        return result;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        exec_tillstore(store, args);
    }
    ::close(out[1]);
    char chunk[4096];
    ssize_t got = 0;
    // The write end was closed above, so read sees end of file once the child's copies close.
    // EINTR retries; any other error stops with what was read so far.
    while ((got = read(out[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            result.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    // code stays -1 when fork or waitpid failed or the child was ended by a signal.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    return result;
}

unsigned test_seed()
{
    const char *given = std::getenv("STRESS_SEED");
    // An empty STRESS_SEED counts as unset. strtoul reads base ten and gives 0 for text that is
    // not a number.
    if (given && given[0])
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

bool read_exact(int fd, void *buffer, std::size_t size)
{
    auto *at = static_cast<unsigned char *>(buffer);
    // read can return fewer bytes than asked, so it loops. A zero return before size bytes have
    // arrived fails, so a partial message is never taken as whole.
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exact(int fd, const void *buffer, std::size_t size)
{
    const auto *at = static_cast<const unsigned char *>(buffer);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace stress
