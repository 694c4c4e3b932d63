// What a server's answer means for a call: which failures pass (the next
// call tries again) and which last.  Written once, as tables, for failed
// statements and for failed connections.
#pragma once

#include "tilllink.h"

#include <string>
#include <string_view>
#include <vector>

namespace store::postgres {

// What a failed statement gives the caller.
enum class StatementOutcome {
    lost,    // 15: the connection is dropped and the next call connects again
    busy,    // 256: a lock waited for past lock_timeout, or a conflict
    failing  // the read or write failure the operation stands for (6 or 7)
};

// The outcome of a failed statement's SQLSTATE; an empty state is libpq's
// own failure (the connection broke, or no answer came).
StatementOutcome statement_outcome(std::string_view state);

// Whether a connection to one host that failed with these SQLSTATEs may
// succeed later (a full server, one starting or stopping; none at all: the
// host could not be reached or is not what the URI asks for, such as a
// standby when it asks for read-write); false when a state says it will
// not (the database is missing, the login is refused).
bool connect_may_pass(const std::vector<std::string> &states);

// The SQLSTATEs in a failed connection's message, as libpq writes it with
// PQERRORS_VERBOSE ("...failed: FATAL:  53300: sorry, too many clients"),
// one a host tried; none for a host that gave no server error.
std::vector<std::string> states_in(std::string_view message);

// The message without what PQERRORS_VERBOSE adds (the SQLSTATE after the
// severity, the LOCATION lines), as it is shown to people.
std::string plain_message(std::string_view message);

} // namespace store::postgres
