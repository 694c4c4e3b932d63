// Which store the library uses, and how it copes with stores it cannot
// use: missing, not a store, damaged, read-only, locked or on a full disk.
#include "test_support.h"

#include "demo_data.h"

#include "plu_record.h"
#include "promo_record.h"
#include "record_csv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <set>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tt::Bytes;
using tt::all_ops;
using tt::op_named;
using NamedOp = tt::Op;

// Calls `op` with valid arguments for it (a write part of the POS name).
Status call_op(const NamedOp &named, Bytes *buffer, const std::string &key = "00000000000001")
{
    // Promotion operations get a zeroed block, which is the start of a walk. PLU operations get a
    // PLU block. The part range is set for every operation, so WritePart always has a valid range.
    RequestBlock block = named.promotions ? RequestBlock{} : tt::plu_block();
    request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
    request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
    // The buffer is resized for the operation's record kind and zeroed. PLU operations then get
    // the key copied to the front.
    buffer->assign(named.promotions ? promo::record_size : plu::record_size, 0);
    if (!named.promotions) {
        const Bytes bytes = tt::key_bytes(key);
        std::copy(bytes.begin(), bytes.end(), buffer->begin());
    }
    return named.call(&block, buffer->data());
}

std::size_t count_lines(const std::string &text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t demo_count(store::Kind kind)
{
    std::vector<store::Record> records;
    store::ParseError error;
    // A parse failure prints the CSV line and reason, fails the test, and the count is then
    // whatever was parsed.
    EXPECT_TRUE(records::parse_csv(kind, store::demo_csv(kind), &records, &error)) << error.line << ": " << error.what;
    return records.size();
}

// Counts the records the library walks over, PLUs and promotions.
std::pair<std::size_t, std::size_t> count_by_walking()
{
    std::size_t plus = 0;
    std::size_t promotions = 0;
    RequestBlock block = tt::plu_block();
    Bytes record(plu::record_size, 0);
    // Starts from a zeroed key and steps with Next until the first status other than TL_OK, so a
    // store with no PLUs counts zero.
    for (Status status = eplustart(&block, record.data()); status == TL_OK;
         status = eplureadnext(&block, record.data()))
        ++plus;
    // The promotions walk needs its own zeroed block, separate from the PLU block.
    RequestBlock walk{};
    for (Status status = promstart(&walk, record.data()); status == TL_OK; status = promreadnext(&walk, record.data()))
        ++promotions;
    return {plus, promotions};
}

// ---- a named store that does not exist -----------------------------------

TEST(NamedStore, MissingFileGivesNotLoadedEverywhereAndIsNotCreated)
{
    tt::TempDir dir;
    // The file is never created before the child runs.
    const std::string path = dir.file("absent.db");
    const std::string errors = dir.file("stderr.txt");
    tt::in_child(
        dir.path(), {{"TILLLINK_STORE", path}},
        [&] {
            for (const NamedOp &named : all_ops) {
                Bytes buffer;
                // Both rounds must give TL_NOT_LOADED, so a failed open is not retried into
                // success on a later call.
                for (int round = 0; round < 2; ++round)
                    EXPECT_EQ(call_op(named, &buffer), TL_NOT_LOADED) << named.name;
            }
        },
        errors);
    EXPECT_FALSE(tt::file_exists(path));
    // No -wal file either, so the failed open left nothing on disk.
    EXPECT_FALSE(tt::file_exists(path + "-wal"));
    const std::string message = tt::read_file(errors);
    // One line in total across every operation and both rounds, and that line names the path.
    EXPECT_EQ(count_lines(message), 1u) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    // The default store is not a fallback.
    EXPECT_FALSE(tt::file_exists(dir.file("xdg/tilllink/store.db")));
}

// ---- the default store ----------------------------------------------------

struct DefaultCase {
    const char *name;
    // An entry of std::nullopt removes the variable, while an empty string sets it empty.
    tt::Env env;
    const char *where; // relative to the test's folder
};

// The where paths imply that the child's base environment points XDG_DATA_HOME at xdg and HOME at
// home inside the test folder. An empty, unset or relative XDG_DATA_HOME falls back to HOME's
// .local/share.
const DefaultCase default_cases[] = {
    {"XdgDataHome", {}, "xdg/tilllink/store.db"},
    {"EmptyStoreVariableMeansDefault", {{"TILLLINK_STORE", ""}}, "xdg/tilllink/store.db"},
    {"HomeWhenXdgUnset", {{"XDG_DATA_HOME", std::nullopt}}, "home/.local/share/tilllink/store.db"},
    {"HomeWhenXdgEmpty", {{"XDG_DATA_HOME", ""}}, "home/.local/share/tilllink/store.db"},
    {"HomeWhenXdgRelative", {{"XDG_DATA_HOME", "relative/data"}}, "home/.local/share/tilllink/store.db"},
};

class DefaultStore : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultStore, IsCreatedWithTheDemoDataOnFirstUse)
{
    const DefaultCase &c = GetParam();
    tt::TempDir dir;
    tt::in_child(dir.path(), c.env, [&] {
        // Walking the store is the first use, so it creates the store and fills it with the demo
        // data.
        const auto [plus, promotions] = count_by_walking();
        EXPECT_EQ(plus, demo_count(store::Kind::plu));
        EXPECT_EQ(promotions, demo_count(store::Kind::promotion));
    });
    const std::string path = dir.file(c.where);
    ASSERT_TRUE(tt::file_exists(path));
    // The store created on first use must pass check_store, not just exist.
    EXPECT_TRUE(tt::check_store(path).empty());
    // A second process uses the same store and adds nothing.
    tt::in_child(dir.path(), c.env, [&] {
        const auto [plus, promotions] = count_by_walking();
        EXPECT_EQ(plus, demo_count(store::Kind::plu));
        EXPECT_EQ(promotions, demo_count(store::Kind::promotion));
    });
}

