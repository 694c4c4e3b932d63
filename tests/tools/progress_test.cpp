// A long tillstore job's progress: on a terminal (a real pseudo-terminal,
// both outputs on it as at a shell), with --progress on a file, and not at
// all where standard error is not a terminal.  The jobs read their input
// from a FIFO that the test fills slowly, so that they run for as long as
// the test needs whatever the machine's speed.
#include "tillstore_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace tillstore_run;

constexpr int chunks = 8;
constexpr int lines_a_chunk = 250;
constexpr auto pause_between_chunks = std::chrono::milliseconds(250); // 2 s in all

// Fills the FIFO `path` with a price file of chunks * lines_a_chunk PLUs,
// a chunk at a time, then `last_line` (a bad line, say), and closes it.
std::thread slow_writer(const std::string &path, const std::string &last_line = "")
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return std::thread([path, last_line] {
        // Waits for tillstore to open it, but not for ever.
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 300; ++tries) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::string text = "plu_number,price\n";
        for (int chunk = 0; chunk < chunks; ++chunk) {
            for (int i = 0; i < lines_a_chunk; ++i)
                text += std::to_string(1 + chunk * lines_a_chunk + i) + ",100\n";
            if (chunk == chunks - 1)
                text += last_line;
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                break;
            text.clear();
            std::this_thread::sleep_for(pause_between_chunks);
        }
        close(fd);
    });
}

struct TerminalRun {
    std::string shown; // what the terminal received, byte for byte
    int code = -1;
    int signal = 0;
};

// Runs tillstore with standard output and error on a pseudo-terminal, its
// controlling terminal; with `interrupt`, types Ctrl-C once a progress
// line has appeared.
TerminalRun on_terminal(const tt::TempDir &dir, const std::vector<std::string> &args, bool interrupt = false)
{
    int master = -1;
    int slave = -1;
    termios mode{};
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    tcgetattr(slave, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST); // bytes as written, no \n to \r\n
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // Ctrl-C is not echoed as ^C
    tcsetattr(slave, TCSANOW, &mode);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        exec_tillstore(dir, args);
    }
    close(slave);
    TerminalRun run;
    bool interrupted = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0)
            break; // EIO: the program and its children have closed the terminal
        run.shown.append(chunk, static_cast<std::size_t>(got));
        if (interrupt && !interrupted && run.shown.find(" records") != std::string::npos) {
            const char ctrl_c = 3;
            EXPECT_EQ(write(master, &ctrl_c, 1), 1);
            interrupted = true;
        }
    }
    // The terminal closes as the program exits, a moment before it can be
    // waited for.
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        ADD_FAILURE() << "tillstore did not end:\n" << run.shown;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

// The progress lines in what was shown (each starts with a carriage
// return), and what follows the last: the line cleared, then the rest.
struct Shown {
    std::vector<std::string> updates;
    bool cleared_at_end = false;
    std::string after;
};

Shown split(const std::string &shown)
{
    Shown result;
    std::size_t at = 0;
    while (at < shown.size() && shown[at] == '\r') {
        const std::size_t next = shown.find('\r', at + 1);
        const std::string line = shown.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (line.find_first_not_of(' ') == std::string::npos && next != std::string::npos) {
            result.cleared_at_end = true;
            result.after = shown.substr(next + 1);
            return result;
        }
        result.updates.push_back(line);
        at = next == std::string::npos ? shown.size() : next;
    }
    result.after = shown.substr(at);
    return result;
}

// The record counts of "importing plu: N records, ..." updates, in order.
std::vector<long> record_counts(const std::vector<std::string> &updates)
{
    std::vector<long> counts;
    for (std::string update : updates) {
        if (!update.starts_with("importing plu: "))
            continue;
        update.erase(0, std::string("importing plu: ").size());
        std::erase(update, ',');
        counts.push_back(std::stol(update));
    }
    return counts;
}

