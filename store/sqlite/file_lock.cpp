// Holding the store file.
//
// tillstore upgrade replaces a store file with a new one.  A process that
// kept the old file open would go on reading it and writing to it after
// that, and its writes would be lost, so every connection holds a shared
// flock on its store file for its life, and an upgrade takes an exclusive
// one: it is refused while any process has the store open, and an open
// waits while an upgrade runs.  Once an open has its lock it makes sure the
// file it locked is still the one at the path, and starts again when an
// upgrade replaced it meanwhile.
//
// The lock is on a descriptor of the process's own.  Closing any descriptor
// of a file drops every POSIX lock the process holds on it, SQLite's
// included, so each file is held once a process, by a descriptor kept until
// the last connection to that file is closed.
#include "sqlite_store.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store::sqlite {

namespace {

struct HeldFile {
    dev_t device;
    ino_t inode;
    int fd;
    int users;
};

// Never destroyed: connections may be closed by the library's exit handler.
std::vector<HeldFile> &held_files()
{
    static std::vector<HeldFile> &files = *new std::vector<HeldFile>;
    return files;
}

int held_index(const struct stat &info)
{
    const std::vector<HeldFile> &files = held_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].users > 0 && files[i].device == info.st_dev && files[i].inode == info.st_ino)
            return static_cast<int>(i);
    }
    return -1;
}

int add_held(const struct stat &info, int fd)
{
    std::vector<HeldFile> &files = held_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].users == 0) {
            files[i] = {info.st_dev, info.st_ino, fd, 1};
            return static_cast<int>(i);
        }
    }
    files.push_back({info.st_dev, info.st_ino, fd, 1});
    return static_cast<int>(files.size() - 1);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void release_held(int index)
{
    if (index < 0)
        return;
    HeldFile &file = held_files()[static_cast<std::size_t>(index)];
    if (--file.users == 0)
        ::close(file.fd);
}

// Opens the file at `path` (making it, empty, with `create`) and takes the
// flock `operation` on it, waiting until the busy timeout unless
// `operation` has LOCK_NB.  The file locked is the one at `path` when this
// returns.
OpenFailure lock_store_file(const std::string &path, bool create, int operation, int *fd_out, std::string *why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            if (errno == ENOENT) {
                *why = "store " + path + " does not exist";
                return OpenFailure::missing;
            }
            const int error = errno;
            *why = "cannot open " + path + ": " + std::strerror(error);
            // Out of descriptors, memory or a failing disk may pass; a file
            // that may not or cannot be opened will not.
            const bool may_pass = error == EIO || error == EMFILE || error == ENFILE || error == ENOMEM ||
                                  error == EINTR || error == ENOSPC;
            return may_pass ? OpenFailure::passing : OpenFailure::refused;
        }
        int rc = 0;
        while ((rc = flock(fd, operation | LOCK_NB)) != 0 && errno == EWOULDBLOCK && !(operation & LOCK_NB) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (rc != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            *why = operation & LOCK_EX ? "store " + path + " is open in another process"
                                       : "store " + path + " is being upgraded";
            return OpenFailure::busy;
        }
        // A file system without flock cannot take part; the store is still
        // used, as SQLite's own locks keep it whole.
        struct stat held;
        struct stat now;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && same_file(held, now)) {
            *fd_out = fd;
            return OpenFailure::none;
        }
        ::close(fd); // replaced while this waited: lock the new file
    }
}

// Holds the store file for a connection (see above): shared, waiting for
// an upgrade under way.
OpenFailure hold_store_file(const std::string &path, bool create, int *held, std::string *why)
{
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        const int index = held_index(info);
        if (index >= 0) {
            ++held_files()[static_cast<std::size_t>(index)].users;
            *held = index;
            return OpenFailure::none;
        }
    }
    int fd = -1;
    const OpenFailure failed = lock_store_file(path, create, LOCK_SH, &fd, why);
    if (failed != OpenFailure::none)
        return failed;
    fstat(fd, &info);
    const int index = held_index(info);
    if (index >= 0) {
        // Opened by another connection meanwhile; this descriptor cannot be
        // closed without dropping that one's locks, so it stays open.
        ++held_files()[static_cast<std::size_t>(index)].users;
        *held = index;
    } else {
        *held = add_held(info, fd);
    }
    return OpenFailure::none;
}

} // namespace store::sqlite
