// Stores the library cannot fully use: cut short, in a folder it cannot
// write, on a read-only medium, on a full disk.  Every call returns its documented status, nothing
// crashes, and the file is never made worse.  (Files that are not stores,
// damage met while reading, a read-only file in a writable folder and a
// first full-disk insert are covered in tests/tilllink/store_open_test.cpp.)
#include "stress_support.h"
#include "test_support.h"

#include "plu_record.h"
#include "promo_record.h"
#include "record_raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

namespace {

using tt::Bytes;
using tt::all_ops;
using tt::op_named;
using NamedOp = tt::Op;

// PLU keys 7, 14, 21, ... (as 14 digits).
std::string key_of(int n)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%014d", n * 7);
    return digits;
}

std::vector<Bytes> many_plus(int count)
{
    std::vector<Bytes> records;
    for (int n = 1; n <= count; ++n)
        records.push_back(tt::make_plu(key_of(n)));
    return records;
}

// The record an insert or a write part sends for `key`: the test record
// with a POS name of W's.
// A store holding `plus` whose journal is empty: its pages are the PLU
// table's, in order, so that damage or a full disk meets the records (the
// journal of filling it would otherwise sit among them).
void create_store_without_history(const tt::TempDir &dir, const std::string &path, const std::vector<Bytes> &plus)
{
    const std::string filled = dir.file("filled.db");
    tt::create_store(filled, plus);
    store::Store from;
    std::string why;
    ASSERT_EQ(store::open_existing(filled, &from, &why), store::OpenFailure::none) << why;
    long long removed = 0;
    ASSERT_EQ(store::prune(from, store::latest_time, &removed, &why), TL_OK) << why;
    ASSERT_TRUE(store::create_copy(from, path, &why)) << why;
    store::close(&from);
}

Bytes sent_record(const std::string &key)
{
    Bytes record = tt::make_plu(key);
    std::fill(record.begin() + plu::name_in_pos, record.begin() + plu::name_in_pos + plu::name_in_pos_size, 'W');
    return record;
}

// Calls `named` on `key` (epluwritepart writes the POS name); a promotions
// walk starts from a zeroed block.
Status call_op(const NamedOp &named, const std::string &key, Bytes *buffer)
{
    RequestBlock block = named.promotions ? RequestBlock{} : tt::plu_block();
    request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
    request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
    if (named.promotions)
        buffer->assign(promo::record_size, 0);
    else
        *buffer = sent_record(key);
    return named.call(&block, buffer->data());
}

Status call_op(const NamedOp &named, const std::string &key = key_of(2))
{
    Bytes buffer;
    return call_op(named, key, &buffer);
}

// The PLU records as they would be after `named` on `key` succeeded.
std::map<std::string, Bytes> after_op(std::map<std::string, Bytes> plus, const NamedOp &named, const std::string &key)
{
    if (named.call == epludelete) {
        plus.erase(key);
    } else if (named.call == epluinsert) {
        plus[key] = sent_record(key);
    } else if (named.call == epluwritepart) {
        Bytes &record = plus.at(key);
        const Bytes sent = sent_record(key);
        std::copy(sent.begin() + plu::name_in_pos, sent.begin() + plu::name_in_pos + plu::name_in_pos_size,
                  record.begin() + plu::name_in_pos);
    }
    return plus;
}

