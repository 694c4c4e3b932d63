/*
 * Runs a program under test with standard input fed from a pipe and stdout and stderr collected
 * through pipes. With a terminal, a forked session leader owns a pseudo-terminal and runs the
 * program as its foreground job. run_console loops with short polls until both output pipes close
 * and the child is reaped. In each pass it writes pending input, drains output, and at every
 * key_prompt found in stdout carries out the next KeyAction through act_at_wait. Terminal settings
 * are read before the run, during a suspension and after, through a slave descriptor the harness
 * keeps open.
 */
#include "console_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

KeyAction key(std::string bytes)
{
    return KeyAction{std::move(bytes), 0, false};
}

KeyAction signal_at_wait(int sig)
{
    return KeyAction{"", sig, false};
}

KeyAction suspend_then_key(std::string bytes)
{
    return KeyAction{std::move(bytes), 0, true};
}

bool cooked_and_echoing(const termios &mode)
{
    return (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
}

// c_cflag and the line speeds are not compared.
bool same_terminal_mode(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

namespace {

using Clock = std::chrono::steady_clock;

void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Copies the inherited environment, leaving out any name that appears in session.env or unset_env,
// then appends session.env, so each set variable appears once with its new value. An entry without
// '=' is compared whole, since find gives npos and substr then takes the whole string.
std::vector<std::string> build_environment(const ConsoleSession &session)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &[key_name, value] : session.env)
            replaced = replaced || key_name == name;
        for (const auto &removed : session.unset_env)
            replaced = replaced || removed == name;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto &[name, value] : session.env)
        env.push_back(name + "=" + value);
    return env;
}

// The pointers point into the strings' buffers, so the strings must outlive the result and must
// not be resized. The final nullptr ends the list for execve.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false at end of file.
bool drain(int fd, std::string *into)
{
    char buf[4096];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            if (into)
                into->append(buf, static_cast<std::size_t>(got));
            continue;
        }
        // EAGAIN means the nonblocking descriptor is empty for now, so the stream stays open.
        // EINTR is treated the same way and is read again on the next pass.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        return false;  // end of file, or EIO from a pty master with no slave
    }
}

