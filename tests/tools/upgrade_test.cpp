// tillstore upgrade: a store file of format 1 becomes format 3 in place,
// every record kept byte for byte, never while another process has it
// open; and a process that opens the store while an upgrade runs gets the
// new file, not the old one.
#include "tillstore_run.h"

#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::Bytes;
using namespace tillstore_run;

// A format-1 store with keys at both ends of the order and between, and
// promotions marked and not.
std::string old_store(const tt::TempDir &dir)
{
    const std::string path = dir.file("old.db");
    make_format1_store(path);
    return path;
}

std::string check_line(const tt::TempDir &dir, const std::string &store)
{
    return tillstore(dir, with_store(store, {"check"})).out;
}

TEST(Upgrade, KeepsEveryRecordAndMarkByteForByte)
{
    tt::TempDir dir;
    const std::string path = old_store(dir);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(check_line(dir, path), path + ": sound, format 1, 6 PLU records, 3 promotions\n");
    const std::string before = raw_dump(dir, path);
    const std::string csv_before = tillstore(dir, with_store(path, {"export", "plu"})).out;

    const Result upgraded = tillstore(dir, with_store(path, {"upgrade"}));
    EXPECT_EQ(upgraded.code, 0) << upgraded.err;
    EXPECT_EQ(upgraded.out, path + ": upgraded to format 3\n");
    EXPECT_EQ(check_line(dir, path), path + ": sound, format 3, 6 PLU records, 3 promotions\n");
    EXPECT_EQ(raw_dump(dir, path), before);
    EXPECT_EQ(tillstore(dir, with_store(path, {"export", "plu"})).out, csv_before);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_FALSE(tt::file_exists(path + ".upgrade"));

    // The upgraded store answers the library in key order, both ends
    // included, and takes writes.
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [] {
        RequestBlock block = tt::plu_block();
        Bytes buffer = tt::make_plu("00000000000000");
        EXPECT_EQ(eplureadlast(&block, buffer.data()), TL_OK);
        EXPECT_EQ(buffer, tt::make_plu("FFFFFFFFFFFFFF"));
        EXPECT_EQ(eplureadprev(&block, buffer.data()), TL_OK);
        EXPECT_EQ(buffer, tt::make_plu("80000000000000"));
        EXPECT_EQ(eplureadprev(&block, buffer.data()), TL_OK);
        EXPECT_EQ(buffer, tt::make_plu("7FFFFFFFFFFFFF"));
        Bytes added = tt::make_plu("00000000000002");
        EXPECT_EQ(epluinsert(&block, added.data()), TL_OK);
        buffer = tt::make_plu("00000000000001");
        EXPECT_EQ(eplureadnext(&block, buffer.data()), TL_OK);
        EXPECT_EQ(buffer, tt::make_plu("00000000000002"));
    });
}

TEST(Upgrade, LeavesAStoreOfTheNewestFormatAsItIs)
{
    tt::TempDir dir;
    const std::string path = dir.file("new.db");
    ASSERT_EQ(tillstore(dir, with_store(path, {"init", "--demo"})).code, 0);
    const std::string bytes = tt::read_file(path);
    const Result result = tillstore(dir, with_store(path, {"upgrade"}));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, path + ": format 3 already, nothing to do\n");
    EXPECT_EQ(tt::read_file(path), bytes);
}

TEST(Upgrade, FailsOnWhatIsNotAFormat1Store)
{
    tt::TempDir dir;
    const Result missing = tillstore(dir, with_store(dir.file("none.db"), {"upgrade"}));
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "tillstore: store " + dir.file("none.db") + " does not exist (tillstore init creates one)\n");
    const std::string text = dir.file("text.db");
    tt::write_file(text, "plu_number\n1\n");
    const Result not_a_store = tillstore(dir, with_store(text, {"upgrade"}));
    EXPECT_EQ(not_a_store.code, 1);
    EXPECT_NE(not_a_store.err.find("not a"), std::string::npos) << not_a_store.err;
    EXPECT_EQ(tt::read_file(text), "plu_number\n1\n");
}

// A child that opens the store through the library and keeps it open until
// the test closes the write end of `release`; `ready` gets a byte once it
// has read a record.
int open_in_child(const tt::TempDir &dir, const std::string &path, const int ready[2], const int release[2])
{
    return tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        close(ready[0]);
        close(release[1]);
        RequestBlock block = tt::plu_block();
        Bytes buffer = tt::make_plu("00000000004011");
        ASSERT_EQ(epluread(&block, buffer.data()), TL_OK);
        ASSERT_EQ(write(ready[1], "r", 1), 1);
        char byte = 0;
        ASSERT_EQ(read(release[0], &byte, 1), 0);
    });
}

TEST(Upgrade, IsRefusedWhileAnotherProcessHasTheStoreOpen)
{
    tt::TempDir dir;
    const std::string path = old_store(dir);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const int child = open_in_child(dir, path, ready, release);
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    const std::string bytes = tt::read_file(path);
    const Result refused = tillstore(dir, with_store(path, {"upgrade"}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "tillstore: store " + path +
                               " is open in another process; close it there and upgrade again\n");
    EXPECT_EQ(tt::read_file(path), bytes);
    EXPECT_FALSE(tt::file_exists(path + ".upgrade"));

    close(release[1]);
    EXPECT_TRUE(tt::child_succeeded(child));
    close(ready[0]);
    EXPECT_EQ(tillstore(dir, with_store(path, {"upgrade"})).code, 0);
    EXPECT_EQ(check_line(dir, path), path + ": sound, format 3, 6 PLU records, 3 promotions\n");
}

// While the file is held as an upgrade holds it, an open waits; once the
// file has been replaced and let go, the open takes the new file.
TEST(Upgrade, AnOpenThatWaitedGetsTheNewFile)
{
    tt::TempDir dir;
    const std::string path = old_store(dir);
    const std::string replacement = dir.file("replacement.db");
    tt::create_store(replacement, {tt::make_plu("00000000000777")});

    const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const int child = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [held] {
        close(held); // the lock belongs to the open file, which a fork shares
        RequestBlock block = tt::plu_block();
        Bytes buffer = tt::make_plu("00000000000777");
        EXPECT_EQ(epluread(&block, buffer.data()), TL_OK);
        EXPECT_EQ(buffer, tt::make_plu("00000000000777"));
        buffer = tt::make_plu("00000000004011");
        EXPECT_EQ(epluread(&block, buffer.data()), TL_NOT_FOUND);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    close(held);
    EXPECT_TRUE(tt::child_succeeded(child));
}

} // namespace