// No file this process writes may grow past `bytes`: as good as a full disk.
void limit_file_size(rlim_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

void lift_file_size_limit()
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

off_t file_size(const std::string &path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The store's problems as tillstore check reports them; empty when sound.
std::string tillstore_check(const std::string &path)
{
    const stress::ProgramResult check = stress::run_tillstore(path, {"check"});
    return check.code == 0 ? std::string() : check.output + " (exit " + std::to_string(check.code) + ")";
}

// ---- stores cut short before their first pages end ---------------------

struct CutCase {
    const char *name;
    off_t size;   // bytes left of the store
    Status reads; // what every read gets, and every write
    Status writes;
};

// Within the 100-byte header nothing says the file is a store (8); with the
// header left the store is damaged (6 and 7).
const CutCase cut_cases[] = {
    {"InsideTheHeader", 50, TL_NOT_LOADED, TL_NOT_LOADED},
    {"HeaderOnly", 100, TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR},
    {"InsideTheFirstPage", 1000, TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR},
    {"FirstPageOnly", 4096, TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR},
    {"ThreePages", 3 * 4096, TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR},
};

class CutStore : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutStore, EveryCallGetsItsStatusAndTheFileStaysAsItWas)
{
    const CutCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    tt::create_store(path, many_plus(600), {tt::make_promotion("00000000000007", "Deal")});
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    const std::string cut = tt::read_file(path);
    tt::in_child(
        dir.path(), {{"TILLLINK_STORE", path}},
        [&] {
            for (int round = 0; round < 2; ++round) {
                for (const NamedOp &named : all_ops)
                    EXPECT_EQ(call_op(named), named.writes ? c.writes : c.reads) << named.name;
            }
        },
        dir.file("stderr.txt"));
    EXPECT_EQ(tt::read_file(path), cut);
    EXPECT_NE(tillstore_check(path), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, CutStore, ::testing::ValuesIn(cut_cases), tt::ByName());

// ---- damage past the first pages: writes never make it worse ------------

struct DamagedWriteCase {
    const char *name;
    const char *op;
    const char *key;
    Status status;
};

// Keys in the sound first half of the file, in the damaged second half and
// past the end (where the last, damaged, leaf would take it).
const DamagedWriteCase damaged_write_cases[] = {
    {"DeleteLowKey", "epludelete", "00000000000014", TL_OK},
    {"DeleteHighKey", "epludelete", "00000000004130", TL_DISK_WRITE_ERROR},
    {"InsertLowKey", "epluinsert", "00000000000015", TL_OK},
    {"InsertHighKey", "epluinsert", "00000000004131", TL_DISK_WRITE_ERROR},
    {"InsertPastTheEnd", "epluinsert", "00000000009999", TL_DISK_WRITE_ERROR},
    {"WritePartLowKey", "epluwritepart", "00000000000014", TL_OK},
    {"WritePartHighKey", "epluwritepart", "00000000004130", TL_DISK_WRITE_ERROR},
};

class DamagedStoreWrite : public ::testing::TestWithParam<DamagedWriteCase> {};

// Overwrites the table leaf pages (type 13: the PLU records) in the file's
// second half, leaving the pages that lead to them whole.
void damage_second_half(const std::string &path)
{
    std::string bytes = tt::read_file(path);
    const std::size_t page = 4096;
    for (std::size_t at = bytes.size() / page / 2 * page; at < bytes.size(); at += page) {
        if (bytes[at] == 13)
            std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + page), '\xEE');
    }
    tt::write_file(path, bytes);
}

// A write that meets the damage fails with 7 and leaves the file as it
// was, byte for byte; one in the sound part succeeds and adds no problem.
TEST_P(DamagedStoreWrite, FailsWithAWriteErrorOrAddsNoProblem)
{
    const DamagedWriteCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    create_store_without_history(dir, path, many_plus(600));
    damage_second_half(path);
    const std::string damaged = tt::read_file(path);
    const std::string problems = tillstore_check(path);
    ASSERT_NE(problems, "");
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        EXPECT_EQ(call_op(op_named(c.op), c.key), c.status);
        if (c.status == TL_OK) {
            Bytes buffer;
            const Status expected = c.op == std::string("epludelete") ? TL_NOT_FOUND : TL_OK;
            EXPECT_EQ(call_op(op_named("epluread"), c.key, &buffer), expected);
        }
    });
    if (c.status != TL_OK) {
        EXPECT_EQ(tt::read_file(path), damaged);
    }
    const std::string problems_after = tillstore_check(path);
    EXPECT_EQ(problems_after.size(), problems.size()) << problems_after;
}

INSTANTIATE_TEST_SUITE_P(Ops, DamagedStoreWrite, ::testing::ValuesIn(damaged_write_cases), tt::ByName());

// ---- a folder the library cannot write in --------------------------------

