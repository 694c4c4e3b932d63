// Sends standard output to /dev/null while it lives, for the printout
// fuzz cases (the replay test's own output is not lost).
#pragma once

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

class OutputSink {
public:
    OutputSink()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
    }
    ~OutputSink()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

private:
    int saved_ = -1;
};

} // namespace fuzz
