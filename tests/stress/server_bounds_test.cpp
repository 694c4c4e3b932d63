// A store on a PostgreSQL server never holds a till past its bounds: a
// lock waited for gives 256 after the 4-second lock timeout, also on a
// new connection and on a session's first write; a server without a free
// slot gives 15 and the till works once one frees; a write whose commit
// waits for a synchronous standby that is not there gives 15 at the call's
// deadline, while reads go on.  Each test runs its own throwaway server.
#include "server_support.h"
#include "stress_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace stress;
using Clock = std::chrono::steady_clock;

// How long a call took, in milliseconds.
template <typename Call>
long long timed_ms(Status *status, Call call)
{
    const auto started = Clock::now();
    *status = call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

struct Pipes {
    int to_child[2];
    int to_test[2];
    Pipes()
    {
        // O_CLOEXEC: a server the test starts must not hold them open.
        EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(to_test, O_CLOEXEC), 0);
    }
    Pipes(const Pipes &) = delete;
    Pipes &operator=(const Pipes &) = delete;
    ~Pipes()
    {
        for (int fd : {to_child[0], to_child[1], to_test[0], to_test[1]})
            ::close(fd);
    }
};

// The test's own session on the store's database.
PGconn *session(const std::string &store)
{
    PGconn *connection = PQconnectdb(store.c_str());
    EXPECT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
    return connection;
}

// Whether a session started now has a setting's new value, within 10 s.
// pg_reload_conf() only signals the server: a session that starts before
// the server has read its files again still has the old value.
bool new_sessions_see(const std::string &store, const char *setting, const std::string &value)
{
    const std::string show = std::string("SHOW ") + setting;
    for (int look = 0; look < 100; ++look) {
        PGconn *connection = session(store);
        PGresult *result = PQexec(connection, show.c_str());
        const bool seen = PQresultStatus(result) == PGRES_TUPLES_OK && PQgetvalue(result, 0, 0) == value;
        PQclear(result);
        PQfinish(connection);
        if (seen)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A store of one PLU in a database on a server of the test's own.
class OwnStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok()) << "the test server did not start";
        store_ = tt::new_database(server_.state());
        tt::create_store(store_, {tt::make_plu(key_of(1))});
    }

    tt::TempDir dir_;
    OwnServer server_{dir_, false};
    std::string store_;
};

class ServerLockTimeout : public OwnStore {};
class ServerFull : public OwnStore {};
class ServerSyncStandby : public OwnStore {};

// A process whose first call meets the store's tables locked waits the
// lock timeout and gets 256, not until the lock is gone; its next call,
// once the lock is gone, works.
TEST_F(ServerLockTimeout, AtAProcesssFirstCallGives256AfterTheLockTimeout)
{
    const std::string &store = store_;
    const tt::TempDir &dir = dir_;
    PGconn *holder = session(store);
    ASSERT_TRUE(run_sql(holder, {"BEGIN", "LOCK TABLE tilllink_store, plu, promotion IN ACCESS EXCLUSIVE MODE"}));
    Pipes pipes;
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        Status status = TL_OK;
        const long long waited = timed_ms(&status, [] { return read_plu(key_of(1)); });
        EXPECT_EQ(status, TL_DRIVER_BUSY);
        EXPECT_GE(waited, 3900);
        EXPECT_LT(waited, 8000);
        send(pipes.to_test[1], 'a');
        ASSERT_EQ(receive(pipes.to_child[0]), 'b'); // the lock is gone
        EXPECT_EQ(read_plu(key_of(1)), TL_OK);
    });
    // Today's lock would hold the child until it ends: it ends after 12 s
    // at the most, so that a child that waits fails rather than hangs.
    EXPECT_EQ(receive_within(pipes.to_test[0], 12000), 'a') << "the first call waited for the lock";
    run_sql(holder, {"ROLLBACK"});
    PQfinish(holder);
    send(pipes.to_child[1], 'b');
    EXPECT_TRUE(tt::child_succeeded(pid));
}

