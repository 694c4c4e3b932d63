#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace trace {

int open_file(const char *path)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        std::fprintf(stderr, "tilllink: no trace: cannot open %s: %s\n", path, std::strerror(errno));
    return fd;
}

void write_line(int fd, const char *op, const RequestBlock *block, const char *subject, Status status,
                long long micros, const char *store)
{
    char line[1024];
    const int length = std::snprintf(
        line, sizeof line, "%s pid=%ld mode=%u pc=%u sel=%u off=%u len=%u %s status=%d us=%lld store=%s\n", op,
        static_cast<long>(getpid()), block->bytes[RB_MODE], block->bytes[RB_PC_NUMBER],
        request_get16(block, RB_SELECTOR), request_get16(block, RB_PART_OFFSET),
        request_get16(block, RB_PART_LENGTH), subject, status, micros, store);
    if (length <= 0)
        return;
    // snprintf gives the length it wanted; a cut line still ends the same.
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) {
        size = sizeof line - 1;
        line[size - 1] = '\n';
    }
    // A trace that cannot be written must not change the call's outcome.
    if (write(fd, line, size) < 0)
        return;
}

} // namespace trace
