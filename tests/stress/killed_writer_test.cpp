// A writer killed with SIGKILL at random moments, again and again on the
// same store.  After every kill the store is sound (tillstore check), every
// write that had returned 0 is there byte for byte, and the one write that
// may have been under way is either wholly there or not at all.
#include "stress_support.h"
#include "test_support.h"

#include "plu_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::Bytes;
using Ledger = std::map<std::string, Bytes>; // key digits -> record

constexpr int kills = 20;
constexpr int longest_delay_ms = 250;

// One write the writer makes: an insert of a whole record, or a write part
// of `length` bytes at `offset`.  `buffer` is what is handed to the library.
struct Write {
    bool insert = false;
    std::string key;
    unsigned offset = 0;
    unsigned length = 0;
    Bytes buffer;
};

void apply_write(const Write &write, Ledger *ledger)
{
    if (write.insert) {
        (*ledger)[write.key] = write.buffer;
        return;
    }
    Bytes &record = ledger->at(write.key);
    std::copy(write.buffer.begin() + write.offset, write.buffer.begin() + write.offset + write.length,
              record.begin() + write.offset);
}

// The writer's sequence of writes, made from a seed: the writer and the
// test make the same sequence, so the writer reports only how far it got.
class WritePlan {
public:
    WritePlan(unsigned seed, const Ledger &start, int next_key) : random_(seed), next_key_(next_key)
    {
        for (const auto &entry : start)
            keys_.push_back(entry.first);
    }

    Write next()
    {
        Write write;
        write.insert = keys_.empty() || pick(0, 3) == 0;
        write.key = write.insert ? new_key() : keys_[pick(0, static_cast<unsigned>(keys_.size()) - 1)];
        write.buffer = write.insert ? tt::make_plu(write.key) : Bytes(plu::record_size, 0x5A);
        const Bytes key = tt::key_bytes(write.key);
        std::copy(key.begin(), key.end(), write.buffer.begin());
        if (write.insert) {
            write.length = plu::record_size;
            scramble(&write.buffer, plu::key_size, plu::record_size);
            keys_.push_back(write.key);
        } else {
            // Any range, the key bytes included (they are the same bytes).
            write.offset = pick(0, plu::record_size - 1);
            write.length = pick(1, plu::record_size - write.offset);
            scramble(&write.buffer, std::max<unsigned>(write.offset, plu::key_size), write.offset + write.length);
        }
        return write;
    }

    int next_key() const { return next_key_; }

private:
    unsigned pick(unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(random_); }

    std::string new_key()
    {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%014d", 7000 + next_key_++);
        return digits;
    }

    void scramble(Bytes *buffer, unsigned from, unsigned to)
    {
        for (unsigned i = from; i < to; ++i)
            (*buffer)[i] = static_cast<unsigned char>(random_());
    }

    std::mt19937 random_;
    int next_key_;
    std::vector<std::string> keys_;
};

// What the writer sends after each call returns: the write's number, the
// status, and whether the record handed back was the expected one.
struct Report {
    int index = 0;
    int status = 0;
    int record_ok = 0;
};

// The writer: makes the plan's writes until it is killed.  After a failed
// call it stops writing and waits.
[[noreturn]] void writer(int report_fd, unsigned seed, Ledger ledger, int next_key)
{
    WritePlan plan(seed, ledger, next_key);
    RequestBlock block = tt::plu_block();
    for (int index = 0;; ++index) {
        Write write = plan.next();
        request_set16(&block, RB_PART_OFFSET, write.offset);
        request_set16(&block, RB_PART_LENGTH, write.length);
        Bytes buffer = write.buffer;
        const Status status = write.insert ? epluinsert(&block, buffer.data()) : epluwritepart(&block, buffer.data());
        Report report{index, status, 1};
        if (status == TL_OK) {
            apply_write(write, &ledger);
            report.record_ok = buffer == ledger.at(write.key);
        }
        if (!stress::write_exact(report_fd, &report, sizeof report) || status != TL_OK || !report.record_ok)
            break;
    }
    for (;;)
        pause();
}

std::string describe(const Ledger &expected, const tt::Contents &found)
{
    std::string text;
    for (const auto &[key, record] : expected) {
        const auto at = found.plus.find(key);
        if (at == found.plus.end())
            text += " missing " + key;
        else if (at->second != record)
            text += " differs " + key;
    }
    for (const auto &entry : found.plus) {
        if (!expected.count(entry.first))
            text += " extra " + entry.first;
    }
    return text;
}

struct Tally {
    int writes_confirmed = 0;
    int in_flight_applied = 0;
    int in_flight_absent = 0;
};

// One round: start the writer, kill it after `delay`, then check the store.
// On return *ledger and *next_key describe the store as it now is.
void kill_round(const tt::TempDir &dir, const std::string &path, unsigned seed, int delay_ms, Ledger *ledger,
                int *next_key, Tally *tally)
{
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        ::close(reports[0]);
        writer(reports[1], seed, *ledger, *next_key);
    });
    ::close(reports[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, SIGKILL);

    int confirmed = -1; // the last write that returned 0
    Report report;
    while (stress::read_exact(reports[0], &report, sizeof report)) {
        EXPECT_EQ(report.status, TL_OK) << "write " << report.index;
        EXPECT_TRUE(report.record_ok) << "write " << report.index << " handed back another record";
        if (report.status == TL_OK && report.record_ok)
            confirmed = report.index;
    }
    ::close(reports[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
    // A server finishes a killed client's statement on its own: the store is
    // looked at once that has ended, one way or the other.
    tt::wait_until_idle(path);

    const stress::ProgramResult check = stress::run_tillstore(path, {"check"});
    EXPECT_EQ(check.code, 0) << check.output;

    // Every confirmed write is there; the next one may be there too.
    WritePlan plan(seed, *ledger, *next_key);
    for (int i = 0; i <= confirmed; ++i)
        apply_write(plan.next(), ledger);
    Ledger with_next = *ledger;
    apply_write(plan.next(), &with_next);
    const tt::Contents found = tt::read_store(path);
    if (found.plus == with_next) {
        *ledger = with_next;
        ++tally->in_flight_applied;
        *next_key = plan.next_key();
    } else {
        EXPECT_EQ(found.plus.size(), ledger->size());
        EXPECT_TRUE(found.plus == *ledger)
            << "after " << confirmed + 1 << " confirmed writes:" << describe(*ledger, found);
        *ledger = found.plus;
        ++tally->in_flight_absent;
        *next_key = plan.next_key(); // a key planned but not stored is not used again
    }
    tally->writes_confirmed += confirmed + 1;
}

TEST(KilledWriter, EveryConfirmedWriteSurvivesTwentyKills)
{
    const unsigned seed = stress::test_seed();
    SCOPED_TRACE("STRESS_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    Ledger ledger;
    for (const char *key : {"00000000000001", "00000000000002", "00000000000003"})
        ledger[key] = tt::make_plu(key);
    tt::create_store(path, {ledger.begin()->second, std::next(ledger.begin())->second, ledger.rbegin()->second});

    int next_key = 0;
    Tally tally;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        const int delay = std::uniform_int_distribution<int>(0, longest_delay_ms)(random);
        kill_round(dir, path, static_cast<unsigned>(random()), delay, &ledger, &next_key, &tally);
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%d kills survived, %d confirmed writes, the write under way stored %d times, absent %d times; "
                "%zu records at the end\n",
                kills, tally.writes_confirmed, tally.in_flight_applied, tally.in_flight_absent, ledger.size());
    EXPECT_GT(tally.writes_confirmed, 0);
}

} // namespace