// A connected process (it has read already) whose first write meets the
// PLU table locked gets 256 after the lock timeout, not a write failure,
// and writes once the lock is gone.
TEST_F(ServerLockTimeout, OnASessionsFirstWriteGives256)
{
    const std::string &store = store_;
    const tt::TempDir &dir = dir_;
    PGconn *holder = session(store);
    Pipes pipes;
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        EXPECT_EQ(read_plu(key_of(1)), TL_OK);
        send(pipes.to_test[1], 'a');
        ASSERT_EQ(receive(pipes.to_child[0]), 'b'); // the table is locked
        Status status = TL_OK;
        const long long waited = timed_ms(&status, [] { return insert_plu(key_of(2)); });
        EXPECT_EQ(status, TL_DRIVER_BUSY);
        EXPECT_GE(waited, 3900);
        EXPECT_LT(waited, 8000);
        send(pipes.to_test[1], 'c');
        ASSERT_EQ(receive(pipes.to_child[0]), 'd'); // the lock is gone
        EXPECT_EQ(insert_plu(key_of(2)), TL_OK);
    });
    ASSERT_EQ(receive(pipes.to_test[0]), 'a');
    ASSERT_TRUE(run_sql(holder, {"BEGIN", "LOCK TABLE plu IN ACCESS EXCLUSIVE MODE"}));
    send(pipes.to_child[1], 'b');
    EXPECT_EQ(receive_within(pipes.to_test[0], 12000), 'c') << "the first write waited for the lock";
    run_sql(holder, {"ROLLBACK"});
    PQfinish(holder);
    send(pipes.to_child[1], 'd');
    EXPECT_TRUE(tt::child_succeeded(pid));
    EXPECT_EQ(tt::read_store(store).plus.count(key_of(2)), 1u);
}

// A till that starts while the server has no free connection slot for it gets
// 15, with the reason told once, and works on a later call once a slot
// frees: a full server passes.
TEST_F(ServerFull, ATillWithoutASlotGets15AndWorksOnceOneFrees)
{
    const std::string &admin = store_;
    const tt::TempDir &dir = dir_;
    // A role of one connection: the limit holds for a role that is not a
    // superuser, and the test's own sessions (a superuser's) are not
    // counted against it.
    PGconn *owner = session(admin);
    ASSERT_TRUE(run_sql(owner, {"CREATE ROLE till LOGIN CONNECTION LIMIT 1",
                                "GRANT ALL ON ALL TABLES IN SCHEMA public TO till",
                                "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO till"}));
    PQfinish(owner);
    std::string store = admin;
    store.replace(store.find("user=tilltest"), std::string("user=tilltest").size(), "user=till");
    PGconn *slot = session(store); // the one slot
    const std::string errors = dir.file("stderr");
    Pipes pipes;
    const int pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        ASSERT_NE(std::freopen(errors.c_str(), "w", stderr), nullptr);
        EXPECT_EQ(read_plu(key_of(1)), TL_COMM_ERROR);
        EXPECT_EQ(insert_plu(key_of(2)), TL_COMM_ERROR);
        send(pipes.to_test[1], 'a');
        ASSERT_EQ(receive(pipes.to_child[0]), 'b'); // the slot is free
        EXPECT_EQ(read_plu(key_of(1)), TL_OK);
        EXPECT_EQ(insert_plu(key_of(2)), TL_OK);
    });
    ASSERT_EQ(receive(pipes.to_test[0]), 'a');
    PQfinish(slot);
    tt::wait_until_idle(admin);
    send(pipes.to_child[1], 'b');
    const bool succeeded = tt::child_succeeded(pid);
    const std::string said = tt::read_file(errors);
    EXPECT_TRUE(succeeded) << said;
    EXPECT_NE(said.find("too many connections"), std::string::npos) << said;
    EXPECT_EQ(said.find("tilllink: "), said.rfind("tilllink: ")) << "told more than once: " << said;
    EXPECT_EQ(tt::read_store(admin).plus.count(key_of(2)), 1u);
}

