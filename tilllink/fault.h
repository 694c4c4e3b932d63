// Fault injection for testing callers of the library.
//
// TILLLINK_FAULT holds a comma-separated list of rules:
//   OP=STATUS     every call of OP returns STATUS
//   OP#N=STATUS   only the Nth call of OP (counting from 1) returns STATUS
// OP is an operation name; STATUS a decimal that fits in 16 signed bits.
// A faulted call returns at once and touches neither the store nor the
// caller's buffers.  The first rule that matches a call wins.
#pragma once

#include "tilllink.h"

#include <string>
#include <vector>

namespace fault {

struct Rule {
    int op;
    unsigned long nth; // 0: every call
    Status status;
};

// Parses a whole value; on a malformed one returns false with the reason
// and leaves *rules empty, so that the variable is ignored as a whole.
bool parse(const char *text, std::vector<Rule> *rules, std::string *why);

// The status for call number `call` (from 1) of `op`, if a rule says so.
bool match(const std::vector<Rule> &rules, int op, unsigned long call, Status *status);

} // namespace fault