INSTANTIATE_TEST_SUITE_P(Location, DefaultStore, ::testing::ValuesIn(default_cases),
                         tt::ByName());

TEST(DefaultStoreRace, TwoFirstUsersLoadTheDemoDataOnce)
{
    tt::TempDir dir;
    int pids[2];
    // Both children are started before either is waited for, so both may find no store and try to
    // create it.
    for (int &pid : pids) {
        pid = tt::spawn_child(dir.path(), {}, [] {
            RequestBlock block = tt::plu_block();
            Bytes record(plu::record_size, 0);
            EXPECT_EQ(eplustart(&block, record.data()), TL_OK);
        });
    }
    for (int pid : pids)
        EXPECT_TRUE(tt::child_succeeded(pid));
    const tt::Contents contents = tt::read_store(dir.file("xdg/tilllink/store.db"));
    // The counts equal one set of demo data, so neither child loaded it a second time.
    EXPECT_EQ(contents.plus.size(), demo_count(store::Kind::plu));
    EXPECT_EQ(contents.promotions.size(), demo_count(store::Kind::promotion));
}

// ---- files that are not stores ------------------------------------------

std::string foreign_database(const std::string &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // A real SQLite database, even with a table named plu, is rejected because it is not a till
    // store.
    sqlite3_exec(db, "CREATE TABLE plu (a, b); INSERT INTO plu VALUES (1, 2);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return tt::read_file(path);
}

std::string newer_store(const std::string &path)
{
    tt::create_store(path, {tt::make_plu("00000000000001")});
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Raises the store's format number beyond the formats 1 to 3 that the expected message names.
    sqlite3_exec(db, "PRAGMA user_version = 4", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return tt::read_file(path);
}

struct NotAStoreCase {
    const char *name;
    // The returned bytes are used to prove the library left the file exactly as written.
    std::string (*make)(const std::string &path); // writes the file, returns its bytes
    const char *says;                             // in the one line the library prints
};

const NotAStoreCase not_a_store_cases[] = {
    {"TextFile",
     [](const std::string &path) {
         const std::string text = "plu_number,price\n00000000000001,100\n";
         tt::write_file(path, text);
         return text;
     },
     "not a"},
    {"EmptyFile",
     [](const std::string &path) {
         tt::write_file(path, "");
         return std::string();
     },
     "not a till store"},
    {"GarbageWithDatabaseHeader",
     [](const std::string &path) {
         // The 16-byte SQLite file header followed by filler, so the file starts like a database
         // but holds none.
         std::string bytes = std::string("SQLite format 3") + '\0' + std::string(4080, '\x7F');
         tt::write_file(path, bytes);
         return bytes;
     },
     "not a"},
    {"OtherSqliteDatabase", foreign_database, "is not a till store"},
    {"NewerStoreFormat", newer_store, "has store format 4, newer than this program knows (formats 1 to 3)"},
};

class NotAStore : public ::testing::TestWithParam<NotAStoreCase> {};

TEST_P(NotAStore, GivesNotLoadedAndLeavesTheFileAsItWas)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    const std::string bytes = GetParam().make(path);
    const std::string errors = dir.file("stderr.txt");
    tt::in_child(
        dir.path(), {{"TILLLINK_STORE", path}},
        [&] {
            for (const NamedOp &named : all_ops) {
                Bytes buffer;
                EXPECT_EQ(call_op(named, &buffer), TL_NOT_LOADED) << named.name;
            }
        },
        errors);
    // Every operation failed without repairing, rewriting or truncating the file.
    EXPECT_EQ(tt::read_file(path), bytes);
    const std::string told = tt::read_file(errors);
    // One line for the whole run, however many operations failed.
    EXPECT_EQ(count_lines(told), 1u);
    EXPECT_NE(told.find(GetParam().says), std::string::npos) << told;
}

INSTANTIATE_TEST_SUITE_P(Files, NotAStore, ::testing::ValuesIn(not_a_store_cases),
                         tt::ByName());

class DefaultStoreFile : public ::testing::TestWithParam<NotAStoreCase> {};

TEST_P(DefaultStoreFile, ThatIsNotAStoreIsLeftAlone)
{
    tt::TempDir dir;
    const std::string path = dir.file("xdg/tilllink/store.db");
    // The folders are made by hand so the file can be put where the default store would go.
    ASSERT_EQ(mkdir(dir.file("xdg").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("xdg/tilllink").c_str(), 0700), 0);
    const std::string bytes = GetParam().make(path);
    tt::in_child(dir.path(), {}, [&] {
        Bytes buffer;
        // One operation is enough here, since the store is refused before any operation-specific
        // work.
        EXPECT_EQ(call_op(all_ops[0], &buffer), TL_NOT_LOADED);
    }, dir.file("stderr.txt"));
    EXPECT_EQ(tt::read_file(path), bytes);
    // The library did not start a write-ahead log beside the file it refused.
    EXPECT_FALSE(tt::file_exists(path + "-wal"));
}

// An empty file is not among them: it is taken as a new store.
INSTANTIATE_TEST_SUITE_P(Files, DefaultStoreFile,
                         ::testing::Values(not_a_store_cases[0], not_a_store_cases[2], not_a_store_cases[3],
                                           not_a_store_cases[4]),
                         tt::ByName());

// ---- damaged stores -----------------------------------------------------

std::vector<Bytes> many_plus(int count)
{
    std::vector<Bytes> records;
    for (int i = 1; i <= count; ++i) {
        char digits[32];
        // Keys are multiples of 7 up to 4200, zero-padded to 14 digits. 600 records spread the
        // store over many pages, so each kind of damage hits records.
        std::snprintf(digits, sizeof digits, "%014d", i * 7);
        records.push_back(tt::make_plu(digits));
    }
    return records;
}

struct DamageCase {
    const char *name;
    void (*damage)(const std::string &path);
};

const DamageCase damage_cases[] = {
    {"TruncatedToAQuarter",
     [](const std::string &path) {
         struct stat info;
         stat(path.c_str(), &info);
         // Keeps a quarter of the file, which cuts off most of the records.
         ASSERT_EQ(truncate(path.c_str(), info.st_size / 4), 0);
     }},
    {"TruncatedToThreeQuarters",
     [](const std::string &path) {
         struct stat info;
         stat(path.c_str(), &info);
         // Keeps three quarters, so more of the records survive before the cut.
         ASSERT_EQ(truncate(path.c_str(), info.st_size / 4 * 3), 0);
     }},
    {"PagesOverwritten",
     [](const std::string &path) {
         std::string bytes = tt::read_file(path);
         // Overwrites the first 2048 bytes of every third 4096-byte block, starting at block 3
         // (offset 12288) and leaving the final block alone.
         for (std::size_t i = 3 * 4096; i < bytes.size() - 4096; i += 4096 * 3)
             std::fill(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i) + 2048, '\xEE');
         tt::write_file(path, bytes);
     }},
};

