// A store on a primary server with a synchronous standby (streaming
// replication), reached through a two-host URI that asks for the
// read-write one, while the primary is killed and the standby promoted:
// ten times under a writer, with the old primary started again as a
// primary, and under a tillstore import.
#include "server_support.h"
#include "stress_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace stress;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Two servers of the test's own: a primary and its synchronous standby,
// which change places at each failover.
class ServerPair {
public:
    explicit ServerPair(const tt::TempDir &dir) : states_{dir.file("a.state"), dir.file("b.state")}
    {
        ok_ = script("start", states_[0], "durable") && script("standby", states_[1], states_[0]) && make_synchronous();
    }
    ServerPair(const ServerPair &) = delete;
    ServerPair &operator=(const ServerPair &) = delete;
    ~ServerPair()
    {
        for (const std::string &state : states_)
            script("remove", state);
    }

    bool ok() const { return ok_; }
    const std::string &primary_state() const { return states_[primary_]; }
    const std::string &standby_state() const { return states_[1 - primary_]; }

    // The store's URI: both hosts, the read-write one wanted.
    std::string uri(const std::string &single) const
    {
        const std::string database = single.substr(0, single.find('?'));
        return database + "?host=" + tt::server_socket(states_[0]) + "," + tt::server_socket(states_[1]) +
               "&user=tilltest&target_session_attrs=read-write";
    }

    // The primary dies at once (no shutdown, as a power cut), the standby
    // is promoted, and the old primary is made the new one's standby.
    bool fail_over()
    {
        if (!script("stop", primary_state(), "immediate") || !script("promote", standby_state()))
            return false;
        primary_ = 1 - primary_;
        // No standby yet: until there is one, commits do not wait for it.
        return admin({"ALTER SYSTEM RESET synchronous_standby_names", "SELECT pg_reload_conf()"}) &&
               script("standby", standby_state(), primary_state()) && make_synchronous();
    }

    // The old primary starts again as a primary, not demoted: it waits for
    // a synchronous standby that is not there.  The standby is promoted.
    bool split()
    {
        if (!script("stop", primary_state(), "immediate") || !script("promote", standby_state()))
            return false;
        const std::string old_primary = primary_state();
        primary_ = 1 - primary_;
        return admin({"ALTER SYSTEM RESET synchronous_standby_names", "SELECT pg_reload_conf()"}) &&
               script("start-again", old_primary);
    }

    // Runs statements as a superuser on the primary's postgres database.
    bool admin(std::initializer_list<const char *> statements) const
    {
        PGconn *connection =
            PQconnectdb(("postgresql:///postgres?host=" + tt::server_socket(primary_state()) + "&user=tilltest").c_str());
        const bool ran = PQstatus(connection) == CONNECTION_OK && run_sql(connection, statements);
        PQfinish(connection);
        return ran;
    }

private:
    static bool script(const std::string &command, const std::string &state, const std::string &argument = "")
    {
        const std::string line = "'" PG_SERVER_SCRIPT "' " + command + " '" + state + "' '" + argument + "'";
        return std::system(line.c_str()) == 0;
    }

