// The PostgreSQL backend's own header: what its files share.  Nothing
// outside store/postgres/ includes it.
//
// A store is the tables plu, promotion, journal and tilllink_store of one
// database, reached through libpq, so that any number of processes on any
// number of machines share it.
//
// Each library operation is one prepared statement, so one round trip and,
// for a write, one transaction of its own, journal entry included,
// committed with synchronous_commit on.  A lost connection fails the call
// that finds it with TL_COMM_ERROR; the next call connects again and
// prepares again.  No call of the library's waits for the server past its
// deadline (call_deadline_ms), connecting included.
#pragma once

#include "backend.h"
#include "libpq.h"
#include "sql_queries.h"

#include "plu_record.h"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace store::postgres {

// libpq's functions, set by the first open or create of a server store.
extern const Libpq *pq;

// The layout's version, kept in the tilllink_store table:
//   1  PLUs keyed by the key's bytes (bytea).
//   2  PLUs keyed by the key's bytes read as a big-endian number (bigint),
//      as a store file is.
//   3  the PLU table of format 2, and the compact journal (sql_queries.h).
//      New stores.
// All three are read and written; tillstore upgrade turns 1 and 2 into 3.
// Formats 1 and 2 may hold the full journal, made by the first write to a
// store that lacks it.
constexpr int oldest_format = 1;
constexpr int newest_format = 3;

// The key's bytes, in each PLU layout.
constexpr const char *key_bytes[] = {nullptr, "key", "decode(lpad(to_hex(key), 14, '0'), 'hex')"};

// A PLU's key number (a big-endian number of its key's bytes) from SQL
// giving those bytes.
inline std::string key_number_sql(const std::string &key)
{
    return "('x' || encode(" + key + ", 'hex'))::bit(56)::bigint";
}

// ---- the schema and the statements (schema.cpp) ------------------------------------

// The full journal (see sql_queries.h), in a store of format 1 or 2.  An
// entry's time is its transaction's start, by the server's clock; as
// transactions overlap, ids are not in that order, and the index on the
// time gives it.
constexpr const char *full_journal_sql =
    "CREATE TABLE IF NOT EXISTS journal ("
    "  id bigserial PRIMARY KEY,"
    "  at bigint NOT NULL DEFAULT (extract(epoch FROM transaction_timestamp()) * 1000000)::bigint,"
    "  source text NOT NULL,"
    "  kind text NOT NULL CHECK (kind IN ('plu', 'promotion')),"
    "  key bigint NOT NULL,"
    "  before bytea,"
    "  after bytea,"
    "  CHECK (before IS NOT NULL OR after IS NOT NULL));"
    "CREATE INDEX IF NOT EXISTS journal_at ON journal (at, id);";

// The compact journal, in a store of format 3.  Every entry is the head of
// its write here (a statement makes the entries of a write, each with its
// time and source), so write_id stays NULL.  An entry's id is taken once
// its write holds the record's row, so the entries of one record are in
// the order their writes took effect; the index on the key finds them.
constexpr const char *compact_journal_sql =
    "CREATE TABLE IF NOT EXISTS journal ("
    "  id bigserial PRIMARY KEY,"
    "  write_id bigint,"
    "  at bigint DEFAULT (extract(epoch FROM transaction_timestamp()) * 1000000)::bigint,"
    "  source text,"
    "  kind text NOT NULL CHECK (kind IN ('plu', 'promotion')),"
    "  key bigint NOT NULL,"
    "  before bytea,"
    "  after bytea,"
    "  CHECK (write_id IS NOT NULL OR (at IS NOT NULL AND source IS NOT NULL)),"
    "  CHECK (before IS NOT NULL OR after IS NULL OR length(after) > 0));"
    "CREATE INDEX IF NOT EXISTS journal_at ON journal (at, id);"
    "CREATE INDEX IF NOT EXISTS journal_key ON journal (key, id);";

// Copies entries that each hold the record after them whole (none as NULL
// or empty) from `table` into the compact journal, in the order of
// `order`: a removal's record after empty, every other one left out where
// the next entry of the record or the store gives it.
inline std::string copy_full_entries_sql(const std::string &table, const std::string &order)
{
    return "INSERT INTO journal (at, source, kind, key, before, after) SELECT at, source, kind, key, before, "
           "CASE WHEN coalesce(length(after), 0) = 0 THEN '\\x'::bytea WHEN after = (CASE WHEN next_before_known "
           "THEN next_before ELSE " + store::journal_sql::stored_record("e") + " END) THEN NULL ELSE after END "
           "FROM (SELECT j.*, lead(true, 1, false) OVER w AS next_before_known, lead(before) OVER w AS next_before "
           "FROM " + table + " AS j WINDOW w AS (PARTITION BY kind, key ORDER BY " + order + ")) AS e ORDER BY " +
           order;
}