// Gives up root (file modes do not bind root) in the calling child.
void become_nobody()
{
    if (geteuid() == 0) {
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
}

struct ReadOnlyFolderCase {
    const char *name;
    mode_t store_mode;
};

const ReadOnlyFolderCase read_only_folder_cases[] = {
    {"ReadOnlyFile", 0444},
    {"WritableFile", 0666},
};

class ReadOnlyFolder : public ::testing::TestWithParam<ReadOnlyFolderCase> {};

// Without the folder no -wal or -shm file can be made: reads still work,
// writes get 7, and nothing is created or changed.
TEST_P(ReadOnlyFolder, ReadsWorkWritesGetAWriteErrorNothingIsCreated)
{
    tt::TempDir dir;
    const std::string folder = dir.file("store");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/store.db";
    tt::create_store(path, many_plus(3), {tt::make_promotion("00000000000007", "Only Deal")});
    ASSERT_EQ(chmod(path.c_str(), GetParam().store_mode), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string before = tt::read_file(path);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        become_nobody();
        for (const NamedOp &named : all_ops) {
            Bytes buffer;
            const std::string key = named.call == epluinsert ? key_of(99) : key_of(2);
            const Status expected = named.writes ? TL_DISK_WRITE_ERROR : TL_OK;
            EXPECT_EQ(call_op(named, key, &buffer), expected) << named.name;
            if (named.call == epluread) {
                EXPECT_EQ(buffer, tt::make_plu(key_of(2)));
            }
        }
        // A shown promotion cannot be marked.
        RequestBlock walk{};
        Bytes record(promo::record_size, 0);
        ASSERT_EQ(promstart(&walk, record.data()), TL_OK);
        record[promo::display_mark] = '1';
        EXPECT_EQ(promreadnext(&walk, record.data()), TL_DISK_WRITE_ERROR);
    });
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(tt::read_file(path), before);
    EXPECT_FALSE(tt::file_exists(path + "-wal"));
    EXPECT_FALSE(tt::file_exists(path + "-shm"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyFolder, ::testing::ValuesIn(read_only_folder_cases), tt::ByName());

// A writer killed after an insert leaves its log (-wal and -shm) behind;
// then the store, its log and its folder become read-only.  Readers still
// see the insert; writes get 7; no file changes.
TEST(ReadOnlyAfterACrash, ReadersSeeWhatTheLogHoldsAndWritesGetAWriteError)
{
    tt::TempDir dir;
    const std::string folder = dir.file("store");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/store.db";
    tt::create_store(path, many_plus(3));
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        ASSERT_EQ(call_op(op_named("epluinsert"), key_of(50)), TL_OK);
        kill(getpid(), SIGKILL);
    });
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(file_size(path + "-wal"), 0);
    std::vector<std::string> files;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(chmod((path + suffix).c_str(), 0444), 0);
        files.push_back(tt::read_file(path + suffix));
    }
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        become_nobody();
        Bytes buffer;
        EXPECT_EQ(call_op(op_named("epluread"), key_of(50), &buffer), TL_OK);
        EXPECT_EQ(buffer, sent_record(key_of(50)));
        EXPECT_EQ(call_op(op_named("eplureadlast"), key_of(1), &buffer), TL_OK);
        EXPECT_EQ(buffer, sent_record(key_of(50)));
        for (const NamedOp &named : all_ops) {
            if (named.writes) {
                EXPECT_EQ(call_op(named, named.call == epluinsert ? key_of(51) : key_of(2)), TL_DISK_WRITE_ERROR)
                    << named.name;
            }
        }
    });
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(tt::read_file(path), files[0]);
    EXPECT_EQ(tt::read_file(path + "-wal"), files[1]);
}

// ---- a read-only medium ---------------------------------------------------------

// Makes `folder` a read-only file system for this process and its children:
// a read-only bind mount of the folder onto itself, in a mount namespace of
// their own.  Returns why it cannot be done, empty when it is.
std::string mount_read_only(const std::string &folder)
{
    const auto failed = [](const char *step) { return std::string(step) + ": " + std::strerror(errno); };
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private");
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed("bind mount");
    if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return failed("read-only remount");
    return {};
}

