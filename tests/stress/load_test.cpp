// Many tills on one store on a server: 50 processes reading, inserting and
// writing parts at once for 30 seconds, and 50 on a server with fewer
// connection slots than tills.  Every status is one the library documents,
// and every acknowledged write is there afterwards.
#include "server_support.h"
#include "stress_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace stress;
using Clock = std::chrono::steady_clock;

constexpr int tills = 50;
constexpr int seeded = 1000; // PLUs in the store before the tills start

// The PLUs a till may add: its own range of keys.
std::string till_key(int till, int n)
{
    return key_of(1000000 * (till + 1) + n);
}

// What one till did, as lines in its own file: "insert KEY" for an insert
// that returned 0, "part KEY VALUE STATUS" for each write part, "failed -
// STATUS" for a read or insert that failed.
struct TillLog {
    std::FILE *file;
    void insert(const std::string &key) { std::fprintf(file, "insert %s\n", key.c_str()); }
    void part(const std::string &key, int value, Status status)
    {
        std::fprintf(file, "part %s %d %d\n", key.c_str(), value, status);
    }
    void failed(Status status) { std::fprintf(file, "failed - %d\n", status); }
};

// Writes `value` as the name_in_pos of the PLU `key`.
Status write_part(const std::string &key, int value)
{
    RequestBlock block = tt::plu_block();
    request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
    request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
    tt::Bytes record = tt::make_plu(key);
    std::fill(record.begin() + plu::name_in_pos, record.begin() + plu::name_in_pos + plu::name_in_pos_size, 0);
    std::snprintf(reinterpret_cast<char *>(record.data() + plu::name_in_pos), plu::name_in_pos_size, "v%d", value);
    return epluwritepart(&block, record.data());
}

// One till: reads of seeded PLUs, inserts of its own, write parts on the
// ones it added, until `seconds` have passed (and, with `at_least`, until
// that many calls have succeeded).  Any status but the documented ones
// fails it.
void run_till(int till, int seconds, int at_least, const std::string &log_file)
{
    std::mt19937 random(static_cast<unsigned>(till) * 7919u + 1u);
    TillLog log{std::fopen(log_file.c_str(), "w")};
    ASSERT_NE(log.file, nullptr);
    const std::set<Status> documented = {TL_OK, TL_COMM_ERROR, TL_DRIVER_BUSY};
    std::vector<std::string> mine;
    int value = 0;
    int succeeded = 0;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (int n = 0; Clock::now() < until || succeeded < at_least; ++n) {
        const int pick = std::uniform_int_distribution<int>(0, 9)(random);
        Status status = TL_OK;
        if (pick < 6) {
            status = read_plu(key_of(std::uniform_int_distribution<int>(1, seeded)(random)));
        } else if (pick < 8 || mine.empty()) {
            const std::string key = till_key(till, n);
            status = insert_plu(key);
            if (status == TL_OK) {
                mine.push_back(key);
                log.insert(key);
            }
        } else {
            const std::string &key = mine[std::uniform_int_distribution<std::size_t>(0, mine.size() - 1)(random)];
            status = write_part(key, ++value);
            log.part(key, value, status);
        }
        if (status != TL_OK && pick < 8)
            log.failed(status);
        ASSERT_TRUE(documented.count(status)) << "till " << till << " call " << n << ": status " << status;
        if (status == TL_OK)
            ++succeeded;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::fflush(log.file);
    }
    std::fclose(log.file);
}

// The name_in_pos a write part of `value` leaves.
std::string part_text(int value)
{
    return "v" + std::to_string(value);
}

std::string name_in_pos(const tt::Bytes &record)
{
    const char *text = reinterpret_cast<const char *>(record.data() + plu::name_in_pos);
    return std::string(text, strnlen(text, plu::name_in_pos_size));
}

