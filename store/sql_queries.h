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
// Two layouts.  The full journal (the formats before the compact one): a
// row an entry with at (microseconds since 1970 UTC, the start of the
// transaction), source, kind ('plu' or 'promotion'), key (a PLU's key
// number or a promotion's position), before and after (the records' bytes,
// NULL for none).
//
// The compact journal keeps only what cannot be found elsewhere.  An
// entry is (id, write_id, at, source, kind, key, before, after).  A
// transaction's time and source are kept once, in its first entry (its
// head, whose write_id is NULL); its other entries name the head in
// write_id and leave at and source NULL.  `before` is the record before
// the change, NULL for a record added.  `after` is mostly NULL: the record after a change is the one the
// next entry of the same record found (its `before`), or the record as it
// is stored now when no entry came after.  An empty `after` is a record
// removed; a whole one is a record the journal could not give otherwise
// (kept when an entry after it was pruned, or copied from a journal that
// was not whole).  Entries of one record are in the order of their ids,
// the order their writes took effect, and the index on the key finds them.

// A store's format, the same list for either backend: 1 the PLU table
// keyed by the key's bytes, 2 keyed by them read as a number, 3 that table
// and the compact journal.
// The PLU table's layout in a format: 1, or 2 (formats 2 and 3).
constexpr int plu_layout(int format)
{
    return format == 1 ? 1 : 2;
}

// Whether a format keeps the compact journal.
constexpr bool compact_journal(int format)
{
    return format >= 3;
}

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

namespace journal_sql {

// The kind and key conditions of `filter`, on the entries named `entry`.
inline std::string kind_and_keys(const JournalFilter &filter, const std::string &entry)
{
    std::string sql;
    if (!filter.plus)
        sql += " AND " + entry + ".kind = 'promotion'";
    if (!filter.promotions || !filter.keys.empty())
        sql += " AND " + entry + ".kind = 'plu'";
    if (!filter.keys.empty()) {
        sql += " AND " + entry + ".key IN (";
        for (std::size_t i = 0; i < filter.keys.size(); ++i)
            sql += (i ? ", " : "") + std::to_string(filter.keys[i]);
        sql += ")";
    }
    return sql;
}

// The id of the head of `entry`'s write.
inline std::string head_of(const std::string &entry)
{
    return "coalesce(" + entry + ".write_id, " + entry + ".id)";
}

// The entries of the same record as `entry` that came after it, first
// first, with what `columns` picks from them (n is each; with `head`, w is
// its write's head).
inline std::string later(const std::string &entry, const std::string &columns, bool head = false)
{
    return "(SELECT " + columns + " FROM journal AS n" +
           (head ? " JOIN journal AS w ON w.id = " + head_of("n") : std::string()) + " WHERE n.kind = " + entry +
           ".kind AND n.key = " + entry + ".key AND n.id > " + entry + ".id ORDER BY n.id LIMIT 1)";
}

// The record stored now for the record of `entry`, or NULL.
inline std::string stored_record(const std::string &entry)
{
    return "CASE WHEN " + entry + ".kind = 'plu' THEN (SELECT record FROM plu WHERE key = " + entry +
           ".key) ELSE (SELECT record FROM promotion WHERE seq = " + entry + ".key) END";
}

// The record after the compact entry `entry` as the journal and the store
// give it: the next entry's `before`, else the stored record; NULL when
// neither has it.
inline std::string found_after(const std::string &entry)
{
    return "CASE WHEN EXISTS " + later(entry, "1") + " THEN " + later(entry, "n.before") + " ELSE " +
           stored_record(entry) + " END";
}

// The record after the compact entry `entry`: empty for one removed, NULL
// when neither the journal nor the store has it.
inline std::string after_of(const std::string &entry)
{
    return "coalesce(" + entry + ".after, " + found_after(entry) + ")";
}

} // namespace journal_sql

// The entries of a compact journal that `filter` lets through, as
// journal_query gives them (the record after each found).
inline std::string compact_journal_query(const JournalFilter &filter, const char *order)
{
    return "SELECT w.at, w.source, e.kind, e.key, e.before, " + journal_sql::after_of("e") +
           " FROM journal AS e JOIN journal AS w ON w.id = " + journal_sql::head_of("e") +
           " WHERE w.at >= $1 AND w.at < $2" + journal_sql::kind_and_keys(filter, "e") + " ORDER BY " + order;
}

// Lists the entries whose record images are not their kind's size, one
// row a problem, for the store check.  A compact journal's `after` may be
// empty, and is not lost.
inline std::string journal_probe(bool compact)
{
    const std::string size = "CASE kind WHEN 'plu' THEN " + std::to_string(record_size(Kind::plu)) + " ELSE " +
                             std::to_string(record_size(Kind::promotion)) + " END";
    std::string sql = "SELECT 'journal entry ' || id || ': a record image is not the size of a ' || kind || "
                      "' record' FROM journal WHERE length(before) <> " + size + " OR length(after) <> " + size;
    if (!compact)
        return sql;
    return sql + " AND length(after) <> 0 UNION ALL SELECT 'journal entry ' || e.id || ': the ' || e.kind || "
                 "' record after it is neither in the journal nor in the store' FROM journal AS e WHERE (" +
           journal_sql::after_of("e") + ") IS NULL";
}

// Removes the entries from before $1.
constexpr const char *journal_prune_sql = "DELETE FROM journal WHERE at < $1";

// The same for a compact journal, in two steps.  An entry kept whose next
// entry goes (possible where transactions overlap, or the clock went back)
// keeps the record after it; then the writes go, head and entries.
// `empty` is an empty byte string in the backend's SQL.
inline std::string compact_prune_keep_sql(const char *empty)
{
    using journal_sql::later;
    return "UPDATE journal SET after = coalesce(" + later("journal", "n.before") + ", " + empty +
           ") WHERE after IS NULL AND (SELECT at FROM journal AS w WHERE w.id = " + journal_sql::head_of("journal") +
           ") >= $1 AND " + later("journal", "w.at", true) + " < $1";
}
inline std::string compact_prune_entries_sql()
{
    return "DELETE FROM journal WHERE " + journal_sql::head_of("journal") +
           " IN (SELECT id FROM journal WHERE write_id IS NULL AND at < $1)";
}

// Clears each whole `after` the journal or the store gives again, so that a
// journal copied whole takes no more room than one written here.
inline std::string clear_found_afters_sql()
{
    return "UPDATE journal SET after = NULL WHERE length(after) > 0 AND after = (" +
           journal_sql::found_after("journal") + ")";
}

} // namespace store
