#include "child_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// bench_launch, beside this program.
std::string launcher_path()
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "bench_launch";
}

// In the child: sets the environment and runs the program through the
// launcher, which reports on `report`; never returns.
[[noreturn]] void exec_child(const ChildProgram &program, int report)
{
    for (const std::string &assignment : program.env)
        putenv(const_cast<char *>(assignment.c_str()));
    const std::string launcher = launcher_path();
    const std::string report_fd = std::to_string(report);
    std::vector<char *> args = {const_cast<char *>(launcher.c_str()), const_cast<char *>(report_fd.c_str())};
    for (const std::string &arg : program.argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(args[0]);
    _exit(127);
}

// The pipe the launcher reports on; the child keeps its write end across
// exec.
struct ReportPipe {
    int read_end = -1;
    int write_end = -1;
    bool open()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        read_end = ends[0];
        write_end = ends[1];
        return true;
    }
    // In the child.
    void keep_write_end() { fcntl(write_end, F_SETFD, 0); }
    // In the parent, once the child has its copy.
    void close_write_end()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

void redirect(const std::string &path, int flags, int fd)
{
    const int opened = open(path.c_str(), flags, 0644);
    if (opened < 0 || dup2(opened, fd) < 0)
        _exit(126);
    close(opened);
}

// Waits for the launcher and reads what it reports of the program.
void finish(pid_t pid, ReportPipe *pipe_ends, ChildRun *run)
{
    pipe_ends->close_write_end();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char line[128] = {};
    const ssize_t got = read(pipe_ends->read_end, line, sizeof line - 1);
    close(pipe_ends->read_end);
    int code = -1;
    if (got <= 0 || std::sscanf(line, "%lf %ld %d", &run->seconds, &run->peak_kib, &code) != 3)
        code = -1;
    run->exit_code = code;
}

// Counts `prompt` in the output read so far; `tail` carries a partial
// match over to the next read.
long count_prompts(std::string *tail, const char *data, std::size_t size, const std::string &prompt)
{
    tail->append(data, size);
    long found = 0;
    std::size_t from = 0;
    for (std::size_t at; (at = tail->find(prompt, from)) != std::string::npos; from = at + prompt.size())
        ++found;
    // Keep what may still start a prompt, but nothing of one counted.
    const std::size_t keep = prompt.size() - 1;
    tail->erase(0, std::max(from, tail->size() > keep ? tail->size() - keep : 0));
    return found;
}

} // namespace

ChildRun run_detached(const ChildProgram &program)
{
    ChildRun run;
    ReportPipe report;
    if (!report.open())
        return run;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        redirect(program.stdin_path, O_RDONLY, 0);
        redirect(program.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
        report.keep_write_end();
        exec_child(program, report.write_end);
    }
    finish(pid, &report, &run);
    return run;
}

ChildRun run_on_terminal(const ChildProgram &program, const std::string &prompt, const std::string &answer)
{
    ChildRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return run;
    const std::string terminal = ptsname(master);
    ReportPipe report;
    if (!report.open())
        return run;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
            _exit(126);
        redirect(program.stdin_path, O_RDONLY, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        close(tty);
        report.keep_write_end();
        exec_child(program, report.write_end);
    }
    report.close_write_end();
    std::string tail;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // EIO: the child's side is closed
        for (long n = count_prompts(&tail, buffer, static_cast<std::size_t>(got), prompt); n > 0; --n) {
            ++run.prompts;
            if (write(master, answer.data(), answer.size()) < 0)
                break;
        }
    }
    finish(pid, &report, &run);
    close(master);
    return run;
}

} // namespace bench