// The journal of a store of `format`.
inline const char *journal_sql(int format)
{
    return compact_journal(format) ? compact_journal_sql : full_journal_sql;
}

// The record after a change, as an entry keeps it: in the full journal
// `image` (SQL giving the record); in the compact one NULL, for the journal
// to find.  A record removed has none: NULL in the full journal, empty in
// the compact one.
inline std::string after_kept(int format, const std::string &image)
{
    return compact_journal(format) ? "NULL" : image;
}
inline const char *none_after(int format)
{
    return compact_journal(format) ? "'\\x'::bytea" : "NULL";
}

// The PLU table of a format-2 store, named `table`.
std::string plu_table_sql(const std::string &table);
// A new store's tables, of the newest format.
std::string schema_sql();

// Statements prepared on every connection.
enum Stmt {
    promo_first,
    promo_after,
    plu_delete, // the writes, each with its journal entry, from here on
    plu_insert,
    plu_write_part,
    promo_mark,
    stmt_count
};

constexpr int first_write = plu_delete;

struct Statement {
    const char *name;
    std::string sql;
};

// The statements of a store of `format`, by Stmt.
const Statement *statements_for(int format);

// The PLU reads are prepared under these names, by seek_index.
constexpr const char *seek_names[seek_count] = {"seek_0", "seek_1", "seek_2", "seek_3", "seek_4"};

// ---- the connection --------------------------------------------------------------

// How long one of the library's calls may wait for the server, connecting
// included: past it the call gets TL_COMM_ERROR, so a till is never frozen
// for longer.  The tool's long statements (a bulk import's commit) are not
// cut off.
constexpr int call_deadline_ms = 15000;

// When a call must have had its answers.
struct Deadline {
    bool bounded = false;
    std::chrono::steady_clock::time_point at{};

    static Deadline after_ms(int ms);
    static Deadline none();
    // Milliseconds left (0 once passed), or -1 when unbounded.
    int remaining_ms() const;
};

struct Connection : store::Connection {
    std::string uri;  // as given; never shown
    PGconn *pg = nullptr;
    int format = 0;
    bool ready = false;        // connected, the session set up and the reads prepared
    bool writes_ready = false; // the journal table is there and the writes are prepared
    bool batches_prepared = false; // the bulk writes' statements over batches are prepared
    std::string error;         // why the last call failed, for the caller to show
    Deadline deadline;         // of the call under way
};

// The backend's connection behind the seam's handle.
inline Connection *opened(store::Connection *handle)
{
    return static_cast<Connection *>(handle);
}

inline const Connection *opened(const store::Connection *handle)
{
    return static_cast<const Connection *>(handle);
}

// Frees a result when it goes out of scope.
class Result {
public:
    explicit Result(PGresult *result) : result_(result) {}
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    ~Result() { pq->PQclear(result_); }
    PGresult *get() const { return result_; }
    ExecStatusType status() const { return pq->PQresultStatus(result_); }
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
    std::string_view state() const
    {
        const char *code = pq->PQresultErrorField(result_, PG_DIAG_SQLSTATE);
        return code ? code : "";
    }

private:
    PGresult *result_;
};

// ---- parameters ------------------------------------------------------------

// A statement's parameters, in the order of $1, $2, ...: each sent in
// binary, but for numbers given as text.
class Params {
public:
    Params() = default;
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    // A PLU key as the store's format keeps it: format 1 a bytea of the
    // key's bytes; format 2 a bigint.
    Params &key(const unsigned char *key, int format)
    {
        if (format == 1)
            return bytes(key, plu::key_size);
        return number(plu_key_number(key));
    }
    // A bigint, whose binary form is 8 bytes big-endian.
    Params &number(long long value)
    {
        char *at = numbers_[count_];
        for (int i = 7; i >= 0; --i, value = static_cast<long long>(static_cast<unsigned long long>(value) >> 8))
            at[i] = static_cast<char>(value & 0xFF);
        return add(at, 8, 1);
    }
    // Bytes (a bytea), or NULL when `data` is null.
    Params &bytes(const void *data, int size) { return add(static_cast<const char *>(data), data ? size : 0, 1); }
    // Text, whose binary form is its bytes.
    Params &text(const char *value) { return add(value, static_cast<int>(std::strlen(value)), 1); }
    // A number as text, for a parameter the statement casts.
    Params &decimal(long long value)
    {
        std::snprintf(numbers_[count_], sizeof numbers_[count_], "%lld", value);
        return add(numbers_[count_], 0, 0);
    }

