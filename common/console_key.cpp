#include "console_key.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int untried = -2;
int tty_fd = untried;                 // opened once, on the first wait
struct termios saved_mode;            // the terminal as the wait found it
struct termios wait_mode;             // non-canonical, no echo
volatile sig_atomic_t waiting = 0;

constexpr int ending_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
struct sigaction previous_ending[sizeof ending_signals / sizeof ending_signals[0]];
struct sigaction previous_tstp;
struct sigaction previous_cont;

void restore_terminal()
{
    tcsetattr(tty_fd, TCSANOW, &saved_mode);
}

// Puts the terminal back, then lets the signal do what it would have done.
void on_ending_signal(int sig)
{
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns and unblocks it
}

void on_stop_signal(int)
{
    const int saved_errno = errno;
    restore_terminal();
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    struct sigaction again {};
    again.sa_handler = on_stop_signal;
    sigemptyset(&again.sa_mask);
    sigaction(SIGTSTP, &again, nullptr);
    if (waiting)
        tcsetattr(tty_fd, TCSANOW, &wait_mode);
    errno = saved_errno;
}

void on_continue(int)
{
    const int saved_errno = errno;
    if (waiting)
        tcsetattr(tty_fd, TCSANOW, &wait_mode);
    errno = saved_errno;
}

void install(int sig, void (*handler)(int), struct sigaction *previous)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, previous);
}

void install_handlers()
{
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i)
        install(ending_signals[i], on_ending_signal, &previous_ending[i]);
    install(SIGTSTP, on_stop_signal, &previous_tstp);
    install(SIGCONT, on_continue, &previous_cont);
}

void remove_handlers()
{
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i)
        sigaction(ending_signals[i], &previous_ending[i], nullptr);
    sigaction(SIGTSTP, &previous_tstp, nullptr);
    sigaction(SIGCONT, &previous_cont, nullptr);
}

bool open_console()
{
    if (tty_fd == untried)
        tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return tty_fd >= 0;
}

} // namespace

int wait_for_key()
{
    std::fflush(stdout);
    if (!open_console() || tcgetattr(tty_fd, &saved_mode) != 0)
        return -1;

    wait_mode = saved_mode;
    wait_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    wait_mode.c_cc[VMIN] = 1;
    wait_mode.c_cc[VTIME] = 0;

    // Handlers first, so a signal that arrives after the switch always
    // finds the saved settings to put back.
    install_handlers();
    waiting = 1;
    ssize_t got = -1;
    unsigned char keys[16];
    if (tcsetattr(tty_fd, TCSANOW, &wait_mode) == 0) {
        // One read takes the whole burst of a multi-byte key.
        do
            got = read(tty_fd, keys, sizeof keys);
        while (got < 0 && errno == EINTR);
    }
    waiting = 0;
    restore_terminal();
    remove_handlers();
    return got > 0 ? keys[0] : -1;
}
