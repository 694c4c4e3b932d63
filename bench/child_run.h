// Runs a program as a child process and reports its wall time and peak
// memory: with standard input from a file and no controlling terminal, or
// on a pseudo-terminal that answers each prompt with a key.  The program is
// started by bench_launch (beside this program), which measures it.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct ChildRun {
    double seconds = 0;      // wall time, start to exit
    long peak_kib = 0;       // the child's ru_maxrss
    int exit_code = -1;      // -1 when ended by a signal
    long prompts = 0;        // prompts answered (terminal runs)
};

struct ChildProgram {
    std::vector<std::string> argv;                 // argv[0] is the program's path
    std::vector<std::string> env;                  // NAME=VALUE, added to ours
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null";
};

// Standard input and output from files, in a new session: no controlling
// terminal, so a key wait returns at once.
ChildRun run_detached(const ChildProgram &program);

// Output to a new pseudo-terminal that is the child's controlling
// terminal; `answer` is typed each time `prompt` appears.
ChildRun run_on_terminal(const ChildProgram &program, const std::string &prompt, const std::string &answer);

} // namespace bench