    int count() const { return count_; }
    const char *const *values() const { return values_; }
    const int *lengths() const { return lengths_; }
    const int *formats() const { return formats_; }

private:
    static constexpr int most = 8;
    Params &add(const char *value, int length, int format)
    {
        values_[count_] = value;
        lengths_[count_] = length;
        formats_[count_] = format;
        ++count_;
        return *this;
    }

    const char *values_[most] = {};
    int lengths_[most] = {};
    int formats_[most] = {};
    char numbers_[most][24] = {};
    int count_ = 0;
};

// ---- statements within the deadline (wait.cpp) --------------------------------------
//
// Each gives the statement's result, or null when the connection broke or
// no answer came by connection->deadline (the connection is then dropped,
// and connection->error says why).

// A statement of SQL (several, separated by semicolons: the last result,
// or the first that failed).
PGresult *exec_sql(Connection *connection, const std::string &sql);
// A prepared statement; the results come in binary.
PGresult *run_prepared(Connection *connection, const char *name, const Params &params);
// SQL with parameters; the results come in binary.
PGresult *run_sql(Connection *connection, const std::string &sql, const Params &params);
// Prepares a statement under `name`.
PGresult *prepare_sql(Connection *connection, const char *name, const char *sql);
// Sends SQL with parameters (results in binary) whose rows come a row at
// a time, taken with next_result; false when it could not be sent.
bool send_for_rows(Connection *connection, const std::string &sql, const Params &params);
// Sends what libpq has queued (statements sent in pipeline mode); false
// when the deadline passed first (the connection is then dropped).
bool flush_sent(Connection *connection);
// The next result of what was sent, waited for within the deadline; null
// at the end, or when no answer came (connection->pg is then null).
PGresult *next_result(Connection *connection);

// ---- connecting (connect.cpp) ---------------------------------------------------------

// A connection to the store's database, made within `deadline`: each host
// of the URI's list tried in turn, each for at most its connect_timeout,
// with libpq's defaults that keep a call from hanging on a dead network
// where the URI does not set them.  Null on failure, with *failure saying
// whether a later attempt may do better (unreachable) or not (refused) and
// *why what went wrong.
PGconn *connect_within(const std::string &uri, const Deadline &deadline, OpenFailure *failure, std::string *why);

// ---- the session (session.cpp) -----------------------------------------------------

// libpq's message (lines, tabs, a trailing newline) as one line.
std::string one_line(const char *message);
bool connection_lost(const Connection *connection);
// The status for a failed statement: the lost connection, a lock waited
// for past lock_timeout, a full disk, else the read or write failure the
// operation stands for.  Remembers why.
Status failure(Connection *connection, const Result &result, Status otherwise);
// The connection behind the handle, for a call of the library's: its
// statements bounded by call_deadline_ms.
Connection *library_call(store::Connection *handle);
// The same for a call of the tool's, whose long statements (a bulk
// import's commit) are not cut off.
Connection *tool_call(store::Connection *handle);
// Sets up a new connection: the session's settings first (so that the
// lock timeout holds from the first statement on), then the store's format
// is checked and the reads are prepared.
OpenFailure start_session(Connection *connection, const std::string &shown, std::string *why);
// Connects (again) when the connection is not ready; TL_COMM_ERROR when
// the server cannot be reached.
Status ensure_ready(Connection *connection);
// ensure_ready for a write: the writes prepared too.
Status ensure_writable(Connection *connection);
// Runs SQL that returns no rows; on failure *why says what failed.
bool exec(Connection *connection, const std::string &sql, std::string *why);

// ---- statements and results (operations.cpp) -------------------------------------------

// Runs one of the statements every connection prepares.
PGresult *run(Connection *connection, Stmt id, const Params &params);
// Copies the first column of the result's only row into `out` when it has
// `size` bytes; a record of another size means a damaged store.
Status copy_record(const Result &result, unsigned char *out, int size);
long long get_int8(const Result &result, int row, int column);

