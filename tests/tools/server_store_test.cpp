// What tillstore does with a store on a PostgreSQL server beyond what
// every store does (store_contents_test.cpp): making one in an existing
// database, copying stores between files and servers, checking, and never
// showing a password.  Run against the test server.
#include "tillstore_run.h"

#include "promo_record.h"
#include "record_raw.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

using tt::Bytes;
using namespace tillstore_run;

const std::string state_file = std::getenv("TILLTEST_PG_STATE") ? std::getenv("TILLTEST_PG_STATE") : "";

// Runs SQL on the database a URI names.
void run_sql(const std::string &uri, const std::string &sql)
{
    PGconn *connection = PQconnectdb(uri.c_str());
    PGresult *result = PQexec(connection, sql.c_str());
    EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
        << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
}

// The one value a query gives, as text.
std::string value_of(const std::string &uri, const char *sql)
{
    PGconn *connection = PQconnectdb(uri.c_str());
    PGresult *result = PQexec(connection, sql);
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "?";
    PQclear(result);
    PQfinish(connection);
    return value;
}

// The names of the database's tables, in order.
std::string tables_of(const std::string &uri)
{
    return value_of(uri, "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = "
                         "'public'");
}

TEST(ServerInit, MakesTheTablesInAnExistingDatabaseOnce)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    const Result made = tillstore(dir, with_store(store, {"init", "--demo"}));
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out, "created demo store " + store + "\n");
    EXPECT_EQ(tables_of(store), "journal,plu,promotion,tilllink_store");
    const std::string before = raw_dump(dir, store);

    const Result again = tillstore(dir, with_store(store, {"init"}));
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already holds a table"), std::string::npos) << again.err;
    EXPECT_EQ(raw_dump(dir, store), before);
}

TEST(ServerInit, RefusesADatabaseHoldingATableOfItsNamesAndChangesNothing)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    run_sql(store, "CREATE TABLE promotion (id integer)");
    const Result made = tillstore(dir, with_store(store, {"init"}));
    EXPECT_EQ(made.code, 1);
    EXPECT_NE(made.err.find("already holds a table promotion"), std::string::npos) << made.err;
    EXPECT_EQ(tables_of(store), "promotion");
}

TEST(ServerInit, AMissingDatabaseIsNamedAndNothingIsMade)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    const std::string absent = "postgresql:///absent_db?host=" + tt::server_socket(state_file) + "&user=tilltest";
    const Result made = tillstore(dir, with_store(absent, {"init"}));
    EXPECT_EQ(made.code, 1);
    EXPECT_NE(made.err.find("database \"absent_db\" does not exist"), std::string::npos) << made.err;
}

// A store holding a marked and an unmarked promotion and PLUs at both ends
// of the key order.
std::string varied_file_store(const tt::TempDir &dir)
{
    const std::string path = dir.file("varied.db");
    Bytes marked = tt::make_promotion("00000000000002", "Marked");
    marked[promo::display_mark] = '1';
    tt::create_store(path, {tt::make_plu("00000000000000"), tt::make_plu("12345678901234"), tt::make_plu("FFFFFFFFFFFFFF")},
                     {tt::make_promotion("00000000000001", "Unmarked"), marked});
    return path;
}

TEST(Copy, FileToServerAndBackKeepsEveryByte)
{
    tt::TempDir dir;
    const std::string file = varied_file_store(dir);
    // A history to carry: a change, and a key deleted and added again.
    ASSERT_EQ(tillstore(dir, with_store(file, {"import", "--update", "plu", "-"}), "plu_number,price\n0,5\n").code, 0);
    ASSERT_EQ(tillstore(dir, with_store(file, {"delete", "plu", "-"}), "12345678901234\n").code, 0);
    ASSERT_EQ(tillstore(dir, with_store(file, {"import", "plu", "-"}), "plu_number,price\n12345678901234,6\n").code, 0);
    const std::string again = "plu_number,price\n12345678901234,7\n";
    ASSERT_EQ(tillstore(dir, with_store(file, {"import", "--update", "plu", "-"}), again).code, 0);
    const std::string server = tt::new_database(state_file);
    const std::string back = dir.file("back.db");
    const Result up = tillstore(dir, with_store(file, {"copy", server}));
    ASSERT_EQ(up.code, 0) << up.err;
    const Result down = tillstore(dir, with_store(server, {"copy", back}));
    ASSERT_EQ(down.code, 0) << down.err;
    const std::string original = raw_dump(dir, file);
    EXPECT_EQ(raw_dump(dir, server), original);
    EXPECT_EQ(raw_dump(dir, back), original);
    EXPECT_EQ(tillstore(dir, with_store(server, {"check"})).code, 0);
    // Every record after is found again, none kept.
    EXPECT_EQ(value_of(server, "SELECT count(*) FROM journal WHERE length(after) > 0"), "0");
}