class DamagedStore : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStore, CallsReportReadOrWriteErrorsAndNeverCrash)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    const std::vector<Bytes> records = many_plus(600);
    tt::create_store(path, records);
    GetParam().damage(path);
    // Kept to prove that the reads below do not change the damaged file.
    const std::string damaged = tt::read_file(path);

    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        // Reading the whole file meets the damage.
        RequestBlock block = tt::plu_block();
        Bytes buffer(plu::record_size, 0);
        Status status = TL_OK;
        std::size_t walked = 0;
        while ((status = eplureadnext(&block, buffer.data())) == TL_OK) {
            // Every record the walk returns must equal the record created for its key, so damage
            // never shows up as a wrong record.
            EXPECT_EQ(buffer, tt::make_plu(tt::key_digits(buffer.data())));
            ++walked;
        }
        EXPECT_EQ(status, TL_DISK_READ_ERROR) << "after " << walked << " records";
        // The walk must stop with a read error before it has returned all 600 records.
        EXPECT_LT(walked, records.size());
        // Every read by key either finds a whole record or fails soundly.
        for (const Bytes &record : records) {
            Bytes key_only(plu::record_size, 0);
            std::copy(record.begin(), record.begin() + plu::key_size, key_only.begin());
            const Status read = epluread(&block, key_only.data());
            EXPECT_TRUE(read == TL_OK || read == TL_DISK_READ_ERROR) << read;
            if (read == TL_OK) {
                EXPECT_EQ(key_only, record);
            }
        }
    });
    // Reads leave the damaged file exactly as it was.
    EXPECT_EQ(tt::read_file(path), damaged);

    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        // TL_NOT_LOADED is not in this set, so a damaged store must still open and fail only the
        // calls that meet the damage.
        const std::set<Status> documented = {TL_OK, TL_NOT_FOUND, TL_ALREADY_EXISTS, TL_DISK_READ_ERROR,
                                             TL_DISK_WRITE_ERROR};
        for (const NamedOp &named : all_ops) {
            // 7, 1400 and 4200 are the first, 200th and last stored keys; 8 is not stored.
            for (const char *key : {"00000000000007", "00000000001400", "00000000004200", "00000000000008"}) {
                Bytes buffer;
                const Status status = call_op(named, &buffer, key);
                EXPECT_TRUE(documented.count(status)) << named.name << " " << key << ": " << status;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStore, ::testing::ValuesIn(damage_cases),
                         tt::ByName());

// ---- read-only, locked, full --------------------------------------------

// Makes the calling (child) process unable to write the store file.  As
// root, file modes do not stop writes, so the child gives up root first.
void lose_write_access(const std::string &dir, const std::string &path)
{
    // The store file loses its write bits first, in every case.
    chmod(path.c_str(), 0444);
    if (geteuid() == 0) {
        chmod(dir.c_str(), 0777); // the unprivileged child makes the -wal and -shm files
        // The group is set before the user, because once the user is no longer root, setgid would
        // fail.
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    // Checked so that the test stops here rather than passing with a store that is still writable.
    ASSERT_NE(access(path.c_str(), W_OK), 0) << "the store is still writable";
}

TEST(ReadOnlyStore, ReadsWorkAndWritesFailWithWriteError)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    tt::create_store(path, many_plus(3), {tt::make_promotion("00000000000007", "Only Deal")});
    const std::string before = tt::read_file(path);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        lose_write_access(dir.path(), path);
        for (const NamedOp &named : all_ops) {
            Bytes buffer;
            // Insert uses a key that is not stored, so only the write itself can fail; the other
            // operations use key 7, which is stored.
            const std::string key = named.call == epluinsert ? "00000000000099" : "00000000000007";
            const Status expected = named.call == epludelete || named.call == epluinsert || named.call == epluwritepart
                                        ? TL_DISK_WRITE_ERROR
                                        : named.call == eplureadprev ? TL_NOT_FOUND : TL_OK;
            EXPECT_EQ(call_op(named, &buffer, key), expected) << named.name;
        }
        // A shown promotion cannot be marked, so the walk cannot go on.
        RequestBlock walk{};
        Bytes record(promo::record_size, 0);
        ASSERT_EQ(promstart(&walk, record.data()), TL_OK);
        record[promo::display_mark] = '1';
        const Bytes sent = record;
        // Storing the mark needs a write, so the walk step fails as a whole and leaves the buffer
        // as sent.
        EXPECT_EQ(promreadnext(&walk, record.data()), TL_DISK_WRITE_ERROR);
        EXPECT_EQ(record, sent);
    });
    // The file, including every stored record, is byte for byte what it was before.
    EXPECT_EQ(tt::read_file(path), before);
}

