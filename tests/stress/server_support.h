// What the tests of a store on a server share: a server of a test's own
// (tests/support/pg_server.sh), for the tests that stop it or change its
// settings, removed when the test ends; the test's own SQL; the library's
// calls on a key; steps between a child and the test.
#pragma once

#include "test_support.h"

#include "plu_record.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace stress {

class OwnServer {
public:
    // With max_connections, the server has that many connection slots
    // (else 200).
    explicit OwnServer(const tt::TempDir &dir, bool durable, int max_connections = 0) : state_(dir.file("pg.state"))
    {
        if (max_connections > 0)
            prefix_ = "PG_MAX_CONNECTIONS=" + std::to_string(max_connections) + " ";
        ok_ = script("start", durable ? "durable" : "");
    }
    OwnServer(const OwnServer &) = delete;
    OwnServer &operator=(const OwnServer &) = delete;
    ~OwnServer() { script("remove"); }

    bool ok() const { return ok_; }
    const std::string &state() const { return state_; }
    bool stop(const char *mode) { return script("stop", mode); }
    bool start_again() { return script("start-again"); }

private:
    bool script(const std::string &command, const std::string &argument = "")
    {
        const std::string line = prefix_ + "'" PG_SERVER_SCRIPT "' " + command + " '" + state_ + "' " + argument;
        return std::system(line.c_str()) == 0;
    }

    std::string state_;
    std::string prefix_; // settings for the script
    bool ok_ = false;
};

// Runs each statement on the test's own session; false (with a test
// failure saying why) when one fails.
inline bool run_sql(PGconn *connection, std::initializer_list<const char *> statements)
{
    for (const char *sql : statements) {
        PGresult *result = PQexec(connection, sql);
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQerrorMessage(connection);
            return false;
        }
    }
    return true;
}

// One byte through a pipe, to step a child and the test in turn.
inline void send(int fd, char c)
{
    ASSERT_EQ(write(fd, &c, 1), 1);
}

inline char receive(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

// receive(), giving 0 when nothing comes within `ms` milliseconds.
inline char receive_within(int fd, int ms)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, ms) == 1 ? receive(fd) : 0;
}

inline std::string key_of(int n)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%014d", n);
    return digits;
}

inline Status read_plu(const std::string &key)
{
    RequestBlock block = tt::plu_block();
    tt::Bytes record(plu::record_size, 0);
    const tt::Bytes bytes = tt::key_bytes(key);
    std::copy(bytes.begin(), bytes.end(), record.begin());
    return epluread(&block, record.data());
}

inline Status insert_plu(const std::string &key)
{
    RequestBlock block = tt::plu_block();
    tt::Bytes record = tt::make_plu(key);
    return epluinsert(&block, record.data());
}

} // namespace stress