// Every insert a till logged is stored; each PLU a till wrote parts of
// holds the last value acknowledged, or one written after it whose call
// got 15 (it may or may not have been made).  Gives how many calls failed.
std::size_t expect_logged_writes(const std::string &store, const tt::TempDir &dir)
{
    const tt::Contents contents = tt::read_store(store);
    std::size_t inserts = 0;
    std::size_t parts = 0;
    std::size_t failures = 0;
    for (int till = 0; till < tills; ++till) {
        std::map<std::string, std::set<std::string>> may_hold; // key: what its name_in_pos may be
        std::FILE *log = std::fopen(dir.file("till" + std::to_string(till)).c_str(), "r");
        EXPECT_NE(log, nullptr);
        if (!log)
            return failures;
        char kind[16];
        char key[32];
        int value = 0;
        int status = 0;
        while (std::fscanf(log, "%15s %31s", kind, key) == 2) {
            if (std::string(kind) == "insert") {
                ++inserts;
                EXPECT_EQ(contents.plus.count(key), 1u) << "acknowledged insert of " << key << " is lost";
                may_hold[key] = {name_in_pos(tt::make_plu(key))};
                continue;
            }
            if (std::string(kind) == "failed") {
                ++failures;
                EXPECT_EQ(std::fscanf(log, "%d", &status), 1);
                continue;
            }
            EXPECT_EQ(std::fscanf(log, "%d %d", &value, &status), 2);
            if (status != TL_OK)
                ++failures;
            if (status == TL_OK) {
                ++parts;
                may_hold[key] = {part_text(value)};
            } else if (status == TL_COMM_ERROR) {
                may_hold[key].insert(part_text(value));
            }
        }
        std::fclose(log);
        for (const auto &[stored_key, values] : may_hold) {
            const auto found = contents.plus.find(stored_key);
            if (found == contents.plus.end())
                continue; // said above
            const std::string held = name_in_pos(found->second);
            EXPECT_TRUE(values.count(held)) << stored_key << " holds " << held;
        }
    }
    std::printf("%zu acknowledged inserts and %zu write parts, all there; %zu calls failed\n", inserts, parts,
                failures);
    return failures;
}

// Starts `tills` tills and waits for them; true when all succeeded.
bool run_tills(const tt::TempDir &dir, const std::string &store, int seconds, int at_least)
{
    std::vector<int> pids;
    for (int till = 0; till < tills; ++till) {
        const std::string log_file = dir.file("till" + std::to_string(till));
        pids.push_back(tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}},
                                       [=] { run_till(till, seconds, at_least, log_file); }));
    }
    bool all = true;
    for (int pid : pids)
        all = tt::child_succeeded(pid) && all;
    return all;
}

std::vector<tt::Bytes> seed_records()
{
    std::vector<tt::Bytes> records;
    for (int n = 1; n <= seeded; ++n)
        records.push_back(tt::make_plu(key_of(n)));
    return records;
}

TEST(ManyTills, FiftyAtOnceForThirtySecondsLoseNoAcknowledgedWrite)
{
    tt::TempDir dir;
    OwnServer server(dir, true);
    ASSERT_TRUE(server.ok()) << "the test server did not start";
    const std::string store = tt::new_database(server.state());
    tt::create_store(store, seed_records());
    EXPECT_TRUE(run_tills(dir, store, 30, 0));
    expect_logged_writes(store, dir);
    const ProgramResult check = run_tillstore(store, {"check"});
    EXPECT_EQ(check.code, 0) << check.output;
}

// 50 tills, 20 connection slots: the tills without one get 15 until a
// till that has done its work ends and frees its slot; every till gets its
// work done.
TEST(ManyTills, MoreTillsThanSlotsWaitWith15AndWorkOnceOneFrees)
{
    tt::TempDir dir;
    OwnServer server(dir, false, 20);
    ASSERT_TRUE(server.ok()) << "the test server did not start";
    const std::string store = tt::new_database(server.state());
    tt::create_store(store, seed_records());
    const auto started = Clock::now();
    EXPECT_TRUE(run_tills(dir, store, 2, 200));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(120));
    EXPECT_GT(expect_logged_writes(store, dir), 0u) << "no till was without a slot";
}

} // namespace