// Whether this machine lets a process mount (root, in a namespace of its
// own); else why not.
std::string read_only_mounts_unavailable(const std::string &folder)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string why = mount_read_only(folder);
        const ssize_t written = write(pipe_fds[1], why.data(), why.size());
        _exit(written < 0 ? 2 : 0);
    }
    close(pipe_fds[1]);
    std::string why;
    char chunk[256];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
        why.append(chunk, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return why;
}

// Every file in `folder` with its bytes.
std::map<std::string, std::string> folder_contents(const std::string &folder)
{
    std::map<std::string, std::string> contents;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        contents[entry.path().filename()] = tt::read_file(entry.path());
    return contents;
}

struct ReadOnlyMediumCase {
    const char *name;
    bool log;      // a writer died leaving an insert of key_of(50) in the -wal file
    bool shm_kept; // ... and the -shm file was copied with it
};

const ReadOnlyMediumCase read_only_medium_cases[] = {
    {"NoLog", false, false},
    {"LogAndShmFile", true, true},
    {"LogWithoutShmFile", true, false},
};

class ReadOnlyMedium : public ::testing::TestWithParam<ReadOnlyMediumCase> {};

// A store on a read-only file system: reads give its records, including
// what its log holds, or 6 when the log cannot be read without writing;
// never the records without the log's changes.  Writes get 7 and leave the
// buffer as it came.  Nothing on the medium changes.
TEST_P(ReadOnlyMedium, ReadsSeeTheLogOrFailWritesGetAWriteError)
{
    const ReadOnlyMediumCase &c = GetParam();
    tt::TempDir dir;
    const std::string folder = dir.file("medium");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string unavailable = read_only_mounts_unavailable(folder);
    if (!unavailable.empty())
        GTEST_SKIP() << "no read-only file system can be mounted here (" << unavailable << ")";
    const std::string path = folder + "/store.db";
    tt::create_store(path, many_plus(3), {tt::make_promotion("00000000000007", "Only Deal")});
    if (c.log) {
        const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
            ASSERT_EQ(call_op(tt::op_named("epluinsert"), key_of(50)), TL_OK);
            kill(getpid(), SIGKILL);
        });
        waitpid(pid, nullptr, 0);
        ASSERT_GT(file_size(path + "-wal"), 0);
        if (!c.shm_kept) {
            ASSERT_EQ(unlink((path + "-shm").c_str()), 0);
        }
    }
    const bool readable = !c.log || c.shm_kept;
    const std::string last_key = c.log ? key_of(50) : key_of(3);
    const std::map<std::string, std::string> before = folder_contents(folder);
    const std::string errors = dir.file("stderr");
    const std::string csv = dir.file("new.csv");
    tt::write_file(csv, "plu_number,price\n99,1\n");

    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        ASSERT_EQ(mount_read_only(folder), "");
        for (const tt::Op &op : all_ops) {
            Bytes buffer;
            const std::string key = op.call == epluinsert ? key_of(99) : key_of(2);
            const Status read_status = readable ? Status{TL_OK} : Status{TL_DISK_READ_ERROR};
            EXPECT_EQ(call_op(op, key, &buffer), op.writes ? Status{TL_DISK_WRITE_ERROR} : read_status) << op.name;
            if (op.writes || !readable) {
                EXPECT_EQ(buffer, op.promotions ? Bytes(promo::record_size, 0) : sent_record(key)) << op.name;
            }
        }
        Bytes buffer;
        if (readable) {
            EXPECT_EQ(call_op(tt::op_named("eplureadlast"), key_of(1), &buffer), TL_OK);
            EXPECT_EQ(buffer, c.log ? sent_record(last_key) : tt::make_plu(last_key));
            EXPECT_EQ(call_op(tt::op_named("epluread"), key_of(2), &buffer), TL_OK);
            EXPECT_EQ(buffer, tt::make_plu(key_of(2)));
        }
        // A shown promotion's mark cannot be stored.
        RequestBlock walk{};
        Bytes record(promo::record_size, 0);
        EXPECT_EQ(promstart(&walk, record.data()), readable ? TL_OK : TL_DISK_READ_ERROR);
        record[promo::display_mark] = '1';
        EXPECT_EQ(promreadnext(&walk, record.data()), readable ? TL_DISK_WRITE_ERROR : TL_DISK_READ_ERROR);

        // The tool: export and check read it; import is refused.
        const stress::ProgramResult exported = stress::run_tillstore(path, {"export", "--raw", "plu"});
        const stress::ProgramResult checked = stress::run_tillstore(path, {"check"});
        EXPECT_EQ(exported.code, readable ? 0 : 1) << exported.output;
        EXPECT_EQ(checked.code, readable ? 0 : 1) << checked.output;
        if (readable) {
            const Bytes last = c.log ? sent_record(last_key) : tt::make_plu(last_key);
            EXPECT_NE(exported.output.find(records::raw_line(store::Kind::plu, last.data())), std::string::npos);
        }
        const stress::ProgramResult imported = stress::run_tillstore(path, {"import", "plu", csv});
        EXPECT_EQ(imported.code, 1);
        EXPECT_NE(imported.output.find(readable ? "is read-only" : "-wal holds changes"), std::string::npos)
            << imported.output;
    }, errors);

    // The library says once why the log cannot be read.
    const std::string said = tt::read_file(errors);
    const std::size_t told = said.find("-wal holds changes not yet in the store");
    EXPECT_EQ(told != std::string::npos, !readable) << said;
    if (!readable) {
        EXPECT_EQ(said.find("-wal holds changes", told + 1), std::string::npos) << said;
    }
    EXPECT_EQ(folder_contents(folder), before);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReadOnlyMedium, ::testing::ValuesIn(read_only_medium_cases), tt::ByName());

