/*
 * Turns a server's failure, given as SQLSTATE codes, into what a call does next, using two tables:
 * statement_rows sorts a failed statement into lost, busy or failing, and lasting_connect_rows
 * lists the connection failures that will not pass later. states_in takes the codes out of a
 * verbose libpq connection message, and plain_message removes them and the LOCATION lines so the
 * message can be shown. A statement's state matches a row by prefix, so a class row such as "08"
 * covers every state in that class.
 */
#include "outcomes.h"

namespace store::postgres {

namespace {

// `what` only notes the meaning of a row; nothing here reads it.
struct StateRow {
    std::string_view state; // a SQLSTATE, or a class of them ("08")
    StatementOutcome outcome;
    const char *what;
};

// Failed statements.  A state not listed fails as the operation does.
constexpr StateRow statement_rows[] = {
    {"", StatementOutcome::lost, "libpq's own: the connection broke or no answer came"},
    {"08", StatementOutcome::lost, "connection exception"},
    {"57P01", StatementOutcome::lost, "admin_shutdown"},
    {"57P02", StatementOutcome::lost, "crash_shutdown"},
    {"57P03", StatementOutcome::lost, "cannot_connect_now: the server is starting or in recovery"},
    {"57014", StatementOutcome::lost, "query_canceled: may or may not have been made"},
    {"55P03", StatementOutcome::busy, "lock_not_available: lock_timeout passed"},
    {"40P01", StatementOutcome::busy, "deadlock_detected"},
    {"40001", StatementOutcome::busy, "serialization_failure"},
};

// Failed connections that last.  Any other state, or none, may pass.
constexpr StateRow lasting_connect_rows[] = {
    {"3D000", StatementOutcome::failing, "invalid_catalog_name: the database is missing"},
    {"28000", StatementOutcome::failing, "invalid_authorization_specification: the login is refused"},
    {"28P01", StatementOutcome::failing, "invalid_password"},
    {"42501", StatementOutcome::failing, "insufficient_privilege: no CONNECT on the database"},
};

bool matches(const StateRow &row, std::string_view state)
{
    // The empty row is for libpq's own failures alone, not every class.
    return row.state.empty() ? state.empty() : state.starts_with(row.state);
}

bool is_state_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// The SQLSTATE at `at` in "SEVERITY:  XXXXX: ": at points past the two
// spaces.
bool state_at(std::string_view message, std::size_t at)
{
    // Needs five code characters and then a colon: in "FATAL:  53300: x", with `at` on the '5', at
    // + 5 is the colon.
    if (at + 6 > message.size() || message[at + 5] != ':')
        return false;
    for (std::size_t i = at; i < at + 5; ++i) {
        if (!is_state_char(message[i]))
            return false;
    }
    return true;
}

} // namespace

StatementOutcome statement_outcome(std::string_view state)
{
    // The first row that matches wins, so an empty state (libpq's own failure) matches only the
    // empty row and counts as lost.
    for (const StateRow &row : statement_rows) {
        if (matches(row, state))
            return row.outcome;
    }
    return StatementOutcome::failing;
}

bool connect_may_pass(const std::vector<std::string> &states)
{
    if (states.empty())
        return true;
    // A single state missing from the lasting table, such as 53300, is enough for true. States
    // here match exactly, not by class prefix.
    for (const std::string &state : states) {
        bool lasting = false;
        for (const StateRow &row : lasting_connect_rows)
            lasting = lasting || state == row.state;
        if (!lasting)
            return true;
    }
    return false;
}

std::vector<std::string> states_in(std::string_view message)
{
    std::vector<std::string> states;
    // Searching again from at + 1 tests each ":  " once.
    for (std::size_t at = message.find(":  "); at != std::string_view::npos; at = message.find(":  ", at + 1)) {
        if (state_at(message, at + 3))
            states.emplace_back(message.substr(at + 3, 5));
    }
    return states;
}

std::string plain_message(std::string_view message)
{
    std::string plain;
    std::size_t line_start = 0;
    while (line_start < message.size()) {
        std::size_t line_end = message.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = message.size();
        std::string_view line = message.substr(line_start, line_end - line_start);
        if (!line.starts_with("LOCATION:")) {
            std::string kept(line);
            const std::size_t at = kept.find(":  ");
            // Only the first code on a line is removed, and the line is kept.
            if (at != std::string::npos && state_at(kept, at + 3))
                kept.erase(at + 3, 7); // "XXXXX: "
            plain += kept;
            plain += '\n';
        }
        // Each kept line ends with '\n', even when the message itself has no trailing newline.
        line_start = line_end + 1;
    }
    return plain;
}

} // namespace store::postgres
