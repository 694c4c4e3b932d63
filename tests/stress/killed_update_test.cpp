// tillstore import --update killed with SIGKILL at points spread over its
// run: after every kill each PLU has its old price or each its new one, and
// the journal holds an entry for every change made or none at all.
#include "stress_support.h"
#include "test_support.h"

#include "byte_fields.h"
#include "plu_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::Bytes;

constexpr int kills = 12;

// Enough PLUs for an update to take a while: a server's takes a round trip
// or two a PLU, a file's far less.
int plu_count()
{
    return tt::on_server() ? 1500 : 8000;
}

std::string numbered(int n)
{
    char digits[15];
    std::snprintf(digits, sizeof digits, "%014d", n * 7);
    return digits;
}

// A price file setting every PLU's price to `price`.
std::string price_file(std::int32_t price)
{
    std::string text = "plu_number,price\n";
    for (int n = 0; n < plu_count(); ++n)
        text += numbered(n) + "," + std::to_string(price) + "\n";
    return text;
}

// The prices the store's PLUs have, and how many PLUs it holds.
std::set<std::int32_t> stored_prices(const store::Store &opened, int *count)
{
    std::set<std::int32_t> prices;
    *count = 0;
    std::string why;
    EXPECT_EQ(store::for_each_record(opened, store::Kind::plu, [&](const unsigned char *record) {
        prices.insert(static_cast<std::int32_t>(get_le32(record + plu::price)));
        ++*count;
    }, &why), TL_OK) << why;
    return prices;
}

// The journal's entries and how many of them hold a change to `price`.
long long entries_to(const store::Store &opened, std::int32_t price, long long *all)
{
    long long matching = 0;
    *all = 0;
    std::string why;
    EXPECT_EQ(store::history(opened, store::JournalFilter{}, [&](const store::JournalEntry &entry) {
        ++*all;
        if (!entry.before.empty() && !entry.after.empty() &&
            static_cast<std::int32_t>(get_le32(entry.after.data() + plu::price)) == price)
            ++matching;
    }, &why), TL_OK) << why;
    return matching;
}

// The store, opened for a look between two kills (and closed after it,
// so that waiting for a killed client's session to end waits for no other).
class Opened {
public:
    explicit Opened(const std::string &path)
    {
        std::string why;
        EXPECT_EQ(store::open_existing(path, &store_, &why), store::OpenFailure::none) << why;
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    ~Opened() { store::close(&store_); }
    const store::Store &get() const { return store_; }

private:
    store::Store store_;
};

void empty_journal(const std::string &path)
{
    const Opened opened(path);
    long long removed = 0;
    std::string why;
    ASSERT_EQ(store::prune(opened.get(), store::latest_time, &removed, &why), TL_OK) << why;
}

TEST(KilledUpdate, LeavesEveryChangeWithItsEntryOrNone)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    std::vector<Bytes> plus;
    for (int n = 0; n < plu_count(); ++n)
        plus.push_back(tt::make_plu(numbered(n)));
    tt::create_store(path, plus);

    // How long a whole update takes here (the longer of two), to spread
    // the kills over it.
    const std::string prices = dir.file("prices.csv");
    std::chrono::steady_clock::duration whole{};
    std::int32_t current = 99;
    for (int run = 0; run < 2; ++run) {
        empty_journal(path);
        tt::write_file(prices, price_file(++current));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(stress::run_tillstore(path, {"import", "--update", "plu", prices}).code, 0);
        whole = std::max(whole, std::chrono::steady_clock::now() - started);
    }
    std::printf("a whole update takes %.0f ms\n", std::chrono::duration<double, std::milli>(whole).count());

    int left_old = 0;
    int left_new = 0;
    for (int kill_at = 0; kill_at < kills; ++kill_at) {
        SCOPED_TRACE("kill " + std::to_string(kill_at));
        empty_journal(path);
        const std::int32_t next = current + 1;
        tt::write_file(prices, price_file(next));
        // From just after the start to well past the end, half as late
        // again each time, with room for a machine that slows down under
        // other work (the last is 4.3 times the measured whole).
        const auto delay = whole * (0.05 * std::pow(1.5, kill_at));
        const pid_t pid = stress::start_tillstore(path, {"import", "--update", "plu", prices});
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        tt::wait_until_idle(path);

        const Opened opened(path);
        int count = 0;
        const std::set<std::int32_t> found = stored_prices(opened.get(), &count);
        ASSERT_EQ(count, plu_count());
        ASSERT_EQ(found.size(), 1u) << "a half-made change";
        const bool made = *found.begin() == next;
        ASSERT_TRUE(made || *found.begin() == current) << *found.begin();
        long long all = 0;
        EXPECT_EQ(entries_to(opened.get(), next, &all), made ? plu_count() : 0);
        EXPECT_EQ(all, made ? plu_count() : 0) << "an entry without its change";
        ++(made ? left_new : left_old);
        current = made ? next : current;
    }
    EXPECT_TRUE(store::check(Opened(path).get()).empty());
    std::printf("%d kills left the old prices, %d the new ones\n", left_old, left_new);
    EXPECT_GT(left_old, 0);
    EXPECT_GT(left_new, 0);
}

} // namespace