    // Commits wait for the standby once it streams, and everything the
    // primary committed before is on the standby.
    bool make_synchronous() const
    {
        if (!admin({"ALTER SYSTEM SET synchronous_standby_names = '*'", "SELECT pg_reload_conf()"}))
            return false;
        PGconn *connection =
            PQconnectdb(("postgresql:///postgres?host=" + tt::server_socket(primary_state()) + "&user=tilltest").c_str());
        bool caught_up = false;
        for (int look = 0; look < 200 && !caught_up; ++look) {
            PGresult *result = PQexec(connection, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync' "
                                                  "AND flush_lsn >= pg_current_wal_flush_lsn()");
            caught_up = PQresultStatus(result) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(result, 0, 0)) > 0;
            PQclear(result);
            if (!caught_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        PQfinish(connection);
        return caught_up;
    }

    std::string states_[2];
    int primary_ = 0;
    bool ok_ = false;
};

// A writer inserts records while the primary is killed and its standby
// promoted, ten times.  Every insert that returned 0 is on the last
// primary, whole; calls fail only with 15, and only around a switch; the
// store checks sound.
TEST(Failover, EveryAcknowledgedInsertSurvivesTenPromotions)
{
    const unsigned seed = stress::test_seed();
    SCOPED_TRACE("STRESS_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    tt::TempDir dir;
    ServerPair pair(dir);
    ASSERT_TRUE(pair.ok()) << "the servers did not start";
    const std::string store = pair.uri(tt::new_database(pair.primary_state()));
    tt::create_store(store, {});
    const std::string confirmed_file = dir.file("confirmed");
    const std::string failed_file = dir.file("failed");
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        ::close(stop[1]);
        std::FILE *confirmed = std::fopen(confirmed_file.c_str(), "w");
        std::FILE *failed = std::fopen(failed_file.c_str(), "w");
        ASSERT_TRUE(confirmed && failed);
        pollfd told{stop[0], POLLIN, 0};
        for (int n = 1; poll(&told, 1, 0) == 0; ++n) {
            const Status status = insert_plu(key_of(n));
            ASSERT_TRUE(status == TL_OK || status == TL_COMM_ERROR) << "insert " << n << ": " << status;
            if (status == TL_OK) {
                std::fprintf(confirmed, "%s\n", key_of(n).c_str());
            } else {
                std::fprintf(failed, "%lld\n", monotonic_ms());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::fflush(confirmed);
            std::fflush(failed);
        }
    });
    ::close(stop[0]);
    std::vector<std::pair<long long, long long>> switches;
    for (int round = 0; round < 10; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 900)(random)));
        const long long started = monotonic_ms();
        ASSERT_TRUE(pair.fail_over()) << "failover " << round + 1;
        switches.emplace_back(started, monotonic_ms());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(stop[1]);
    ASSERT_TRUE(tt::child_succeeded(pid));

    const tt::Contents contents = tt::read_store(store);
    std::size_t confirmed = 0;
    for (const std::string &key : lines_of(tt::read_file(confirmed_file))) {
        ++confirmed;
        const auto found = contents.plus.find(key);
        ASSERT_NE(found, contents.plus.end()) << "acknowledged insert of " << key << " is lost";
        EXPECT_EQ(found->second, tt::make_plu(key)) << key;
    }
    for (const auto &[key, record] : contents.plus)
        EXPECT_EQ(record, tt::make_plu(key)) << key;
    // A failure comes between a switch's start and a moment after its end.
    std::size_t failures = 0;
    for (const std::string &at : lines_of(tt::read_file(failed_file))) {
        ++failures;
        const long long when = std::atoll(at.c_str());
        bool in_a_switch = false;
        for (const auto &[from, to] : switches)
            in_a_switch = in_a_switch || (when >= from && when <= to + 2000);
        EXPECT_TRUE(in_a_switch) << "a call failed at " << when << " ms, away from every switch";
    }
    const ProgramResult check = run_tillstore(store, {"check"});
    EXPECT_EQ(check.code, 0) << check.output;
    std::printf("10 promotions: %zu acknowledged inserts, none lost; %zu calls got 15\n", confirmed, failures);
    EXPECT_GT(confirmed, 10u);
}

// The old primary is started again as a primary, not demoted, and is
// first in the host list: a till that reconnects reaches it, and its
// commits wait for a standby that is not there.  Every call still returns
// within the deadline, a write with 15.
TEST(Failover, AnOldPrimaryStartedAgainHoldsNoCallPastTheDeadline)
{
    tt::TempDir dir;
    ServerPair pair(dir);
    ASSERT_TRUE(pair.ok()) << "the servers did not start";
    const std::string store = pair.uri(tt::new_database(pair.primary_state()));
    tt::create_store(store, {tt::make_plu(key_of(1))});
    ASSERT_TRUE(pair.split());
    tt::in_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        for (int n = 2; n <= 3; ++n) {
            const long long started = monotonic_ms();
            const Status read = read_plu(key_of(1));
            EXPECT_TRUE(read == TL_OK || read == TL_COMM_ERROR) << read;
            const Status written = insert_plu(key_of(n));
            EXPECT_TRUE(written == TL_OK || written == TL_COMM_ERROR) << written;
            EXPECT_LT(monotonic_ms() - started, 2 * 20000) << "call " << n;
        }
    });
}