TEST(LockedStore, WritesGiveDriverBusyAfterTheTimeoutAndReadsStillWork)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    tt::create_store(path, many_plus(3));
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until the rollback after the child
    // ends.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        Bytes buffer;
        // A read still succeeds while another connection holds the write lock.
        EXPECT_EQ(call_op(all_ops[0], &buffer, "00000000000007"), TL_OK);
        const auto started = std::chrono::steady_clock::now();
        Bytes record = tt::make_plu("00000000000099");
        const Bytes sent = record;
        RequestBlock block = tt::plu_block();
        EXPECT_EQ(epluinsert(&block, record.data()), TL_DRIVER_BUSY);
        EXPECT_EQ(record, sent);
        const auto waited = std::chrono::steady_clock::now() - started;
        // The insert keeps retrying for at least 3 seconds before it gives up, and gives up within
        // 10.
        EXPECT_GE(waited, std::chrono::seconds(3));
        EXPECT_LT(waited, std::chrono::seconds(10));
    });
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Checked after the rollback, so the key's absence shows the child's insert never got in.
    EXPECT_EQ(tt::read_store(path).plus.count("00000000000099"), 0u);
}

TEST(FullDisk, FailedWriteIsAWriteErrorAndTheStoreStaysSound)
{
    tt::TempDir dir;
    const std::string path = dir.file("store.db");
    tt::create_store(path, many_plus(3));
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        Bytes buffer;
        // The store is opened before the limit is set, so only the insert meets it.
        ASSERT_EQ(call_op(all_ops[0], &buffer, "00000000000007"), TL_OK); // opens the store
        // No file of this process may grow past a byte: as good as a full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Keeps the hard maximum so that the limit can be raised back to what it was.
        const rlimit full{1, limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        RequestBlock block = tt::plu_block();
        Bytes record = tt::make_plu("00000000000098");
        const Bytes sent = record;
        EXPECT_EQ(epluinsert(&block, record.data()), TL_DISK_WRITE_ERROR);
        EXPECT_EQ(record, sent);
        // With room again, the same connection carries on.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        record = tt::make_plu("00000000000099");
        // A new key on the same connection shows it recovered after the failed write.
        EXPECT_EQ(epluinsert(&block, record.data()), TL_OK);
    });
    EXPECT_TRUE(tt::check_store(path).empty());
    const tt::Contents contents = tt::read_store(path);
    // The insert that failed left no trace, and the later one is there exactly once.
    EXPECT_EQ(contents.plus.count("00000000000098"), 0u);
    EXPECT_EQ(contents.plus.count("00000000000099"), 1u);
}

} // namespace