// Checks every 200 microseconds for the terminal leaving canonical mode, which is taken to mean
// the program now reads key by key. Gives false once timeout_ms has passed.
bool wait_until_raw(int slave, int timeout_ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    termios mode{};
    while (Clock::now() < until) {
        if (tcgetattr(slave, &mode) == 0 && !(mode.c_lflag & ICANON))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// State of one run, shared by run_console and act_at_wait: the forked child, the harness's pipe
// ends, the pty master and slave (-1 when absent), and whether the child has been reaped and with
// what status.
struct Running {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    int master = -1, slave = -1;
    bool exited = false;
    int status = 0;
};

void exec_program(int in_fd, int out_fd, int err_fd, std::vector<char *> &argv, std::vector<char *> &envp)
{
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Signal dispositions and the mask pass through fork and exec. Those the harness changed, such
    // as SIGPIPE ignored in run_console or SIGTTOU ignored in child_side, are reset to default,
    // and the mask is cleared.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGPIPE, SIGQUIT, SIGTTOU})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// With a terminal, the forked child acts as a login shell would: it leads
// a new session that owns the terminal and runs the program as the
// foreground job in a process group of its own, so that job control
// (SIGTSTP) works as it does at a real console.  It ends as the program
// ended.
void child_side(const ConsoleSession &session, const std::string &slave_name, int in_fd, int out_fd,
                int err_fd, std::vector<char *> &argv, std::vector<char *> &envp)
{
    // setsid comes first, so the child has no controlling terminal and can take the pty. Without a
    // terminal it just execs the program inside that new session.
    setsid();
    if (!session.terminal)
        exec_program(in_fd, out_fd, err_fd, argv, envp);

    const int tty = open(slave_name.c_str(), O_RDWR);
    // TIOCSCTTY needs a session leader with no controlling terminal, hence setsid above. Exit 126
    // marks terminal setup failing, as distinct from 127 for a failed exec.
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
        _exit(126);
    // tcsetpgrp called from a background process raises SIGTTOU, which would stop this leader, so
    // that signal is ignored.
    signal(SIGTTOU, SIG_IGN);
    const pid_t program = fork();
    if (program < 0)
        _exit(126);
    if (program == 0) {
        // Both child and parent set the group and the foreground job, so whichever runs first, the
        // program is in its own foreground group before it reads the terminal.
        setpgid(0, 0);
        tcsetpgrp(tty, getpid());
        close(tty);
        exec_program(in_fd, out_fd, err_fd, argv, envp);
    }
    setpgid(program, program);
    tcsetpgrp(tty, program);
    // Once the leader closes its pipe ends, the program holds the only copies, so the harness sees
    // end of file when the program exits.
    close(in_fd);
    close(out_fd);
    close(err_fd);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    // A fatal signal is passed on by raising it again on the leader with the default action, so
    // run_console's waitpid reports the same signal. Other ends map to the exit status or 125.
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// The program itself: the terminal's foreground job, or the child.
pid_t program_pid(const Running &run)
{
    // Once the program leads its own foreground group, that group's id equals its pid. Before
    // that, or with no terminal, the child's pid is used.
    if (run.master >= 0) {
        const pid_t job = tcgetpgrp(run.master);
        if (job > 0)
            return job;
    }
    return run.pid;
}

// Reads /proc/<pid>/stat every 500 microseconds. The state letter sits two characters after the
// last ')', because the command name in parentheses may itself contain ')' or spaces. For "1234
// (prog) T 1 ..." stat[close_paren + 2] is 'T', meaning stopped.
bool wait_until_stopped(pid_t pid, int timeout_ms)
{
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        const std::string stat = read_file(stat_path);
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// Runs at each key prompt. It first waits for raw mode, so typed bytes are not read as part of a
// line, and records raw_seen once raw mode has been seen. A signal action only sends its signal. A
// suspend stops the program, reads the terminal settings once it is stopped, continues it and
// waits for raw mode again before typing.
void act_at_wait(const KeyAction &action, Running &run, ConsoleResult &result, int timeout_ms)
{
    if (run.slave >= 0)
        result.raw_seen = wait_until_raw(run.slave, timeout_ms) || result.raw_seen;
    const pid_t program = program_pid(run);
    if (action.signal) {
        kill(program, action.signal);
        return;
    }
    if (action.suspend) {
        kill(program, SIGTSTP);
        if (wait_until_stopped(program, timeout_ms))
            tcgetattr(run.slave, &result.tty_while_stopped);
        kill(program, SIGCONT);
        if (run.slave >= 0)
            wait_until_raw(run.slave, timeout_ms);
    }
    // Bytes are typed through the master, as keys would be. With no terminal nothing is typed, and
    // a short or failed write is ignored.
    if (!action.bytes.empty() && run.master >= 0) {
        const ssize_t wrote = write(run.master, action.bytes.data(), action.bytes.size());
        (void)wrote;
    }
}

} // namespace

ConsoleResult run_console(const ConsoleSession &session)
{
    // With SIGPIPE ignored, a write to a closed input pipe fails with EPIPE, which is handled
    // below, instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    ConsoleResult result;
    Running run;

    std::string slave_name;
    if (session.terminal) {
        // O_NOCTTY stops the harness from taking the pty as its own controlling terminal.
        // O_CLOEXEC keeps both ends out of the program, which opens the slave by name in
        // child_side.
        run.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (run.master < 0 || grantpt(run.master) != 0 || unlockpt(run.master) != 0)
            fail("posix_openpt");
        slave_name = ptsname(run.master);
        // Held open by the harness so the terminal outlives the program and
        // its settings can be read after it ends.
        run.slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (run.slave < 0)
            fail("open pty slave");
        tcgetattr(run.slave, &result.tty_before);
    }

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC on every pipe end keeps stray copies out of the program after exec; only the ends
    // moved onto 0, 1 and 2 by dup2 survive.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        fail("pipe");

    std::vector<std::string> args = session.argv;
    std::vector<std::string> env = build_environment(session);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    run.pid = fork();
    if (run.pid < 0)
        fail("fork");
    if (run.pid == 0) {
        // The session leader outlives the exec of the program, so it must
        // not hold the harness's ends: standard input would never end.
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        child_side(session, slave_name, in_pipe[0], out_pipe[1], err_pipe[1], argv, envp);
    }

    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    run.in = in_pipe[1];
    run.out = out_pipe[0];
    run.err = err_pipe[0];
    // Nonblocking ends mean drain and write never stall the loop; poll only paces it.
    set_nonblocking(run.in);
    set_nonblocking(run.out);
    set_nonblocking(run.err);
    if (run.master >= 0)
        set_nonblocking(run.master);

    std::size_t input_sent = 0;
    // With empty input, stdin is closed at once, so the program sees end of file on its first
    // read.
    if (session.input.empty()) {
        close(run.in);
        run.in = -1;
    }
    std::size_t prompt_scan = 0;
    std::size_t next_key = 0;
    bool out_open = true, err_open = true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(session.timeout_ms);

    // The loop ends only when both output pipes have reached end of file and the child has been
    // reaped, or at the deadline.
    while (out_open || err_open || !run.exited) {
        if (Clock::now() > deadline) {
            // Both the program (found through the foreground group) and the child are killed.
            // exit_code then stays -1 because timed_out is set.
            kill(program_pid(run), SIGKILL);
            kill(run.pid, SIGKILL);
            result.timed_out = true;
            waitpid(run.pid, &run.status, 0);
            run.exited = true;
            break;
        }
        pollfd fds[4];
        nfds_t n = 0;
        if (out_open)
            fds[n++] = {run.out, POLLIN, 0};
        if (err_open)
            fds[n++] = {run.err, POLLIN, 0};
        if (run.in >= 0)
            fds[n++] = {run.in, POLLOUT, 0};
        if (run.master >= 0)
            fds[n++] = {run.master, POLLIN, 0};
        // Waits up to 5 ms. The result is not checked, since every descriptor is tried below
        // anyway.
        poll(fds, n, 5);

        if (run.in >= 0) {
            const ssize_t wrote = write(run.in, session.input.data() + input_sent, session.input.size() - input_sent);
            if (wrote > 0)
                input_sent += static_cast<std::size_t>(wrote);
            // EPIPE means the program closed its input, and any input not yet sent is dropped.
            if (input_sent == session.input.size() || (wrote < 0 && errno == EPIPE)) {
                close(run.in);
                run.in = -1;
            }
        }
        if (out_open)
            out_open = drain(run.out, &result.out);
        if (err_open)
            err_open = drain(run.err, &result.err);
        if (run.master >= 0)
            drain(run.master, nullptr);  // echo, if any, is not the program's output

        // prompt_scan moves past each match, so each occurrence triggers one action, even when
        // several arrive in one read. With key_prompt "> " and output "a> b> ", waits_seen becomes
        // 2. Once keys run out with no default_key, prompts are counted but nothing is done.
        while (!session.key_prompt.empty()) {
            const std::size_t at = result.out.find(session.key_prompt, prompt_scan);
            if (at == std::string::npos)
                break;
            prompt_scan = at + session.key_prompt.size();
            ++result.waits_seen;
            if (next_key < session.keys.size())
                act_at_wait(session.keys[next_key++], run, result, session.timeout_ms);
            else if (!session.default_key.empty())
                act_at_wait(key(session.default_key), run, result, session.timeout_ms);
        }

        // The child is reaped without blocking. After that, the loop keeps going only until the
        // pipes close.
        if (!run.exited && waitpid(run.pid, &run.status, WNOHANG) == run.pid)
            run.exited = true;
    }

    if (WIFEXITED(run.status) && !result.timed_out)
        result.exit_code = WEXITSTATUS(run.status);
    if (WIFSIGNALED(run.status))
        result.term_signal = WTERMSIG(run.status);
    // Because the harness keeps the slave open, the terminal can still be read after the program
    // ends, and tty_after shows the settings it left.
    if (run.slave >= 0)
        tcgetattr(run.slave, &result.tty_after);

    for (int fd : {run.in, run.out, run.err, run.master, run.slave})
        if (fd >= 0)
            close(fd);
    return result;
}

TempDir::TempDir()
{
    // An empty TMPDIR falls back to /tmp. mkdtemp fills in XXXXXX in place and creates the
    // directory with owner-only permissions.
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tilltest.XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload is used so that a failed removal does not throw from the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
    // A missing or unreadable file gives an empty string, because the failed stream yields no
    // characters.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string to_hex(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xA7 becomes "a7".
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    // Reads two digits at a time, and an odd trailing digit is dropped, so "a7f" gives the single
    // byte 0xA7.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}
