// The PLU reads both SQL backends send, in the SQL their dialects share
// ($1 is the key in both).  Each row carries its Seek, so a backend files
// its statements by the Seek, never by the rows' order.
#pragma once

#include "backend.h"

namespace store {

constexpr int seek_count = 5;

struct SeekQuery {
    Seek seek;
    const char *sql;
};

constexpr SeekQuery seek_queries[seek_count] = {
    {Seek::equal, "SELECT record FROM plu WHERE key = $1"},
    {Seek::at_or_after, "SELECT record FROM plu WHERE key >= $1 ORDER BY key LIMIT 1"},
    {Seek::after, "SELECT record FROM plu WHERE key > $1 ORDER BY key LIMIT 1"},
    {Seek::before, "SELECT record FROM plu WHERE key < $1 ORDER BY key DESC LIMIT 1"},
    {Seek::last, "SELECT record FROM plu ORDER BY key DESC LIMIT 1"},
};

constexpr int seek_index(Seek seek)
{
    return static_cast<int>(seek);
}

} // namespace store
