// Several processes on one store: writers at the same time, and a writer
// killed in the middle of its work.
#include "test_support.h"

#include "plu_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::Bytes;

std::string numbered_key(int writer, int n)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%02d%012d", writer % 100, n);
    return digits;
}

// Runs `write` (given 0 or 1) in two child processes on the store at
// `path`, both let go at once, and waits for them to succeed.
void run_two_writers(const tt::TempDir &dir, const std::string &path, const std::function<void(int writer)> &write)
{
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    int pids[2];
    for (int writer = 0; writer < 2; ++writer) {
        pids[writer] = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&, writer] {
            ::close(gate[1]);
            char go;
            ASSERT_EQ(read(gate[0], &go, 1), 0); // both start when the gate closes
            write(writer);
        });
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (int pid : pids)
        EXPECT_TRUE(tt::child_succeeded(pid));
}

TEST(TwoWriters, InsertingAtOnceLoseNothing)
{
    constexpr int per_writer = 150;
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {});
    run_two_writers(dir, path, [&](int writer) {
        RequestBlock block = tt::plu_block();
        for (int n = 0; n < per_writer; ++n) {
            Bytes record = tt::make_plu(numbered_key(writer + 1, n));
            ASSERT_EQ(epluinsert(&block, record.data()), TL_OK) << "writer " << writer << " record " << n;
        }
    });

    const tt::Contents contents = tt::read_store(path);
    EXPECT_EQ(contents.plus.size(), 2u * per_writer);
    for (int writer = 1; writer <= 2; ++writer) {
        for (int n = 0; n < per_writer; ++n) {
            const std::string key = numbered_key(writer, n);
            const auto found = contents.plus.find(key);
            ASSERT_NE(found, contents.plus.end()) << key;
            EXPECT_EQ(found->second, tt::make_plu(key));
        }
    }
    EXPECT_TRUE(tt::check_store(path).empty());
}

// Two writers change one PLU at once, each its own bytes (PC 1 the first
// four of name_in_pos, PC 2 the next four): the journal has each write's
// entry in the order the writes took effect, so that each entry shows only
// its own writer's bytes changing, and the last the record as stored.
TEST(TwoWriters, OnOneKeyAreJournaledInTheOrderTheyTookEffect)
{
    constexpr int per_writer = 60;
    const std::string key = "00000000004011";
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {tt::make_plu(key)});
    run_two_writers(dir, path, [&](int writer) {
        RequestBlock block = tt::plu_block();
        block.bytes[RB_PC_NUMBER] = static_cast<unsigned char>(writer + 1);
        request_set16(&block, RB_PART_OFFSET, static_cast<unsigned>(plu::name_in_pos + 4 * writer));
        request_set16(&block, RB_PART_LENGTH, 4);
        for (int n = 0; n < per_writer; ++n) {
            Bytes buffer = tt::request_buffer(key);
            std::snprintf(reinterpret_cast<char *>(buffer.data()) + plu::name_in_pos + 4 * writer, 5, "%04d", n);
            ASSERT_EQ(epluwritepart(&block, buffer.data()), TL_OK) << "writer " << writer << " write " << n;
        }
    });

    std::vector<store::JournalEntry> entries = tt::journal_entries(path);
    std::erase_if(entries, [](const store::JournalEntry &entry) { return !entry.source.starts_with("epluwritepart"); });
    ASSERT_EQ(entries.size(), 2u * per_writer);
    for (const store::JournalEntry &entry : entries) {
        ASSERT_EQ(entry.before.size(), static_cast<std::size_t>(plu::record_size));
        ASSERT_EQ(entry.after.size(), static_cast<std::size_t>(plu::record_size));
        const int writer = entry.source == "epluwritepart pc 1" ? 0 : 1;
        const std::size_t mine = static_cast<std::size_t>(plu::name_in_pos + 4 * writer);
        for (std::size_t i = 0; i < entry.before.size(); ++i) {
            if (i < mine || i >= mine + 4) {
                ASSERT_EQ(entry.before[i], entry.after[i]) << entry.source << " changed byte " << i;
            }
        }
        EXPECT_NE(entry.before, entry.after) << entry.source;
    }
    EXPECT_EQ(entries.back().after, tt::read_store(path).plus.at(key));
}

// The child reports each key whose insert returned 0 through a pipe; the
// parent kills it with SIGKILL at some point of its loop.  Every reported
// record must be there, whole, and the file sound.
TEST(KilledWriter, LosesNothingThatReturnedAndLeavesNoHalfRecord)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {tt::make_plu("00000000000001")});
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        ::close(reports[0]);
        RequestBlock block = tt::plu_block();
        for (int n = 0;; ++n) {
            const std::string key = numbered_key(9, n);
            Bytes record = tt::make_plu(key);
            if (epluinsert(&block, record.data()) != TL_OK)
                break;
            if (write(reports[1], key.data(), key.size()) != static_cast<ssize_t>(key.size()))
                break;
        }
    });
    ::close(reports[1]);

    std::set<std::string> reported;
    char key[14];
    auto read_report = [&] {
        std::size_t got = 0;
        while (got < sizeof key) {
            const ssize_t n = read(reports[0], key + got, sizeof key - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        reported.insert(std::string(key, sizeof key));
        return true;
    };
    while (reported.size() < 300 && read_report()) {
    }
    kill(pid, SIGKILL);
    while (read_report()) {
    }
    ::close(reports[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
    tt::wait_until_idle(path); // a server finishes a killed client's statement on its own

    EXPECT_TRUE(tt::check_store(path).empty());
    const tt::Contents contents = tt::read_store(path);
    for (const std::string &reported_key : reported) {
        const auto found = contents.plus.find(reported_key);
        ASSERT_NE(found, contents.plus.end()) << reported_key;
    }
    // Whatever is stored (including an insert that was under way) is whole.
    for (const auto &[stored_key, record] : contents.plus)
        EXPECT_EQ(record, tt::make_plu(stored_key)) << stored_key;
    EXPECT_GE(contents.plus.size(), reported.size() + 1);
    EXPECT_LE(contents.plus.size(), reported.size() + 2);
}

} // namespace

namespace {

// A caller that forks after using the library: parent and child each go
// on with a connection of their own.
TEST(ForkedCaller, ParentAndChildBothKeepWorking)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {tt::make_plu("00000000000001")});
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        Bytes record = tt::make_plu("00000000000001");
        ASSERT_EQ(epluread(&block, record.data()), TL_OK);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            Bytes inserted = tt::make_plu("00000000000002");
            Bytes read_back = tt::make_plu("00000000000001");
            const bool ok = epluinsert(&block, inserted.data()) == TL_OK && epluread(&block, read_back.data()) == TL_OK;
            std::exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Bytes seen = tt::make_plu("00000000000002");
        EXPECT_EQ(epluread(&block, seen.data()), TL_OK);
        Bytes added = tt::make_plu("00000000000003");
        EXPECT_EQ(epluinsert(&block, added.data()), TL_OK);
    });
    EXPECT_EQ(tt::read_store(path).plus.size(), 3u);
    EXPECT_TRUE(tt::check_store(path).empty());
}

} // namespace