const std::string imported = "imported " + std::to_string(chunks * lines_a_chunk) + " plu records\n";

TEST(Progress, ALongImportOnATerminalCountsUpThenClearsItsLineBeforeItsMessage)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    const std::string fifo = dir.file("prices.fifo");
    std::thread writer = slow_writer(fifo);
    const TerminalRun run = on_terminal(dir, with_store(store, {"import", "plu", fifo}));
    writer.join();
    EXPECT_EQ(run.code, 0) << run.shown;
    const Shown shown = split(run.shown);
    const std::vector<long> counts = record_counts(shown.updates);
    ASSERT_GE(counts.size(), 2u) << run.shown;
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << run.shown;
    EXPECT_LT(counts.front(), counts.back()) << run.shown;
    for (const std::string &update : shown.updates)
        EXPECT_LT(update.size(), 80u) << update;
    EXPECT_TRUE(shown.cleared_at_end) << run.shown;
    EXPECT_EQ(shown.after, imported);
}

// A slow import of a new store, with `option` (none when empty), as
// tillstore() runs it (standard error on a file) or on a terminal.
Result slow_import(const std::string &option)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    std::thread writer = slow_writer(dir.file("prices.fifo"));
    std::vector<std::string> args = {"import", "plu", dir.file("prices.fifo")};
    if (!option.empty())
        args.push_back(option);
    const Result result = tillstore(dir, with_store(store, args));
    writer.join();
    return result;
}

TEST(Progress, IsNotShownOffATerminalUnlessAskedFor)
{
    // Standard error on a file: today's bytes and nothing more.
    const Result quiet = slow_import("");
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, imported);
    EXPECT_EQ(quiet.err, "");

    // --progress writes the updates to the file, and ends them cleared.
    const Result asked = slow_import("--progress");
    EXPECT_EQ(asked.code, 0) << asked.err;
    EXPECT_EQ(asked.out, imported);
    const Shown shown = split(asked.err);
    EXPECT_GE(record_counts(shown.updates).size(), 2u) << asked.err;
    EXPECT_TRUE(shown.cleared_at_end) << asked.err;
    EXPECT_EQ(shown.after, "");

    // --no-progress keeps a terminal free of it.
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    std::thread writer = slow_writer(dir.file("prices.fifo"));
    const TerminalRun refused =
        on_terminal(dir, with_store(store, {"import", "--no-progress", "plu", dir.file("prices.fifo")}));
    writer.join();
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.shown, imported);
}

TEST(Progress, AFailureOrCtrlCClearsTheLineAndStoresNothing)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    const std::string fifo = dir.file("bad.fifo");
    std::thread writer = slow_writer(fifo, "42,4x2\n");
    const TerminalRun failed = on_terminal(dir, with_store(store, {"import", "plu", fifo}));
    writer.join();
    EXPECT_EQ(failed.code, 1);
    const Shown shown = split(failed.shown);
    EXPECT_GE(shown.updates.size(), 1u) << failed.shown;
    EXPECT_TRUE(shown.cleared_at_end) << failed.shown;
    EXPECT_EQ(shown.after, fifo + ":" + std::to_string(chunks * lines_a_chunk + 2) +
                               ": price: '4x2' is not a whole number\n");
    EXPECT_EQ(tt::read_store(store).plus.size(), 0u);

    // Ctrl-C: the FIFO's reader goes, so its writer is not to die of it.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string second_fifo = dir.file("stopped.fifo");
    writer = slow_writer(second_fifo);
    const TerminalRun stopped = on_terminal(dir, with_store(store, {"import", "plu", second_fifo}), true);
    writer.join();
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.shown;
    const Shown stopped_shown = split(stopped.shown);
    EXPECT_TRUE(stopped_shown.cleared_at_end) << stopped.shown;
    EXPECT_EQ(stopped_shown.after, "") << stopped.shown;
    EXPECT_EQ(tt::read_store(store).plus.size(), 0u);
}

} // namespace