// With target_session_attrs=prefer-standby the till reads from the
// standby, the second host, though the primary comes first: its writes
// are refused there (7), as the standby takes none.
TEST(Failover, PreferStandbyTakesTheStandbyOverAFirstHostThatIsPrimary)
{
    tt::TempDir dir;
    ServerPair pair(dir);
    ASSERT_TRUE(pair.ok()) << "the servers did not start";
    std::string store = pair.uri(tt::new_database(pair.primary_state()));
    tt::create_store(store, {tt::make_plu(key_of(1))});
    store.replace(store.find("read-write"), std::string("read-write").size(), "prefer-standby");
    tt::in_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        Status read = TL_NOT_FOUND;
        for (int look = 0; look < 100 && read == TL_NOT_FOUND; ++look) { // until the standby has replayed it
            read = read_plu(key_of(1));
            if (read == TL_NOT_FOUND)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(read, TL_OK);
        EXPECT_EQ(insert_plu(key_of(2)), TL_DISK_WRITE_ERROR);
    });
}

// A bulk write of tillstore's cut by a failover while its records go to the
// server stores none of them, and fails: an import (one COPY), an update
// and a deletion (a batch at a time).
struct BulkCut {
    const char *name;
    std::vector<std::string> command; // the file follows
    bool stored_first;                // the store holds the file's PLUs before
    const char *underway;             // the write's statement, as pg_stat_activity shows it
};

class CutByAPromotion : public ::testing::TestWithParam<BulkCut> {};

TEST_P(CutByAPromotion, StoresNothingAndFails)
{
    const BulkCut &cut = GetParam();
    tt::TempDir dir;
    ServerPair pair(dir);
    ASSERT_TRUE(pair.ok()) << "the servers did not start";
    const std::string store = pair.uri(tt::new_database(pair.primary_state()));
    tt::create_store(store, {});
    constexpr int count = 400000;
    std::string csv = "plu_number,price\n";
    std::string changed = csv;
    for (int n = 1; n <= count; ++n) {
        csv += key_of(n) + "," + std::to_string(n % 1000) + "\n";
        changed += key_of(n) + "," + std::to_string(n % 1000 + 1) + "\n";
    }
    const std::string file = dir.file("prices.csv");
    tt::write_file(file, csv);
    if (cut.stored_first) {
        const ProgramResult imported = run_tillstore(store, {"import", "plu", file});
        ASSERT_EQ(imported.code, 0) << imported.output;
        tt::write_file(file, changed);
    }
    const tt::Contents before = tt::read_store(store);
    std::vector<std::string> command = cut.command;
    command.push_back(file);
    const int pid = start_tillstore(store, command);
    // Cut while the records go.
    bool underway = false;
    PGconn *watch = PQconnectdb(
        ("postgresql:///postgres?host=" + tt::server_socket(pair.primary_state()) + "&user=tilltest").c_str());
    const std::string seen = std::string("SELECT count(*) FROM pg_stat_activity WHERE state IN ('active', "
                                         "'idle in transaction') AND query LIKE '") + cut.underway + "%'";
    for (int look = 0; look < 2000 && !underway; ++look) {
        PGresult *result = PQexec(watch, seen.c_str());
        underway = PQresultStatus(result) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(result, 0, 0)) > 0;
        PQclear(result);
        if (!underway)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PQfinish(watch);
    ASSERT_TRUE(underway) << "the write was never seen under way";
    ASSERT_TRUE(pair.fail_over());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(tt::read_store(store).plus == before.plus);
}

const BulkCut bulk_cuts[] = {
    {"Import", {"import", "plu"}, false, "COPY journal"},
    {"Update", {"import", "--update", "plu"}, true, "WITH b AS"},
    {"Delete", {"delete", "plu"}, true, "WITH gone AS"},
};

INSTANTIATE_TEST_SUITE_P(Failover, CutByAPromotion, ::testing::ValuesIn(bulk_cuts), tt::ByName());

} // namespace
