// The library's ten operations, numbered for the tables that fault
// injection and the trace use.
#pragma once

namespace ops {

enum Op {
    epluread,
    eplustart,
    eplureadnext,
    eplureadprev,
    eplureadlast,
    epludelete,
    epluinsert,
    epluwritepart,
    promstart,
    promreadnext,
    count
};

// Names as callers write them, indexed by Op.
extern const char *const names[count];

} // namespace ops
