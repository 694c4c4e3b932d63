// tillstore upgrade killed with SIGKILL at points spread over its run,
// again and again: after every kill the store is one sound store, format 1
// or format 3, holding every record and journal entry byte for byte; a
// later upgrade finishes the job and leaves nothing behind.
#include "stress_support.h"
#include "test_support.h"

#include "promo_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::Bytes;

constexpr int kills = 24;
constexpr int plu_count = 20000;
constexpr int promotion_count = 500;

std::string numbered(int n)
{
    char digits[15];
    std::snprintf(digits, sizeof digits, "%014d", n * 7);
    return digits;
}

// A format-1 store big enough for an upgrade to take a while, with a short
// journal (that of filling it would double the store and the upgrade's
// time).
void make_old_store(const std::string &path)
{
    tt::create_format1_store(path);
    std::vector<Bytes> plus;
    for (int n = 0; n < plu_count; ++n)
        plus.push_back(tt::make_plu(numbered(n)));
    tt::add_records(path, store::Kind::plu, plus);
    store::Store opened;
    std::string why;
    ASSERT_EQ(store::open_existing(path, &opened, &why), store::OpenFailure::none) << why;
    long long removed = 0;
    ASSERT_EQ(store::prune(opened, store::latest_time, &removed, &why), TL_OK) << why;
    store::close(&opened);
    tt::add_records(path, store::Kind::plu, {tt::make_plu(numbered(plu_count)), tt::make_plu(numbered(plu_count + 1))});
    std::vector<Bytes> promotions;
    for (int n = 0; n < promotion_count; ++n) {
        Bytes promotion = tt::make_promotion(numbered(n), "Deal " + std::to_string(n));
        if (n % 3 == 0)
            promotion[promo::display_mark] = '1';
        promotions.push_back(promotion);
    }
    tt::add_records(path, store::Kind::promotion, promotions);
}

// Every record, byte for byte, and the journal.
std::string dump(const std::string &path)
{
    return stress::run_tillstore(path, {"export", "--raw", "plu"}).output +
           stress::run_tillstore(path, {"export", "--raw", "promotions"}).output +
           stress::run_tillstore(path, {"history", "--raw"}).output;
}

void remove_store_files(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        std::remove((path + suffix).c_str());
}

TEST(KilledUpgrade, AlwaysLeavesOneSoundStoreWithEveryRecord)
{
    tt::TempDir dir;
    const std::string original = dir.file("original.db");
    make_old_store(original);
    const std::string pristine = tt::read_file(original);
    const std::string records = dump(original);
    // The records, the journal's header and its entries: the last two PLUs
    // and the promotions.
    ASSERT_EQ(std::count(records.begin(), records.end(), '\n'), plu_count + 2 + promotion_count + 1 + 2 + promotion_count);

    // How long a whole upgrade takes here (the longer of two), to spread
    // the kills over it.
    const std::string path = dir.file("store.db");
    std::chrono::steady_clock::duration whole{};
    for (int run = 0; run < 2; ++run) {
        remove_store_files(path);
        tt::write_file(path, pristine);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(stress::run_tillstore(path, {"upgrade"}).code, 0);
        whole = std::max(whole, std::chrono::steady_clock::now() - started);
    }

    int left_old = 0;
    int left_new = 0;
    for (int kill_at = 0; kill_at < kills; ++kill_at) {
        remove_store_files(path);
        tt::write_file(path, pristine);
        // From just after the start to past the end, with room for a
        // machine that has slowed down meanwhile.
        const auto delay = whole * (0.02 + 1.6 * kill_at / (kills - 1));
        const pid_t pid = stress::start_tillstore(path, {"upgrade"});
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        const stress::ProgramResult checked = stress::run_tillstore(path, {"check"});
        ASSERT_EQ(checked.code, 0) << "kill " << kill_at << ": " << checked.output;
        const bool is_new = checked.output.find("format 3") != std::string::npos;
        ASSERT_TRUE(is_new || checked.output.find("format 1") != std::string::npos) << checked.output;
        ++(is_new ? left_new : left_old);
        ASSERT_EQ(dump(path), records) << "kill " << kill_at;
    }
    std::printf("%d kills left the old store, %d the new one\n", left_old, left_new);
    // The kills fell both before and after the new file took the old one's
    // place.
    EXPECT_GT(left_old, 0);
    EXPECT_GT(left_new, 0);

    // An upgrade run to the end after the last kill finishes the job, and a
    // half-made file a kill left beside the store is gone.
    remove_store_files(path);
    tt::write_file(path, pristine);
    tt::write_file(path + ".upgrade", pristine.substr(0, pristine.size() / 2));
    ASSERT_EQ(stress::run_tillstore(path, {"upgrade"}).code, 0);
    EXPECT_NE(stress::run_tillstore(path, {"check"}).output.find("sound, format 3"), std::string::npos);
    EXPECT_EQ(dump(path), records);
    EXPECT_FALSE(tt::file_exists(path + ".upgrade"));
}

} // namespace
