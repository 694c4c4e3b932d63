// Runs a console program end to end: given bytes on standard input, a
// pseudo-terminal as its controlling terminal for key presses, and its
// standard output and error captured byte for byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <termios.h>

// What the harness does at one key wait.
struct KeyAction {
    std::string bytes;        // typed on the terminal
    int signal = 0;           // sent to the program instead of typing, when non-zero
    bool suspend = false;     // SIGTSTP first, SIGCONT once stopped, then type `bytes`
};

KeyAction key(std::string bytes);
KeyAction signal_at_wait(int sig);
KeyAction suspend_then_key(std::string bytes);

struct ConsoleSession {
    std::vector<std::string> argv;                           // argv[0] is the program's path
    std::vector<std::pair<std::string, std::string>> env;    // set (added or replaced)
    std::vector<std::string> unset_env;                      // removed
    std::string input;                                       // standard input; closed after it
    bool terminal = true;                                    // give the program a controlling terminal
    // Text that the program writes just before each key wait.  Each time
    // it appears on standard output the harness waits until the terminal
    // is out of canonical mode, then carries out the next action.
    std::string key_prompt;
    std::vector<KeyAction> keys;
    std::string default_key;  // typed once `keys` runs out; empty: nothing
    int timeout_ms = 10000;
};

struct ConsoleResult {
    std::string out;
    std::string err;
    int exit_code = -1;        // -1 when ended by a signal or killed at the time-out
    int term_signal = 0;       // the signal that ended it, if one did
    bool timed_out = false;
    int waits_seen = 0;        // key prompts seen on standard output
    bool raw_seen = false;     // the terminal was seen out of canonical mode at a wait
    termios tty_before{};      // the terminal's settings before the program ran
    termios tty_after{};       // and after it ended
    termios tty_while_stopped{};  // during a suspension (suspend actions only)
};

ConsoleResult run_console(const ConsoleSession &session);

// True when the terminal reads lines and echoes them, as a shell leaves it.
bool cooked_and_echoing(const termios &mode);

// Same local, input and output modes and control characters.
bool same_terminal_mode(const termios &a, const termios &b);

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// Lower-case hex of bytes and back.
std::string to_hex(const unsigned char *bytes, std::size_t size);
std::vector<unsigned char> from_hex(const std::string &hex);