// ---- the tool's writes (tool_writes.cpp) -------------------------------------------------

// A step of the tool's write that failed: *why says what it was.
Status failed_step(Connection *connection, const Result &result, const char *what, std::string *why);
// Starts a write of the tool's: one transaction for the whole of it.
Status begin_tool_write(Connection *connection, std::string *why);
// Commits when `status` is 0 and the write is to be kept, else rolls back.
Status end_tool_write(Connection *connection, Status status, const Writing &how, std::string *why);

// ---- rows by COPY (copy_in.cpp) -------------------------------------------------------------

// Rows sent by COPY ... FROM STDIN (FORMAT binary), inside the tool's
// transaction: start() sends the COPY statement; each row is row() and
// then its fields; sent_if_full() after each row; finish() or abandon()
// ends it (abandon fails the COPY, so that none of its rows is stored).
class CopyIn {
public:
    explicit CopyIn(Connection *connection) : connection_(connection) {}
    CopyIn(const CopyIn &) = delete;
    CopyIn &operator=(const CopyIn &) = delete;
    ~CopyIn();

    bool start(const std::string &sql, std::string *why);
    void row(int fields);
    void bytes(const void *data, std::size_t size); // bytea or text; NULL when data is null
    void number(long long value);                   // bigint
    bool sent_if_full();
    Status finish(std::string *why);
    Status abandon(std::string *why);

private:
    bool send();
    Status end(const char *error, std::string *why);

    Connection *connection_;
    std::string buffer_;
    bool open_ = false;
};

// ---- statements over batches (batches.cpp) -------------------------------------------------

// The bulk writes' statements that take a batch of items (keys or PLU
// records, one after another) as one parameter.
enum BatchStmt {
    batch_fetch,   // the stored PLU of each key, locked: rows (n, record)
    batch_write,   // each record over the stored PLU with its key, or added ($4 marks those),
                   // journaled ($3 the source): rows (key) of those added
    batch_remove,  // the PLU with each key, journaled ($3 the source): rows (n)
    batch_stmt_count
};

// How many records the bulk writes send in a batch.
constexpr std::size_t batch_size = 5000;

// Hands the records `next` gives to `write` a batch (up to batch_size) at
// a time, until the end, the first failure, or the source giving up
// (source_failed, once the records before it are written: a failure
// before the place the source stopped at is told first).
Status each_batch(const RecordSource &next, const std::function<Status(std::vector<Record> *batch)> &write);
// The PLU keys of a batch's records, one after another.
std::string keys_of(const std::vector<Record> &batch);

// Prepares them, once a connection, and has the transaction run them as
// planned then.
Status prepare_batches(Connection *connection, std::string *why);
// Runs one over `items`, each `size` bytes long, with the source and the
// marks the statement takes.
PGresult *run_over(Connection *connection, BatchStmt id, const std::string &items, int size,
                   const char *source = nullptr, const std::string *marks = nullptr);

// ---- additions to a store with the compact journal (bulk_copy.cpp) ----------------------

// Stores the records `next` gives, a promotion at the positions from
// `seq`, by COPY, and journals them as added; a PLU whose key is stored
// already fails it (TL_ALREADY_EXISTS, the first in file order in *failed).
Status append_copied(Connection *connection, Kind kind, const RecordSource &next, const std::string &source,
                     long long seq, Record *failed, std::string *why);

// ---- the journal (journal.cpp) ------------------------------------------------------------

// Copies the seed's journal entries into a new store of the newest format.
bool load_journal(Connection *connection, const Seed &seed, std::string *why);

// ---- the backend's entries (backend.cpp lists them) ------------------------------

Backend::Open open_store;
Backend::Create create_store;
Backend::Close close_connection;
Backend::ReadPlu read_plu;
Backend::InsertPlu insert_plu;
Backend::DeletePlu delete_plu;
Backend::WritePluPart write_plu_part;
Backend::FirstPromotion first_promotion;
Backend::NextPromotion next_promotion;
Backend::MarkPromotion mark_promotion;
Backend::Append append;
Backend::Update update;
Backend::Remove remove;
Backend::ForEach for_each;
Backend::History history;
Backend::Prune prune;
Backend::Check check;
Backend::Format format;
Backend::UpgradeStore upgrade_store;
Backend::LastError last_error;

} // namespace store::postgres