// ---- a full disk -------------------------------------------------------------

// Full from the first call on: nothing can be opened, so reads get 6 and
// writes 7; once there is room again the same process carries on.
TEST(FullDisk, AtTheFirstCallReadsAndWritesFailUntilThereIsRoom)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    tt::create_store(path, many_plus(3));
    const std::string before = tt::read_file(path);
    int messages[2];
    ASSERT_EQ(pipe(messages), 0);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        dup2(messages[1], 2); // a pipe is not limited by the file size limit
        limit_file_size(1);
        for (int round = 0; round < 2; ++round) {
            for (const NamedOp &named : all_ops)
                EXPECT_EQ(call_op(named), named.writes ? TL_DISK_WRITE_ERROR : TL_DISK_READ_ERROR) << named.name;
        }
        EXPECT_EQ(tt::read_file(path), before);
        lift_file_size_limit();
        EXPECT_EQ(call_op(op_named("epluread")), TL_OK);
        EXPECT_EQ(call_op(op_named("epluinsert"), key_of(50)), TL_OK);
    });
    ::close(messages[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = read(messages[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    ::close(messages[0]);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(tillstore_check(path), "");
    EXPECT_EQ(tt::read_store(path).plus.size(), 4u);
}

struct FullCase {
    const char *name;
    const char *op;
    const char *key;
    off_t room;    // bytes the write-ahead log may still grow by
    Status status; // 0 when the log has room for the change, else 7
};

// A log frame is a page and a 24-byte header, after the log's 32-byte
// header.  Appending a record or changing one takes three frames: the
// record's page, the journal's and its index's.  An insert into a full
// page splits it and takes more.
constexpr off_t frame = 4096 + 24;

const FullCase full_cases[] = {
    {"InsertNoRoom", "epluinsert", "00000000007001", 0, TL_DISK_WRITE_ERROR},
    {"InsertOneFrame", "epluinsert", "00000000007001", 32 + frame, TL_DISK_WRITE_ERROR},
    {"InsertThreeFrames", "epluinsert", "00000000007001", 32 + 3 * frame, TL_OK},
    {"InsertSplitThreeFrames", "epluinsert", "00000000002101", 32 + 3 * frame, TL_DISK_WRITE_ERROR},
    {"InsertSplitManyFrames", "epluinsert", "00000000002101", 32 + 64 * frame, TL_OK},
    {"WritePartNoRoom", "epluwritepart", "00000000000014", 0, TL_DISK_WRITE_ERROR},
    {"WritePartOneFrame", "epluwritepart", "00000000000014", 32 + frame, TL_DISK_WRITE_ERROR},
    {"WritePartThreeFrames", "epluwritepart", "00000000000014", 32 + 3 * frame, TL_OK},
    {"DeleteNoRoom", "epludelete", "00000000000014", 0, TL_DISK_WRITE_ERROR},
    {"DeleteOneFrame", "epludelete", "00000000000014", 32 + frame, TL_DISK_WRITE_ERROR},
    {"DeleteThreeFrames", "epludelete", "00000000000014", 32 + 3 * frame, TL_OK},
};

class FullDiskWrite : public ::testing::TestWithParam<FullCase> {};

// The write either happens whole (0) or not at all (7); the process sees
// the same, and once the disk has room the store is sound.
TEST_P(FullDiskWrite, IsWholeOrNotThere)
{
    const FullCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    create_store_without_history(dir, path, many_plus(600));
    const std::map<std::string, Bytes> before = tt::read_store(path).plus;
    const NamedOp &named = op_named(c.op);
    const std::map<std::string, Bytes> expected = c.status == TL_OK ? after_op(before, named, c.key) : before;
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        ASSERT_EQ(call_op(op_named("epluread")), TL_OK); // opens the store
        limit_file_size(static_cast<rlim_t>(std::max<off_t>(file_size(path + "-wal") + c.room, 1)));
        EXPECT_EQ(call_op(named, c.key), c.status);
        // This process reads what is stored, as will any other.
        Bytes buffer;
        const auto found = expected.find(c.key);
        EXPECT_EQ(call_op(op_named("epluread"), c.key, &buffer), found == expected.end() ? TL_NOT_FOUND : TL_OK);
        if (found != expected.end()) {
            EXPECT_EQ(buffer, found->second);
        }
    });
    EXPECT_EQ(tillstore_check(path), "");
    EXPECT_TRUE(tt::read_store(path).plus == expected);
}

INSTANTIATE_TEST_SUITE_P(Ops, FullDiskWrite, ::testing::ValuesIn(full_cases), tt::ByName());

// The store file itself cannot grow: inserts go on while the log has room
// and then fail, the checkpoint at exit cannot finish and leaves the log,
// and every insert that returned 0 is there afterwards, none other.
TEST(FullDisk, CheckpointThatCannotGrowTheFileLosesNothing)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    // Big enough that the log holds inserts needing new pages in the file.
    constexpr std::size_t stored_before = 2000;
    tt::create_store(path, many_plus(stored_before));
    const std::string confirmed_file = dir.file("confirmed");
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        ASSERT_EQ(call_op(op_named("epluread")), TL_OK);
        limit_file_size(static_cast<rlim_t>(file_size(path)));
        std::string confirmed;
        Status status = TL_OK;
        for (int n = 0; n < 400 && status == TL_OK; ++n) {
            status = call_op(op_named("epluinsert"), key_of(static_cast<int>(stored_before) + 1 + n));
            if (status == TL_OK)
                confirmed += key_of(static_cast<int>(stored_before) + 1 + n) + "\n";
        }
        EXPECT_EQ(status, TL_DISK_WRITE_ERROR);
        tt::write_file(confirmed_file, confirmed); // smaller than the store: fits under the limit
    });
    const std::string confirmed = tt::read_file(confirmed_file);
    EXPECT_GT(file_size(path + "-wal"), 0) << "the checkpoint finished";
    EXPECT_EQ(tillstore_check(path), "");
    const std::map<std::string, Bytes> stored = tt::read_store(path).plus;
    std::size_t count = 0;
    for (std::size_t at = 0; at < confirmed.size(); at += 15, ++count) {
        const std::string key = confirmed.substr(at, 14);
        ASSERT_TRUE(stored.count(key)) << key;
        EXPECT_EQ(stored.at(key).size(), static_cast<std::size_t>(plu::record_size));
    }
    EXPECT_GT(count, 0u);
    EXPECT_EQ(stored.size(), stored_before + count);
}

} // namespace
