/*
 * Shows a one-line progress meter on standard error while a job runs. The job's thread calls
 * progress_start for each stage and then reports through progress_count and progress_bytes, which
 * only store into the atomics of the single Meter. A drawer thread, started by the first
 * progress_start, wakes every 100 ms and, once a second has passed, rewrites the line after a
 * carriage return. progress_stop joins that thread, puts back the signal handlers progress_start
 * replaced and wipes the line; until then, each of the four caught signals wipes it before taking
 * its default action.
 */
#include "progress.h"

#include "tillstore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <sys/ioctl.h>
#include <unistd.h>

namespace tillstore {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto first_draw = std::chrono::seconds(1); // a shorter job shows nothing
constexpr auto redraw = std::chrono::milliseconds(100);

// One meter for the process: the job's thread writes it and the drawer thread reads it; the
// atomics need no lock, while stopping is read and written only under mutex.
struct Meter {
    // Only the pointers are kept, so the strings passed to progress_start must live until the next
    // start or the stop.
    std::atomic<const char *> doing{nullptr};
    std::atomic<const char *> unit{nullptr};
    std::atomic<long long> done{0};
    std::atomic<long long> bytes_done{0};
    std::atomic<long long> bytes_total{0};
    // Kept as a tick count so it fits in an atomic; progress_text turns it back into a duration.
    std::atomic<long long> stage_started{0}; // Clock ticks
    // Set before the drawer exists and left alone while it runs, so it needs no atomic.
    Clock::time_point started;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread drawer;
};

Meter meter;

// What the signals did before the job caught them, restored after it.
using Handler = void (*)(int);
// One entry for each signal of caught_signals, at the same index.
Handler earlier_handlers[4];

// The width of the line on the screen, for the signal handler to clear.
volatile std::sig_atomic_t shown_width = 0;

constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void write_all(const char *bytes, std::size_t size)
{
    while (size > 0) {
        // ::write rather than stdio, because clear_line runs inside a signal handler; a partial
        // write is continued, and an error or a zero-byte write ends the attempt.
        const ssize_t wrote = ::write(STDERR_FILENO, bytes, size);
        if (wrote <= 0)
            return;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

// Overwrites the line with spaces and returns to its start; only what a
// signal handler may call.
void clear_line()
{
    static const char spaces[] = "                                                                "; // 64
    const int width = shown_width;
    if (width == 0)
        return;
    write_all("\r", 1);
    // Spaces go out in chunks of 64: a width of 150 writes 64, 64 and 22.
    for (int left = width; left > 0; left -= 64)
        write_all(spaces, static_cast<std::size_t>(left < 64 ? left : 64));
    write_all("\r", 1);
    shown_width = 0;
}

// A job stopped by a signal leaves a clean line; the signal then does what
// it would have done (the store's transaction is never committed).
void on_signal(int signal_number)
{
    clear_line();
    // Restoring the default before raising makes the raised signal act as it would have without
    // the meter.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string grouped(long long number)
{
    std::string digits = std::to_string(number);
    // Commas go in every three digits from the right: 1234567 becomes 1,234,567.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string duration(long long seconds)
{
    // 59 gives "59 s", 125 gives "2 min 5 s" and 3725 gives "1 h 2 min".
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

std::string progress_text(Clock::time_point now)
{
    const char *doing = meter.doing.load();
    const char *unit = meter.unit.load();
    const double stage_seconds =
        std::chrono::duration<double>(now.time_since_epoch() - Clock::duration(meter.stage_started.load())).count();
    // A stage without a unit shows just its name for its first second, then the time spent on it.
    if (!unit && stage_seconds < 1)
        return doing;
    std::string text = std::string(doing) + ": ";
    if (!unit)
        return text + duration(static_cast<long long>(stage_seconds));
    const long long done = meter.done.load(std::memory_order_relaxed);
    text += grouped(done) + " " + unit;
    const long long total = meter.bytes_total.load(std::memory_order_relaxed);
    const long long read = meter.bytes_done.load(std::memory_order_relaxed);
    // The percentage needs a byte total, which only progress_bytes supplies: 250 of 1,000 shows
    // 25%.
    if (total > 0 && read > 0)
        text += ", " + std::to_string(read * 100 / total) + "%";
    if (stage_seconds >= 0.5)
        text += ", " + grouped(static_cast<long long>(static_cast<double>(done) / stage_seconds)) + "/s";
    // The time left assumes the rest goes at the stage's rate so far: 20 s for 250 of 1,000 bytes
    // leaves 20 × 750 / 250 = 60 s, shown as 1 min 0 s; the 0.5 rounds to the nearest second.
    if (total > 0 && read > 0 && read < total && stage_seconds >= 0.5)
        text += ", " +
                duration(static_cast<long long>(stage_seconds * static_cast<double>(total - read) /
                                                    static_cast<double>(read) +
                                                0.5)) +
                " left";
    return text;
}

// The room on the terminal's line, less one column so that it never wraps.
std::size_t room()
{
    // When the ioctl fails, as when standard error is not a terminal, or reports 0 or 1 columns,
    // 79 is used.
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col - 1u;
    return 79;
}

void draw(Clock::time_point now)
{
    std::string text = progress_text(now);
    // Cut to the room on the line, so the carriage return still reaches the line's start.
    text.resize(std::min(text.size(), room()));
    const std::size_t width = text.size();
    // Spaces cover what is left of a longer earlier line; shown_width keeps the widest line drawn,
    // so clear_line wipes all of it.
    if (width < static_cast<std::size_t>(shown_width))
        text.append(static_cast<std::size_t>(shown_width) - width, ' ');
    text = "\r" + text;
    write_all(text.data(), text.size());
    shown_width = static_cast<int>(std::max(width, static_cast<std::size_t>(shown_width)));
}

void draw_until_stopped()
{
    std::unique_lock lock(meter.mutex);
    // The lock is held except while waiting, so progress_stop's setting of stopping waits for a
    // draw under way to finish.
    while (!meter.wake.wait_for(lock, redraw, [] { return meter.stopping; })) {
        const Clock::time_point now = Clock::now();
        // A job shorter than first_draw ends before any draw and leaves the terminal untouched.
        if (now - meter.started >= first_draw)
            draw(now);
    }
}

} // namespace

bool progress_wanted(const Invocation &invocation, bool writes_results)
{
    if (invocation.options & option_no_progress)
        return false;
    if (invocation.options & option_progress)
        return true;
    // option_no_progress wins over option_progress; otherwise the meter shows only when standard
    // error is a terminal and the results do not go to a terminal on standard output, where the
    // rewritten line would mix with them.
    return isatty(STDERR_FILENO) && !(writes_results && isatty(STDOUT_FILENO));
}

void progress_start(bool wanted, const char *doing, const char *unit)
{
    if (!wanted)
        return;
    meter.doing = doing;
    meter.unit = unit;
    // Each call begins a new stage and resets its counters and start time, while the first call's
    // start time still decides when drawing begins.
    meter.done = 0;
    meter.bytes_done = 0;
    meter.bytes_total = 0;
    meter.stage_started = Clock::now().time_since_epoch().count();
    // A running drawer means the signals are already hooked, so a later stage needs only the reset
    // above.
    if (meter.drawer.joinable())
        return;
    meter.started = Clock::now();
    meter.stopping = false;
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        earlier_handlers[i] = std::signal(caught_signals[i], on_signal);
        // A signal that was ignored, as under nohup, is set back to ignored so the meter does not
        // make it fatal.
        if (earlier_handlers[i] == SIG_IGN) // as under nohup: left ignored
            std::signal(caught_signals[i], SIG_IGN);
    }
    // Created last, so the new thread sees started and stopping as set above.
    meter.drawer = std::thread(draw_until_stopped);
}

void progress_count(long long done)
{
    // Relaxed order is enough, since the drawer only shows the number and reads nothing else
    // through it.
    meter.done.store(done, std::memory_order_relaxed);
}

void progress_bytes(long long done, long long total)
{
    meter.bytes_done.store(done, std::memory_order_relaxed);
    meter.bytes_total.store(total, std::memory_order_relaxed);
}

void progress_stop()
{
    if (!meter.drawer.joinable())
        return;
    {
        const std::lock_guard lock(meter.mutex);
        // Set under the mutex so the drawer cannot miss the wake between its check and its wait.
        meter.stopping = true;
    }
    meter.wake.notify_all();
    // Joined before the line is cleared, so no draw can follow the clearing.
    meter.drawer.join();
    for (std::size_t i = 0; i < std::size(caught_signals); ++i)
        std::signal(caught_signals[i], earlier_handlers[i] == SIG_ERR ? SIG_DFL : earlier_handlers[i]);
    clear_line();
}

} // namespace tillstore
