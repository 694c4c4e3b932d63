// A store on a PostgreSQL server when the server goes away: restarted
// while a program is mid-session, killed over and over under a writer, and
// a lock held by another session past the library's wait.  Each test runs
// its own throwaway server (tests/support/pg_server.sh), since it stops it.
#include "server_support.h"
#include "stress_support.h"
#include "test_support.h"

#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace stress;
using tt::Bytes;

// The server stops while a program is between calls and starts again: the
// calls made while it is down get 15, with the reason told once, and the
// first call after it is back succeeds, in the same process.
TEST(ServerRestart, CallsDuringTheOutageGet15AndTheFirstAfterItSucceeds)
{
    tt::TempDir dir;
    OwnServer server(dir, false);
    ASSERT_TRUE(server.ok()) << "the test server did not start";
    const std::string store = tt::new_database(server.state());
    tt::create_store(store, {tt::make_plu(key_of(1))});
    const std::string errors = dir.file("stderr");
    int to_child[2];
    int to_test[2];
    // O_CLOEXEC: the server the test starts again must not hold them open.
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(to_test, O_CLOEXEC), 0);
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        ASSERT_NE(std::freopen(errors.c_str(), "w", stderr), nullptr);
        EXPECT_EQ(read_plu(key_of(1)), TL_OK);
        send(to_test[1], 'a');
        ASSERT_EQ(receive(to_child[0]), 'b'); // the server is down
        EXPECT_EQ(read_plu(key_of(1)), TL_COMM_ERROR);
        EXPECT_EQ(insert_plu(key_of(2)), TL_COMM_ERROR);
        EXPECT_EQ(read_plu(key_of(1)), TL_COMM_ERROR);
        send(to_test[1], 'c');
        ASSERT_EQ(receive(to_child[0]), 'd'); // the server is back
        EXPECT_EQ(read_plu(key_of(1)), TL_OK);
        EXPECT_EQ(insert_plu(key_of(2)), TL_OK);
        EXPECT_EQ(read_plu(key_of(2)), TL_OK);
    });
    ASSERT_EQ(receive(to_test[0]), 'a');
    ASSERT_TRUE(server.stop("fast"));
    send(to_child[1], 'b');
    ASSERT_EQ(receive(to_test[0]), 'c');
    ASSERT_TRUE(server.start_again());
    send(to_child[1], 'd');
    EXPECT_TRUE(tt::child_succeeded(pid));

    const std::string said = tt::read_file(errors);
    std::size_t lines = 0;
    for (std::size_t at = said.find("tilllink: "); at != std::string::npos; at = said.find("tilllink: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << said;
    EXPECT_EQ(tt::read_store(store).plus.count(key_of(2)), 1u);
}

// A writer inserts records while the server is killed (no shutdown: as a
// power cut) and started again, 20 times.  Every insert that returned 0 is
// in the store afterwards, whole, and the store checks sound.
TEST(ServerKilled, EveryConfirmedWriteSurvivesTwentyKills)
{
    const unsigned seed = stress::test_seed();
    SCOPED_TRACE("STRESS_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    tt::TempDir dir;
    OwnServer server(dir, true);
    ASSERT_TRUE(server.ok()) << "the test server did not start";
    const std::string store = tt::new_database(server.state());
    tt::create_store(store, {});
    const std::string confirmed_file = dir.file("confirmed");
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0); // not held open by the server it starts
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        ::close(stop[1]);
        const int confirmed = open(confirmed_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(confirmed, 0);
        const std::set<Status> expected = {TL_OK, TL_COMM_ERROR};
        pollfd told{stop[0], POLLIN, 0};
        for (int n = 1; poll(&told, 1, 0) == 0; ++n) {
            const std::string key = key_of(n);
            const Status status = insert_plu(key);
            ASSERT_TRUE(expected.count(status)) << "insert " << n << ": " << status;
            if (status == TL_OK)
                ASSERT_EQ(write(confirmed, (key + "\n").data(), key.size() + 1), static_cast<ssize_t>(key.size() + 1));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ::close(stop[0]);
    for (int kill = 0; kill < 20; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 300)(random)));
        ASSERT_TRUE(server.stop("immediate")) << "kill " << kill + 1;
        ASSERT_TRUE(server.start_again()) << "start after kill " << kill + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(stop[1]);
    ASSERT_TRUE(tt::child_succeeded(pid));

    const tt::Contents contents = tt::read_store(store);
    std::size_t confirmed = 0;
    const std::string log = tt::read_file(confirmed_file);
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        const std::string key = log.substr(at, log.find('\n', at) - at);
        ++confirmed;
        const auto found = contents.plus.find(key);
        ASSERT_NE(found, contents.plus.end()) << "confirmed insert of " << key << " is lost";
        EXPECT_EQ(found->second, tt::make_plu(key)) << key;
    }
    // Every record is one a writer sent: whole, never half.
    for (const auto &[key, record] : contents.plus)
        EXPECT_EQ(record, tt::make_plu(key)) << key;
    const stress::ProgramResult check = stress::run_tillstore(store, {"check"});
    EXPECT_EQ(check.code, 0) << check.output;
    std::printf("20 kills survived, %zu confirmed inserts, %zu records at the end\n", confirmed,
                contents.plus.size());
    EXPECT_GT(confirmed, 20u);
}

// Another session holds a record's lock: writes to that record wait 4
// seconds and give 256, changing nothing; reads and other records go on.
TEST(ServerLock, HeldPastFourSecondsGivesDriverBusy)
{
    tt::TempDir dir;
    OwnServer server(dir, false);
    ASSERT_TRUE(server.ok()) << "the test server did not start";
    const std::string store = tt::new_database(server.state());
    tt::create_store(store, {tt::make_plu(key_of(7))}, {tt::make_promotion(key_of(1), "Locked")});
    PGconn *holder = PQconnectdb(store.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    for (const char *sql : {"BEGIN", "SELECT 1 FROM plu FOR UPDATE", "SELECT 1 FROM promotion FOR UPDATE"}) {
        PGresult *result = PQexec(holder, sql);
        ASSERT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << PQerrorMessage(holder);
        PQclear(result);
    }
    tt::in_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        const auto started = std::chrono::steady_clock::now();
        RequestBlock block = tt::plu_block();
        request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
        request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
        Bytes record = tt::make_plu(key_of(7));
        std::fill(record.begin() + plu::name_in_pos, record.begin() + plu::name_in_pos + plu::name_in_pos_size, 'W');
        const Bytes sent = record;
        EXPECT_EQ(epluwritepart(&block, record.data()), TL_DRIVER_BUSY);
        EXPECT_EQ(record, sent);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(3900));
        EXPECT_LT(waited, std::chrono::seconds(10));
        EXPECT_EQ(epludelete(&block, record.data()), TL_DRIVER_BUSY);

        EXPECT_EQ(read_plu(key_of(7)), TL_OK);
        EXPECT_EQ(insert_plu(key_of(8)), TL_OK);

        RequestBlock walk{};
        Bytes promotion(promo::record_size, 0);
        ASSERT_EQ(promstart(&walk, promotion.data()), TL_OK);
        promotion[promo::display_mark] = '1';
        EXPECT_EQ(promreadnext(&walk, promotion.data()), TL_DRIVER_BUSY);
    });
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    const tt::Contents contents = tt::read_store(store);
    EXPECT_EQ(contents.plus.at(key_of(7)), tt::make_plu(key_of(7)));
    EXPECT_EQ(contents.promotions.at(0)[promo::display_mark], 0);
}

} // namespace
