// What a server's failures mean for a call: the tables of SQLSTATEs and
// libpq outcomes, a row each, and the SQLSTATEs read from a failed
// connection's message.
#include "postgres/outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using store::postgres::StatementOutcome;

struct StatementCase {
    const char *state;
    StatementOutcome outcome;
};

// A row of the table each, and states it leaves to the operation.
const StatementCase statement_cases[] = {
    {"", StatementOutcome::lost},       // libpq's own: broken, or no answer
    {"08006", StatementOutcome::lost},  // connection_failure
    {"08P01", StatementOutcome::lost},  // protocol_violation
    {"57P01", StatementOutcome::lost},  // admin_shutdown
    {"57P02", StatementOutcome::lost},  // crash_shutdown
    {"57P03", StatementOutcome::lost},  // cannot_connect_now
    {"57014", StatementOutcome::lost},  // query_canceled
    {"55P03", StatementOutcome::busy},  // lock_not_available
    {"40P01", StatementOutcome::busy},  // deadlock_detected
    {"40001", StatementOutcome::busy},  // serialization_failure
    {"53100", StatementOutcome::failing}, // disk_full
    {"25006", StatementOutcome::failing}, // read_only_sql_transaction
    {"23505", StatementOutcome::failing}, // unique_violation
    {"42P01", StatementOutcome::failing}, // undefined_table
};

TEST(StatementOutcome, EachStateOfTheTable)
{
    for (const StatementCase &c : statement_cases)
        EXPECT_EQ(store::postgres::statement_outcome(c.state), c.outcome) << "SQLSTATE '" << c.state << "'";
}

struct ConnectCase {
    std::vector<std::string> states;
    bool may_pass;
};

const ConnectCase connect_cases[] = {
    {{}, true},                 // unreachable, timed out, a standby when read-write is asked for
    {{"53300"}, true},          // too_many_connections: no free slot
    {{"57P03"}, true},          // cannot_connect_now: starting, stopping, in recovery
    {{"57P01"}, true},          // admin_shutdown
    {{"08006"}, true},          // connection_failure
    {{"XX000"}, true},          // an internal error: tried again
    {{"3D000"}, false},         // invalid_catalog_name: the database is missing
    {{"28000"}, false},         // invalid_authorization_specification: refused by pg_hba
    {{"28P01"}, false},         // invalid_password
    {{"42501"}, false},         // insufficient_privilege: no CONNECT
    {{"3D000", "53300"}, true}, // of a host's addresses, one that may pass
};

TEST(ConnectOutcome, EachStateOfTheTable)
{
    for (const ConnectCase &c : connect_cases) {
        std::string named;
        for (const std::string &state : c.states)
            named += state + " ";
        EXPECT_EQ(store::postgres::connect_may_pass(c.states), c.may_pass) << named;
    }
}

struct MessageCase {
    const char *name;
    const char *message; // as libpq gives it with PQERRORS_VERBOSE
    std::vector<std::string> states;
    const char *plain;
};

const MessageCase message_cases[] = {
    {"MissingDatabase",
     "connection to server on socket \"/tmp/s/.s.PGSQL.5432\" failed: FATAL:  3D000: database \"shop\" does not "
     "exist\nLOCATION:  InitPostgres, postinit.c:948\n",
     {"3D000"},
     "connection to server on socket \"/tmp/s/.s.PGSQL.5432\" failed: FATAL:  database \"shop\" does not exist\n"},
    {"TooManyForRoleLocalised",
     "connection to server at \"db1\" (10.0.0.1), port 5432 failed: FATAL:  53300: trop de connexions pour le "
     "rôle « till »\n",
     {"53300"},
     "connection to server at \"db1\" (10.0.0.1), port 5432 failed: FATAL:  trop de connexions pour le rôle "
     "« till »\n"},
    {"StandbyWhenReadWriteAsked",
     "connection to server at \"db1\" (10.0.0.1), port 5432 failed: session is read-only\n",
     {},
     "connection to server at \"db1\" (10.0.0.1), port 5432 failed: session is read-only\n"},
    {"TwoAddresses",
     "connection to server at \"db\" (::1), port 5432 failed: Connection refused\n\tIs the server running on that "
     "host and accepting TCP/IP connections?\nconnection to server at \"db\" (127.0.0.1), port 5432 failed: "
     "FATAL:  57P03: the database system is starting up\n",
     {"57P03"},
     "connection to server at \"db\" (::1), port 5432 failed: Connection refused\n\tIs the server running on that "
     "host and accepting TCP/IP connections?\nconnection to server at \"db\" (127.0.0.1), port 5432 failed: "
     "FATAL:  the database system is starting up\n"},
    {"PathWithColonsAndSpaces", "could not open \"/srv/a:  b: c\": no such file\n", {},
     "could not open \"/srv/a:  b: c\": no such file\n"},
};

class FailedConnectMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FailedConnectMessage, GivesItsStatesAndItsPlainText)
{
    const MessageCase &c = GetParam();
    EXPECT_EQ(store::postgres::states_in(c.message), c.states);
    EXPECT_EQ(store::postgres::plain_message(c.message), c.plain);
}

std::string case_name(const ::testing::TestParamInfo<MessageCase> &param_info)
{
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Connect, FailedConnectMessage, ::testing::ValuesIn(message_cases), case_name);

} // namespace