// The server waits for a synchronous standby that is not there before it
// acknowledges a commit.  A write gets 15 at the call's deadline instead of
// waiting for ever, and its statement is cancelled on the server; reads,
// which wait for no standby, answer at once before and after.  A second
// till ends as soon as its write gives up: its cancel still goes out.
TEST_F(ServerSyncStandby, AWriteWaitingForAMissingStandbyGets15AtTheDeadline)
{
    const std::string &store = store_;
    const tt::TempDir &dir = dir_;
    PGconn *admin = session(store);
    ASSERT_TRUE(run_sql(admin, {"ALTER SYSTEM SET synchronous_standby_names = 'missing'", "SELECT pg_reload_conf()"}));
    ASSERT_TRUE(new_sessions_see(store, "synchronous_standby_names", "missing"));
    const int reading_after = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        Status status = TL_OK;
        EXPECT_LT(timed_ms(&status, [] { return read_plu(key_of(1)); }), 2000);
        EXPECT_EQ(status, TL_OK);
        const long long waited = timed_ms(&status, [] { return insert_plu(key_of(2)); });
        EXPECT_EQ(status, TL_COMM_ERROR);
        EXPECT_GE(waited, 14000);
        EXPECT_LT(waited, 20000);
        EXPECT_LT(timed_ms(&status, [] { return read_plu(key_of(1)); }), 2000);
        EXPECT_EQ(status, TL_OK);
    });
    const int ending_at_once = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        EXPECT_EQ(insert_plu(key_of(3)), TL_COMM_ERROR);
    });
    EXPECT_TRUE(tt::child_succeeded(reading_after));
    EXPECT_TRUE(tt::child_succeeded(ending_at_once));
    // The cancelled statements are not left waiting on the server.
    int waiting = -1;
    for (int look = 0; look < 50 && waiting != 0; ++look) {
        PGresult *result = PQexec(admin, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
        waiting = PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(result, 0, 0)) : -1;
        PQclear(result);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(waiting, 0);
    PQfinish(admin);
}

// What lasts stays 8: each call gets it, and the reason is told once.
struct LastingCase {
    const char *name;
    const char *setup;   // SQL run on the store's database first, or null
    const char *replace; // in the store's URI: what,
    const char *with;    // and what by
    const char *says;
};

const LastingCase lasting_cases[] = {
    {"MissingDatabase", nullptr, "///t", "///missing_t", "does not exist"},
    {"UriLibpqCannotRead", nullptr, "?host=", "?no_such_setting=1&host=", "invalid URI query parameter"},
    {"LoginRefused", "CREATE ROLE no_login NOLOGIN", "user=tilltest", "user=no_login", "not permitted to log in"},
    {"NoStoreInTheDatabase", "DROP TABLE tilllink_store", nullptr, nullptr, "holds no till store"},
    {"NewerFormat", "UPDATE tilllink_store SET format = 4", nullptr, nullptr, "newer than this program knows"},
};

TEST(ServerRefusal, WhatLastsGives8OnEveryCallToldOnce)
{
    tt::TempDir dir;
    OwnServer server(dir, false);
    ASSERT_TRUE(server.ok()) << "the test server did not start";
    for (const LastingCase &c : lasting_cases) {
        SCOPED_TRACE(c.name);
        std::string store = tt::new_database(server.state());
        tt::create_store(store, {tt::make_plu(key_of(1))});
        if (c.setup) {
            PGconn *admin = session(store);
            ASSERT_TRUE(run_sql(admin, {c.setup}));
            PQfinish(admin);
        }
        if (c.replace)
            store.replace(store.find(c.replace), std::strlen(c.replace), c.with);
        const std::string errors = dir.file(std::string(c.name) + ".stderr");
        tt::in_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
            EXPECT_EQ(read_plu(key_of(1)), TL_NOT_LOADED);
            EXPECT_EQ(insert_plu(key_of(2)), TL_NOT_LOADED);
            EXPECT_EQ(read_plu(key_of(1)), TL_NOT_LOADED);
        }, errors);
        const std::string said = tt::read_file(errors);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("tilllink: "), said.rfind("tilllink: ")) << "told more than once: " << said;
    }
}

} // namespace