TEST(Copy, ToAStoreThatExistsIsRefusedAndChangesNeither)
{
    tt::TempDir dir;
    const std::string file = varied_file_store(dir);
    const std::string server = tt::new_database(state_file);
    ASSERT_EQ(tillstore(dir, with_store(server, {"init", "--demo"})).code, 0);
    const std::string before = raw_dump(dir, server);
    const Result copied = tillstore(dir, with_store(file, {"copy", server}));
    EXPECT_EQ(copied.code, 1);
    EXPECT_EQ(raw_dump(dir, server), before);
    const Result back = tillstore(dir, with_store(server, {"copy", file}));
    EXPECT_EQ(back.code, 1);
    EXPECT_NE(back.err.find("already exists"), std::string::npos) << back.err;
}

TEST(ServerCheck, FindsAKeyThatDiffersFromItsRecord)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    ASSERT_EQ(tillstore(dir, with_store(store, {"init", "--demo"})).code, 0);
    // Damage that the table's own checks would refuse: made with them off.
    run_sql(store, "ALTER TABLE plu DROP CONSTRAINT plu_check; UPDATE plu SET key = 16402 WHERE key = 16401");
    const Result checked = tillstore(dir, with_store(store, {"check"}));
    EXPECT_EQ(checked.code, 1);
    EXPECT_NE(checked.out.find("PLU 00000000004012: key differs from the record's first 7 bytes"), std::string::npos)
        << checked.out;
}

// ---- upgrade ---------------------------------------------------------------

// The records and the history they had, byte for byte; the journal kept
// compact, with the one record after that nothing else gives.
TEST(ServerUpgrade, TurnsFormat1IntoTheNewestKeepingEveryByteAndTheHistory)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    make_format1_store(store);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), "plu_number,price\n4011,7\n").code,
              0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"delete", "plu", "-"}), "1\n").code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number,price\n1,9\n").code, 0);
    // A change the journal never saw.
    run_sql(store, "UPDATE plu SET record = overlay(record PLACING '\\x77' FROM 101 FOR 1) "
                   "WHERE key = '\\x00000000004011'");
    const std::string before = raw_dump(dir, store);
    EXPECT_EQ(tillstore(dir, with_store(store, {"check"})).out,
              store + ": sound, format 1, 6 PLU records, 3 promotions\n");

    const Result upgraded = tillstore(dir, with_store(store, {"upgrade"}));
    EXPECT_EQ(upgraded.code, 0) << upgraded.err;
    EXPECT_EQ(upgraded.out, store + ": upgraded to format 3\n");
    EXPECT_EQ(tillstore(dir, with_store(store, {"check"})).out,
              store + ": sound, format 3, 6 PLU records, 3 promotions\n");
    EXPECT_EQ(raw_dump(dir, store), before);
    EXPECT_EQ(tables_of(store), "journal,plu,promotion,tilllink_store");
    EXPECT_EQ(value_of(store, "SELECT count(*) FROM journal WHERE length(after) > 0"), "1");
    EXPECT_EQ(tillstore(dir, with_store(store, {"upgrade"})).out, store + ": format 3 already, nothing to do\n");
}

TEST(ServerUpgrade, IsRefusedWhileAnotherSessionIsConnected)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    make_format1_store(store);
    const std::string before = raw_dump(dir, store);
    PGconn *session = PQconnectdb(store.c_str());
    ASSERT_EQ(PQstatus(session), CONNECTION_OK) << PQerrorMessage(session);
    const Result refused = tillstore(dir, with_store(store, {"upgrade"}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "tillstore: store " + store + " is open in another process; close it there and upgrade "
                                                         "again\n");
    PQfinish(session);
    tt::wait_until_idle(store);
    EXPECT_NE(tillstore(dir, with_store(store, {"check"})).out.find("format 1"), std::string::npos);
    EXPECT_EQ(raw_dump(dir, store), before);
    EXPECT_EQ(tillstore(dir, with_store(store, {"upgrade"})).code, 0);
}

