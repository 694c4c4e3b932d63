// The store's tables and the statements every connection prepares.
#include "postgres_store.h"

#include "promo_record.h"

#include <vector>

namespace store::postgres {

// The PLU table of a format-2 store, named `table`.  Keys order as the
// bytes of a file store's do.
std::string plu_table_sql(const std::string &table)
{
    return "CREATE TABLE " + table + " ("
           "  key bigint PRIMARY KEY CHECK (key >= 0 AND key < 72057594037927936),"
           "  record bytea NOT NULL CHECK (length(record) = " + plu_size() + " AND substr(record, 1, " + key_size() +
           ") = " + key_bytes[2] + "));";
}

std::string schema_sql()
{
    return std::string(journal_sql(newest_format)) +
           "CREATE TABLE tilllink_store (format integer NOT NULL);"
           "INSERT INTO tilllink_store (format) VALUES (" + std::to_string(newest_format) + ");" +
           plu_table_sql("plu") +
           "CREATE TABLE promotion ("
           "  seq bigint PRIMARY KEY,"
           "  record bytea NOT NULL CHECK (length(record) = " + promotion_size() + "));";
}

namespace {

// A write's journal entry, made from the rows the write returns.
std::string journaled(const std::string &write, const std::string &entry)
{
    return "WITH changed AS (" + write + ") INSERT INTO journal (source, kind, key, before, after) " + entry +
           " FROM changed";
}

// get_byte and overlay count from 0 and 1.  A write's parameters are the
// change's, then the entry's source and the key number ($1 is a PLU key as
// the store's format keeps it).  The entries are as the journal of
// `format` keeps them.
std::vector<Statement> make_statements(int format)
{
    return {
        {"promo_first", "SELECT record, seq FROM promotion ORDER BY seq LIMIT 1"},
        {"promo_after", "SELECT record, seq FROM promotion WHERE seq > $1 ORDER BY seq LIMIT 1"},
        {"plu_delete", journaled("DELETE FROM plu WHERE key = $1 RETURNING record",
                                 std::string("SELECT $2::text, 'plu', $3::bigint, record, ") + none_after(format))},
        {"plu_insert", journaled("INSERT INTO plu (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING "
                                 "RETURNING record",
                                 "SELECT $3::text, 'plu', $4::bigint, NULL, " + after_kept(format, "record"))},
        // The record is read, changed and written in one statement, under the
        // row's lock, which the subquery takes so that `old` is the record as
        // the change found it.
        {"plu_write_part",
         "WITH changed AS (UPDATE plu AS p SET record = overlay(p.record PLACING $2 FROM $3::integer + 1 FOR "
         "$4::integer) FROM (SELECT key, record FROM plu WHERE key = $1 FOR UPDATE) AS old WHERE p.key = old.key "
         "RETURNING old.record AS before, p.record AS after), "
         "entry AS (INSERT INTO journal (source, kind, key, before, after) "
         "SELECT $5::text, 'plu', $6::bigint, before, " + after_kept(format, "after") +
             " FROM changed WHERE before <> after) "
             "SELECT after FROM changed"},
        // A record already marked is not written, so a walk over marked
        // records takes no row lock.
        {"promo_mark",
         journaled("UPDATE promotion AS p SET record = overlay(p.record PLACING '\\x31'::bytea FROM " +
                       std::to_string(promo::display_mark + 1) +
                       " FOR 1) FROM (SELECT seq, record FROM promotion WHERE seq = $1 AND get_byte(record, " +
                       std::to_string(promo::display_mark) +
                       ") <> 49 FOR UPDATE) AS old WHERE p.seq = old.seq RETURNING p.seq, old.record AS before, "
                       "p.record AS after",
                   "SELECT $2::text, 'promotion', seq, before, " + after_kept(format, "after"))},
    };
}

} // namespace

const Statement *statements_for(int format)
{
    static const std::vector<Statement> full = make_statements(2);
    static const std::vector<Statement> compact = make_statements(newest_format);
    return (compact_journal(format) ? compact : full).data();
}

} // namespace store::postgres
