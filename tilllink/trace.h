// The call trace: with TILLLINK_TRACE=FILE every call appends one line to
// FILE:
//
//   OP pid=P mode=M pc=C sel=S off=O len=L key=DIGITS status=N us=T store=STORE
//
// The fields are the request block's; key is the record's key as the
// caller passed it (bytes 0-6 as 14 digits).  The promotions operations
// write pos=N instead of key: the position in the promotions file that
// the call left in the request block.  us is the time the call took, in
// microseconds.  store is the store the PC number reached (a password in
// it masked), - when the call did not get that far.  Each line is written
// with one write() to a file opened with O_APPEND, so processes sharing a
// trace file do not mix their lines.
#pragma once

#include "tilllink.h"

namespace trace {

// Opens the file once per process; a failure is reported on stderr.
// Returns the descriptor, or -1.
int open_file(const char *path);

// Appends the line for one call.  `subject` is "key=..." or "pos=...".
void write_line(int fd, const char *op, const RequestBlock *block, const char *subject, Status status,
                long long micros, const char *store);

} // namespace trace
