// The SQL both backends send, in the dialect they share ($1 is the first
// parameter in both).
#pragma once

#include "backend.h"
#include "plu_record.h"

#include <string>

namespace store {

// The record and key sizes, as SQL text.
inline std::string plu_size()
{
    return std::to_string(record_size(Kind::plu));
}

inline std::string key_size()
{
    return std::to_string(plu::key_size);
}

inline std::string promotion_size()
{
    return std::to_string(record_size(Kind::promotion));
}

// The PLU reads.  Each row carries its Seek, so a backend files its
// statements by the Seek, never by the rows' order.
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

// ---- the journal ---------------------------------------------------------------
//
// A journal entry's row: at (microseconds since 1970 UTC, the start of the
// transaction), source, kind ('plu' or 'promotion'), key (a PLU's key
// number or a promotion's position), before and after (the records' bytes,
// NULL for none).

// The kind as the journal's rows name it.
inline const char *journal_kind(Kind kind)
{
    return kind == Kind::plu ? "plu" : "promotion";
}

// The entries `filter` lets through, oldest first, as `order` orders
// them: $1 since, $2 until.
inline std::string journal_query(const JournalFilter &filter, const char *order)
{
    std::string sql = "SELECT at, source, kind, key, before, after FROM journal WHERE at >= $1 AND at < $2";
    if (!filter.plus)
        sql += " AND kind = 'promotion'";
    if (!filter.promotions || !filter.keys.empty())
        sql += " AND kind = 'plu'";
    if (!filter.keys.empty()) {
        sql += " AND key IN (";
        for (std::size_t i = 0; i < filter.keys.size(); ++i)
            sql += (i ? ", " : "") + std::to_string(filter.keys[i]);
        sql += ")";
    }
    return sql + " ORDER BY " + order;
}

// Lists the entries whose record images are not their kind's size, one
// row a problem, for the store check.
inline std::string journal_probe()
{
    const std::string size = "CASE kind WHEN 'plu' THEN " + std::to_string(record_size(Kind::plu)) + " ELSE " +
                             std::to_string(record_size(Kind::promotion)) + " END";
    return "SELECT 'journal entry ' || id || ': a record image is not the size of a ' || kind || ' record' "
           "FROM journal WHERE length(before) <> " + size + " OR length(after) <> " + size;
}

// Removes the entries from before $1.
constexpr const char *journal_prune_sql = "DELETE FROM journal WHERE at < $1";

} // namespace store