// A client whose connection was lost while the store was upgraded reads
// the new format when it connects again, and goes on working.
TEST(ServerUpgrade, AClientThatReconnectsAfterAnUpgradeUsesTheNewFormat)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    make_format1_store(store);
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const int child = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", store}}, [&] {
        close(ready[0]);
        close(go[1]);
        RequestBlock block = tt::plu_block();
        Bytes buffer = tt::make_plu("00000000004011");
        ASSERT_EQ(epluread(&block, buffer.data()), TL_OK);
        ASSERT_EQ(write(ready[1], "r", 1), 1);
        char byte = 0;
        ASSERT_EQ(read(go[0], &byte, 1), 0);
        EXPECT_EQ(epluread(&block, buffer.data()), TL_COMM_ERROR); // its session was ended
        EXPECT_EQ(epluread(&block, buffer.data()), TL_OK);
        EXPECT_EQ(buffer, tt::make_plu("00000000004011"));
        Bytes added = tt::make_plu("00000000000777");
        EXPECT_EQ(epluinsert(&block, added.data()), TL_OK);
    });
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    run_sql(store, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND application_name = 'tilllink'");
    tt::wait_until_idle(store);
    EXPECT_EQ(tillstore(dir, with_store(store, {"upgrade"})).out, store + ": upgraded to format 3\n");
    close(go[1]);
    EXPECT_TRUE(tt::child_succeeded(child));
    close(ready[0]);
    EXPECT_EQ(tillstore(dir, with_store(store, {"check"})).out,
              store + ": sound, format 3, 7 PLU records, 3 promotions\n");
}

// ---- bulk writes beside other sessions ------------------------------------------------

// A PLU another session adds while an update that adds the same key is
// under way fails the update as a key stored already, at its line; nothing
// of the update is stored.
TEST(ServerUpdate, ANewKeyAnotherSessionAddsMeanwhileFailsTheUpdateAtItsLine)
{
    tt::TempDir dir;
    const std::string store = tt::new_database(state_file);
    tt::create_store(store, {});
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number,price\n4011,129\n").code, 0);

    PGconn *other = PQconnectdb(store.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    const Bytes added = tt::make_plu("00000000000099");
    const std::string hex = records::raw_line(store::Kind::plu, added.data());
    PQclear(PQexec(other, "BEGIN"));
    // The key number is the key's bytes read as one number: 0x99.
    PGresult *inserted = PQexec(other, ("INSERT INTO plu (key, record) VALUES (153, decode('" +
                                        hex.substr(0, hex.find('\n')) + "', 'hex'))").c_str());
    ASSERT_EQ(PQresultStatus(inserted), PGRES_COMMAND_OK) << PQerrorMessage(other);
    PQclear(inserted);

    Result updated;
    std::thread update([&] {
        updated = tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}),
                            "plu_number,price\n4011,139\n99,5\n");
    });
    // The update's addition waits for the other session's row; then that
    // session commits.
    PGconn *watch = PQconnectdb(store.c_str()); // a transaction sees the activity as it first looked
    bool waiting = false;
    for (int tries = 0; tries < 1000 && !waiting; ++tries) {
        PGresult *seen = PQexec(watch, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                       "AND wait_event_type = 'Lock'");
        waiting = PQresultStatus(seen) == PGRES_TUPLES_OK && std::string(PQgetvalue(seen, 0, 0)) != "0";
        PQclear(seen);
        if (!waiting)
            usleep(10000);
    }
    PQfinish(watch);
    EXPECT_TRUE(waiting);
    PQclear(PQexec(other, "COMMIT"));
    update.join();
    PQfinish(other);

    EXPECT_EQ(updated.code, 1);
    EXPECT_EQ(updated.err, "<stdin>:3: plu_number 00000000000099 is already in the store\n");
    const tt::Contents contents = tt::read_store(store);
    EXPECT_EQ(contents.plus.at("00000000000099"), added);
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", "plu"})).out.find(",139,"), std::string::npos);
}

// A password in a store's URI is never shown: not by tillstore, not by the
// library.
TEST(Password, IsNeverShown)
{
    tt::TempDir dir;
    const std::string socket = tt::server_socket(state_file);
    const std::string secret = "s3cret-pass";
    const std::string in_authority = "postgresql://tilltest:" + secret + "@/absent_db?host=" + socket;
    const std::string in_query = "postgresql:///absent_db?host=/no/such/socket&user=tilltest&password=" + secret;
    // A database that is not there is not loaded (8); a server that cannot
    // be reached is a communication error (15).
    for (const auto &[uri, status] : {std::pair{in_authority, TL_NOT_LOADED}, std::pair{in_query, TL_COMM_ERROR}}) {
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"init"}, {"check"}, {"export", "plu"}, {"copy", dir.file("x.db")}}) {
            const Result result = tillstore(dir, with_store(uri, command));
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << result.out << result.err;
            EXPECT_NE(result.err.find("***"), std::string::npos) << result.err;
        }
        const std::string errors = dir.file("library.err");
        tt::in_child(dir.path(), {{"TILLLINK_STORE", uri}}, [&, status = status] {
            RequestBlock block = tt::plu_block();
            Bytes record = tt::make_plu("00000000000001");
            const Bytes sent = record;
            EXPECT_EQ(epluread(&block, record.data()), status);
            EXPECT_EQ(epluread(&block, record.data()), status);
            EXPECT_EQ(record, sent);
        }, errors);
        const std::string said = tt::read_file(errors);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said; // told once
        EXPECT_EQ(said.find(secret), std::string::npos) << said;
    }
}

} // namespace
