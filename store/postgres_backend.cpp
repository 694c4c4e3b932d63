// The PostgreSQL backend: a store is the tables plu, promotion, journal
// and tilllink_store of one database, reached through libpq, so that any
// number of processes on any number of machines share it.
//
// Each library operation is one prepared statement, so one round trip and,
// for a write, one transaction of its own, journal entry included,
// committed with synchronous_commit on.  A lost connection fails the call that finds it
// with TL_COMM_ERROR; the next call connects again and prepares again.
#include "backend.h"
#include "libpq.h"

#include "names.h"
#include "sql_queries.h"
#include "plu_record.h"
#include "promo_record.h"


#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string_view>

namespace store {

namespace {

// libpq's functions, set by the first open or create of a server store.
const Libpq *pq = nullptr;

// The layout's version, kept in the tilllink_store table:
//   1  PLUs keyed by the key's bytes (bytea).
//   2  PLUs keyed by the key's bytes read as a big-endian number (bigint),
//      as a format-2 store file is.  New stores.
// Both are read and written; tillstore upgrade turns 1 into 2.  Either may
// hold the journal table, made by the first write to a store that lacks it.
constexpr int oldest_format = 1;
constexpr int newest_format = 2;

// How long a statement waits for another session's lock (lock_timeout).
constexpr const char *lock_timeout = "4s";

const std::string plu_size = std::to_string(plu::record_size);
const std::string key_size = std::to_string(plu::key_size);
const std::string promotion_size = std::to_string(promo::record_size);

// The store's tables; a database holding any of them is not made into a
// store again.
constexpr const char *table_names[] = {"tilllink_store", "plu", "promotion", "journal"};

// The key as the hex digits of its bytes, in each format.
const char *const key_hex[] = {nullptr, "upper(encode(key, 'hex'))", "upper(lpad(to_hex(key), 14, '0'))"};

// The key's bytes, in each format.
const char *const key_bytes[] = {nullptr, "key", "decode(lpad(to_hex(key), 14, '0'), 'hex')"};

// The PLU table of a format-2 store, named `table`.  Keys order as the
// bytes of a file store's do.
std::string plu_table_sql(const std::string &table)
{
    return "CREATE TABLE " + table + " ("
           "  key bigint PRIMARY KEY CHECK (key >= 0 AND key < 72057594037927936),"
           "  record bytea NOT NULL CHECK (length(record) = " + plu_size + " AND substr(record, 1, " + key_size +
           ") = " + key_bytes[2] + "));";
}

// The journal (see sql_queries.h).  An entry's time is its transaction's
// start, by the server's clock; as transactions overlap, ids are not in
// that order, and the index on the time gives it.  An index on the key
// would add a page at a random place to every write; a look at one PLU's
// history reads the whole journal instead.
constexpr const char *journal_sql =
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

const std::string schema_sql = std::string(journal_sql) +
    "CREATE TABLE tilllink_store (format integer NOT NULL);"
    "INSERT INTO tilllink_store (format) VALUES (" + std::to_string(newest_format) + ");" +
    plu_table_sql("plu") +
    "CREATE TABLE promotion ("
    "  seq bigint PRIMARY KEY,"
    "  record bytea NOT NULL CHECK (length(record) = " + promotion_size + "));";

// ---- statements prepared on every connection -----------------------------

enum Stmt {
    promo_first,
    promo_after,
    plu_delete, // the writes, each with its journal entry, from here on
    plu_insert,
    plu_replace,
    plu_write_part,
    promo_insert,
    promo_mark,
    stmt_count
};

constexpr int first_write = plu_delete;

struct Statement {
    const char *name;
    std::string sql;
};

// A write's journal entry, made from the rows the write returns.
std::string journaled(const std::string &write, const std::string &entry)
{
    return "WITH changed AS (" + write + ") INSERT INTO journal (source, kind, key, before, after) " + entry +
           " FROM changed";
}

// get_byte and overlay count from 0 and 1.  A write's parameters are the
// change's, then the entry's source and the key number ($1 is a PLU key as
// the store's format keeps it).
const Statement statements[stmt_count] = {
    {"promo_first", "SELECT record, seq FROM promotion ORDER BY seq LIMIT 1"},
    {"promo_after", "SELECT record, seq FROM promotion WHERE seq > $1 ORDER BY seq LIMIT 1"},
    {"plu_delete", journaled("DELETE FROM plu WHERE key = $1 RETURNING record",
                             "SELECT $2::text, 'plu', $3::bigint, record, NULL")},
    {"plu_insert", journaled("INSERT INTO plu (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING "
                             "RETURNING record",
                             "SELECT $3::text, 'plu', $4::bigint, NULL, record")},
    // $5 is the record as it was, read under the row's lock.
    {"plu_replace", journaled("UPDATE plu SET record = $2 WHERE key = $1 RETURNING record",
                              "SELECT $3::text, 'plu', $4::bigint, $5::bytea, record")},
    // The record is read, changed and written in one statement, under the
    // row's lock, which the subquery takes so that `old` is the record as
    // the change found it.
    {"plu_write_part",
     "WITH changed AS (UPDATE plu AS p SET record = overlay(p.record PLACING $2 FROM $3::integer + 1 FOR "
     "$4::integer) FROM (SELECT key, record FROM plu WHERE key = $1 FOR UPDATE) AS old WHERE p.key = old.key "
     "RETURNING old.record AS before, p.record AS after), "
     "entry AS (INSERT INTO journal (source, kind, key, before, after) "
     "SELECT $5::text, 'plu', $6::bigint, before, after FROM changed WHERE before <> after) "
     "SELECT after FROM changed"},
    {"promo_insert", journaled("INSERT INTO promotion (seq, record) VALUES ($1, $2) RETURNING seq, record",
                               "SELECT $3::text, 'promotion', seq, NULL, record")},
    // A record already marked is not written, so a walk over marked
    // records takes no row lock.
    {"promo_mark",
     journaled("UPDATE promotion AS p SET record = overlay(p.record PLACING '\\x31'::bytea FROM " +
                   std::to_string(promo::display_mark + 1) +
                   " FOR 1) FROM (SELECT seq, record FROM promotion WHERE seq = $1 AND get_byte(record, " +
                   std::to_string(promo::display_mark) +
                   ") <> 49 FOR UPDATE) AS old WHERE p.seq = old.seq RETURNING p.seq, old.record AS before, "
                   "p.record AS after",
               "SELECT $2::text, 'promotion', seq, before, after")},
};

// The journal entries for removing every record of a kind ($1 the source):
// a PLU's key number is made from its record's first bytes, whatever the
// store's format.
const std::string journal_all_removed_sql[] = {
    "INSERT INTO journal (source, kind, key, before) SELECT $1::text, 'plu', "
    "('x' || encode(substr(record, 1, " + key_size + "), 'hex'))::bit(56)::bigint, record FROM plu ORDER BY key",
    "INSERT INTO journal (source, kind, key, before) SELECT $1::text, 'promotion', seq, record FROM promotion "
    "ORDER BY seq",
};

// The PLU reads are prepared under these names, by seek_index.
constexpr const char *seek_names[seek_count] = {"seek_0", "seek_1", "seek_2", "seek_3", "seek_4"};

} // namespace

struct Connection {
    std::string uri;  // as given; never shown
    PGconn *pg = nullptr;
    int format = 0;
    bool ready = false;        // connected, the session set up and the reads prepared
    bool writes_ready = false; // the journal table is there and the writes are prepared
    std::string error;         // why the last call failed, for the caller to show
};

namespace {

// ---- results ----------------------------------------------------------------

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

// libpq's message (lines, tabs, a trailing newline) as one line.
std::string one_line(const char *message)
{
    std::string text;
    for (const char *c = message ? message : ""; *c; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ';
        if (!space)
            text += *c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool connection_lost(const Connection *connection)
{
    return connection->pg == nullptr || pq->PQstatus(connection->pg) != CONNECTION_OK;
}

// The status for a failed statement: the lost connection, a lock waited
// for past lock_timeout, a full disk, else the read or write failure the
// operation stands for.  Remembers why.
Status failure(Connection *connection, const Result &result, Status otherwise)
{
    const std::string_view state = result.state();
    connection->error = one_line(result.get() ? pq->PQresultErrorMessage(result.get()) : pq->PQerrorMessage(connection->pg));
    if (connection->error.empty())
        connection->error = one_line(pq->PQerrorMessage(connection->pg));
    // An error without a SQLSTATE is libpq's own: the connection failed
    // (a write to a closed socket is found before libpq marks the
    // connection bad).  Class 08 is a connection exception; 57P01-57P03
    // the server shutting down or starting.
    if (connection_lost(connection) || state.empty() || state.starts_with("08") || state == "57P01" ||
        state == "57P02" || state == "57P03") {
        connection->ready = false;
        return TL_COMM_ERROR;
    }
    if (state == "55P03" || state == "40P01") // lock_not_available, deadlock_detected
        return TL_DRIVER_BUSY;
    if (state.starts_with("53") || state == "25006") // insufficient resources, a read-only server
        return TL_DISK_WRITE_ERROR;
    return otherwise;
}

// ---- connecting ---------------------------------------------------------------

void ignore_notice(void *, const char *)
{
}

// libpq's defaults that keep a call from hanging on a dead network: the
// URI's own settings come after them and win.
PGconn *connect_to(const std::string &uri)
{
    const char *const keywords[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                                    "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                    "application_name",    "dbname",           nullptr};
    const char *const values[] = {"10", "1", "5", "2", "2", "10000", "tilllink", uri.c_str(), nullptr};
    return pq->PQconnectdbParams(keywords, values, 1);
}

// Why a connection could not be made: a server that answers refused the
// database or the login (the store is refused), else it cannot be reached.
OpenFailure connect_failure(const std::string &uri)
{
    const char *const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char *const values[] = {"10", uri.c_str(), nullptr};
    return pq->PQpingParams(keywords, values, 1) == PQPING_OK ? OpenFailure::refused : OpenFailure::unreachable;
}

bool prepare(Connection *connection, const char *name, const char *sql)
{
    Result prepared(pq->PQprepare(connection->pg, name, sql, 0, nullptr));
    if (!prepared.ok())
        failure(connection, prepared, TL_NOT_LOADED);
    return prepared.ok();
}

// The session's settings and the statements, on a new connection.
bool set_up_session(Connection *connection)
{
    pq->PQsetNoticeProcessor(connection->pg, ignore_notice, nullptr);
    const std::string settings = std::string("SET synchronous_commit = on; SET lock_timeout = '") + lock_timeout +
                                 "'; SET statement_timeout = 0";
    Result set(pq->PQexec(connection->pg, settings.c_str()));
    if (!set.ok()) {
        failure(connection, set, TL_NOT_LOADED);
        return false;
    }
    for (int id = 0; id < first_write; ++id) {
        if (!prepare(connection, statements[id].name, statements[id].sql.c_str()))
            return false;
    }
    for (const SeekQuery &query : seek_queries) {
        if (!prepare(connection, seek_names[seek_index(query.seek)], query.sql))
            return false;
    }
    connection->ready = true;
    connection->writes_ready = false;
    return true;
}

// Prepares the writes, which need the journal table: a store made before
// there was a journal gets it with its first write, in a transaction of its
// own (sessions racing to make it take turns).
Status prepare_writes(Connection *connection)
{
    Result found(pq->PQexec(connection->pg, "SELECT to_regclass('journal') IS NOT NULL"));
    if (found.status() != PGRES_TUPLES_OK)
        return failure(connection, found, TL_DISK_WRITE_ERROR);
    if (pq->PQgetvalue(found.get(), 0, 0)[0] != 't') {
        const std::string make = "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(0x544C4C4B) + "); " +
                                 journal_sql + " COMMIT";
        Result made(pq->PQexec(connection->pg, make.c_str()));
        if (!made.ok()) {
            const Status status = failure(connection, made, TL_DISK_WRITE_ERROR);
            if (!connection_lost(connection))
                Result(pq->PQexec(connection->pg, "ROLLBACK"));
            return status;
        }
    }
    for (int id = first_write; id < stmt_count; ++id) {
        if (!prepare(connection, statements[id].name, statements[id].sql.c_str()))
            return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    }
    connection->writes_ready = true;
    return TL_OK;
}

// The database holds a store of the format this program knows.
OpenFailure verify(Connection *connection, const std::string &shown, std::string *why)
{
    Result format(pq->PQexec(connection->pg, "SELECT format FROM tilllink_store"));
    if (!format.ok()) {
        if (format.state() == "42P01") { // undefined_table
            *why = shown + " holds no till store (tillstore init makes one)";
            return OpenFailure::refused;
        }
        const Status status = failure(connection, format, TL_NOT_LOADED);
        *why = shown + " cannot be read: " + connection->error;
        return status == TL_COMM_ERROR ? OpenFailure::unreachable : OpenFailure::refused;
    }
    const int version = pq->PQntuples(format.get()) == 1 ? std::atoi(pq->PQgetvalue(format.get(), 0, 0)) : 0;
    if (version > newest_format) {
        *why = shown + " has store format " + std::to_string(version) + ", newer than this program knows (formats " +
               std::to_string(oldest_format) + " to " + std::to_string(newest_format) +
               "); use the programs that made it";
        return OpenFailure::refused;
    }
    if (version < oldest_format) {
        *why = shown + " has store format " + std::to_string(version) + ", which no program made";
        return OpenFailure::refused;
    }
    connection->format = version;
    return OpenFailure::none;
}

// Connects (again) when the connection is not ready; TL_COMM_ERROR when
// the server cannot be reached.  The store's format is read again: it may
// have been upgraded while the connection was down.
Status ensure_ready(Connection *connection)
{
    if (connection->ready && !connection_lost(connection))
        return TL_OK;
    pq->PQfinish(connection->pg);
    connection->ready = false;
    connection->pg = connect_to(connection->uri);
    if (connection_lost(connection)) {
        connection->error = "cannot connect: " + one_line(pq->PQerrorMessage(connection->pg));
        return TL_COMM_ERROR;
    }
    std::string why;
    if (verify(connection, shown_name(connection->uri), &why) != OpenFailure::none) {
        connection->error = why;
        return connection_lost(connection) ? TL_COMM_ERROR : TL_NOT_LOADED;
    }
    if (!set_up_session(connection))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_NOT_LOADED;
    return TL_OK;
}

// ensure_ready for a write: the writes prepared too.
Status ensure_writable(Connection *connection)
{
    const Status status = ensure_ready(connection);
    if (status != TL_OK || connection->writes_ready)
        return status;
    return prepare_writes(connection);
}

void close_connection(Connection *connection)
{
    if (!connection)
        return;
    pq->PQfinish(connection->pg);
    delete connection;
}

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

// Runs a prepared statement; the results come in binary.
PGresult *run(Connection *connection, Stmt id, const Params &params)
{
    return pq->PQexecPrepared(connection->pg, statements[id].name, params.count(), params.values(),
                              params.lengths(), params.formats(), 1);
}

// Runs SQL with parameters; the results come in binary.
PGresult *run_sql(Connection *connection, const std::string &sql, const Params &params)
{
    return pq->PQexecParams(connection->pg, sql.c_str(), params.count(), nullptr, params.values(), params.lengths(),
                            params.formats(), 1);
}

// Copies the first column of the result's only row into `out` when it has
// `size` bytes; a record of another size means a damaged store.
Status copy_record(const Result &result, unsigned char *out, int size)
{
    if (pq->PQntuples(result.get()) == 0)
        return TL_NOT_FOUND;
    if (pq->PQgetlength(result.get(), 0, 0) != size)
        return TL_DISK_READ_ERROR;
    std::memcpy(out, pq->PQgetvalue(result.get(), 0, 0), static_cast<std::size_t>(size));
    return TL_OK;
}

long long get_int8(const Result &result, int row, int column)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(result.get(), row, column));
    unsigned long long value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | at[i];
    return static_cast<long long>(value);
}

// Like every write, one that meets a damaged record fails as a write.
Status as_write(Status status)
{
    return status == TL_DISK_READ_ERROR ? Status{TL_DISK_WRITE_ERROR} : status;
}

// ---- the library's operations ----------------------------------------------

Status read_plu(Connection *connection, Seek seek, const unsigned char *key, unsigned char *out)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    Params params;
    if (seek != Seek::last)
        params.key(key, connection->format);
    Result result(pq->PQexecPrepared(connection->pg, seek_names[seek_index(seek)], params.count(), params.values(),
                                     params.lengths(), params.formats(), 1));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_READ_ERROR);
    return copy_record(result, out, plu::record_size);
}

// A journaled write on the connection as it is (inside the caller's
// transaction, if any); `none` is the status when it changed no row.
Status run_change(Connection *connection, Stmt id, const Params &params, Status none)
{
    Result result(run(connection, id, params));
    if (result.status() != PGRES_COMMAND_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    return std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0 ? none : Status{TL_OK};
}

Status insert_plu(Connection *connection, const char *source, const unsigned char *record)
{
    const Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.key(record, connection->format).bytes(record, plu::record_size).text(source).number(plu_key_number(record));
    return run_change(connection, plu_insert, params, TL_ALREADY_EXISTS);
}

Status delete_plu(Connection *connection, const char *source, const unsigned char *key)
{
    const Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.key(key, connection->format).text(source).number(plu_key_number(key));
    return run_change(connection, plu_delete, params, TL_NOT_FOUND);
}

Status write_plu_part(Connection *connection, const char *source, const unsigned char *record, unsigned offset,
                      unsigned length, unsigned char *stored)
{
    Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.key(record, connection->format)
        .bytes(record + offset, static_cast<int>(length))
        .decimal(offset)
        .decimal(length)
        .text(source)
        .number(plu_key_number(record));
    Result result(run(connection, plu_write_part, params));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    return as_write(copy_record(result, stored, plu::record_size));
}

// A promotions query after position `after` (when `bound`), into `out`.
Status fetch_promotion(Connection *connection, Stmt id, bool bound, long long after, unsigned char *out,
                       long long *position)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    Params params;
    if (bound)
        params.decimal(after);
    Result result(run(connection, id, params));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_READ_ERROR);
    status = copy_record(result, out, promo::record_size);
    if (status == TL_OK)
        *position = get_int8(result, 0, 1);
    return status;
}

Status first_promotion(Connection *connection, unsigned char *out, long long *position)
{
    return fetch_promotion(connection, promo_first, false, 0, out, position);
}

Status next_promotion(Connection *connection, long long after, unsigned char *out, long long *position)
{
    return fetch_promotion(connection, promo_after, true, after, out, position);
}

Status mark_promotion(Connection *connection, const char *source, long long position)
{
    const Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.decimal(position).text(source);
    return run_change(connection, promo_mark, params, TL_OK);
}

// ---- the tool's operations ---------------------------------------------------

// Runs SQL that returns no rows; on failure *why says what failed.
bool exec(Connection *connection, const std::string &sql, std::string *why)
{
    Result result(pq->PQexec(connection->pg, sql.c_str()));
    if (result.ok())
        return true;
    failure(connection, result, TL_DISK_WRITE_ERROR);
    *why = connection->error;
    return false;
}

// Starts a write of the tool's: one transaction for the whole of it.
Status begin_tool_write(Connection *connection, std::string *why)
{
    const Status status = ensure_writable(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    return exec(connection, "BEGIN", why) ? Status{TL_OK} : Status{TL_DISK_WRITE_ERROR};
}

// Commits when `status` is 0 and the write is to be kept, else rolls back.
Status end_tool_write(Connection *connection, Status status, const Writing &how, std::string *why)
{
    if (status == TL_OK && how.keep && !exec(connection, "COMMIT", why))
        status = connection_lost(connection) ? Status{TL_COMM_ERROR} : Status{TL_DISK_WRITE_ERROR};
    if ((status != TL_OK || !how.keep) && !connection_lost(connection)) {
        std::string ignored;
        exec(connection, "ROLLBACK", &ignored);
    }
    return status;
}

// A step of the tool's write that failed: *why says what it was.
Status failed_step(Connection *connection, const Result &result, const char *what, std::string *why)
{
    const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
    *why = std::string(what) + ": " + connection->error;
    return status;
}

// Runs a journaled write inside the tool's transaction, with *why saying
// what failed; `none` is the status when it changed no row.
Status tool_change(Connection *connection, Stmt id, const Params &params, Status none, const char *what,
                   std::string *why)
{
    Result result(run(connection, id, params));
    if (result.status() != PGRES_COMMAND_OK)
        return failed_step(connection, result, what, why);
    return std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0 ? none : Status{TL_OK};
}

// Stores one record of the seed as it is, a promotion at position `seq`.
Status insert_seed_record(Connection *connection, Kind kind, const unsigned char *record, long long seq,
                          std::string *why)
{
    const bool plus = kind == Kind::plu;
    Params params;
    if (plus)
        params.key(record, connection->format);
    else
        params.number(seq);
    params.bytes(record, record_size(kind));
    Result result(run_sql(connection,
                          plus ? "INSERT INTO plu (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING"
                               : "INSERT INTO promotion (seq, record) VALUES ($1, $2)",
                          params));
    if (result.status() != PGRES_COMMAND_OK)
        return failed_step(connection, result, "cannot store the record", why);
    if (plus && std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0)
        return TL_ALREADY_EXISTS;
    return TL_OK;
}

// Copies the seed's journal entries as they are.
bool load_journal(Connection *connection, const Seed &seed, std::string *why)
{
    Status status = TL_OK;
    const bool read = seed.for_each_entry([&](const JournalEntry &entry) {
        if (status != TL_OK)
            return;
        const int size = record_size(entry.kind);
        Params params;
        params.number(entry.at)
            .text(entry.source.c_str())
            .text(journal_kind(entry.kind))
            .number(entry.key)
            .bytes(entry.before.empty() ? nullptr : entry.before.data(), size)
            .bytes(entry.after.empty() ? nullptr : entry.after.data(), size);
        Result result(run_sql(connection,
                              "INSERT INTO journal (at, source, kind, key, before, after) "
                              "VALUES ($1, $2, $3, $4, $5, $6)",
                              params));
        if (result.status() != PGRES_COMMAND_OK)
            status = failed_step(connection, result, "cannot copy the journal", why);
    }, why);
    return read && status == TL_OK;
}

// Stores the seed's records, promotions from position 1, and its journal.
bool load_seed(Connection *connection, const Seed &seed, std::string *why)
{
    if (!seed.for_each)
        return true;
    for (Kind kind : {Kind::plu, Kind::promotion}) {
        Status status = TL_OK;
        long long seq = 1;
        const bool read = seed.for_each(kind, [&](const unsigned char *record) {
            if (status == TL_OK)
                status = insert_seed_record(connection, kind, record, seq++, why);
        }, why);
        if (status == TL_ALREADY_EXISTS)
            *why = "the records to store hold a plu_number twice";
        if (!read || status != TL_OK)
            return false;
    }
    return !seed.for_each_entry || load_journal(connection, seed, why);
}

// The next free position in the promotions file, with the table locked
// against other appends until the transaction ends.
Status next_promotion_seq(Connection *connection, long long *seq, std::string *why)
{
    if (!exec(connection, "LOCK TABLE promotion IN SHARE ROW EXCLUSIVE MODE", why))
        return TL_DISK_WRITE_ERROR;
    Result result(pq->PQexec(connection->pg, "SELECT coalesce(max(seq), 0) + 1 FROM promotion"));
    if (result.status() != PGRES_TUPLES_OK) {
        const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
        *why = connection->error;
        return status;
    }
    *seq = std::atoll(pq->PQgetvalue(result.get(), 0, 0));
    return TL_OK;
}

// Journals, then removes, every stored record of a kind.
Status remove_all(Connection *connection, Kind kind, const std::string &source, std::string *why)
{
    Params params;
    params.text(source.c_str());
    Result journaled_all(run_sql(connection, journal_all_removed_sql[kind == Kind::plu ? 0 : 1], params));
    if (journaled_all.status() != PGRES_COMMAND_OK)
        return failed_step(connection, journaled_all, "cannot journal the stored records", why);
    return exec(connection, kind == Kind::plu ? "DELETE FROM plu" : "DELETE FROM promotion", why)
               ? Status{TL_OK}
               : (connection_lost(connection) ? Status{TL_COMM_ERROR} : Status{TL_DISK_WRITE_ERROR});
}

// Stores a new PLU in the tool's transaction (5 when the key is taken).
Status add_plu(Connection *connection, const unsigned char *record, const std::string &source, std::string *why)
{
    Params params;
    params.key(record, connection->format)
        .bytes(record, plu::record_size)
        .text(source.c_str())
        .number(plu_key_number(record));
    return tool_change(connection, plu_insert, params, TL_ALREADY_EXISTS, "cannot store the record", why);
}

Status append(Connection *connection, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    if (how.replace)
        status = remove_all(connection, kind, how.source, why);
    long long seq = 0;
    if (status == TL_OK && kind == Kind::promotion)
        status = next_promotion_seq(connection, &seq, why);
    if (status == TL_OK) {
        status = store_each(next, failed, [&](Record *record) {
            if (kind == Kind::plu)
                return add_plu(connection, record->bytes.data(), how.source, why);
            Params params;
            params.number(seq++).bytes(record->bytes.data(), promo::record_size).text(how.source.c_str());
            return tool_change(connection, promo_insert, params, TL_OK, "cannot store the record", why);
        });
    }
    return end_tool_write(connection, status, how, why);
}

// The stored PLU with the record's key, locked until the transaction ends,
// into `stored`.
Status fetch_for_update(Connection *connection, const unsigned char *record, unsigned char *stored, std::string *why)
{
    Params params;
    params.key(record, connection->format);
    Result result(run_sql(connection, "SELECT record FROM plu WHERE key = $1 FOR UPDATE", params));
    if (result.status() != PGRES_TUPLES_OK)
        return failed_step(connection, result, "cannot read the stored record", why);
    return copy_record(result, stored, plu::record_size);
}

Status remove(Connection *connection, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    status = store_each(next, failed, [&](Record *record) {
        // Never a reconnection in the middle: a lost connection ends it.
        const unsigned char *key = record->bytes.data();
        Params params;
        params.key(key, connection->format).text(how.source.c_str()).number(plu_key_number(key));
        return tool_change(connection, plu_delete, params, TL_NOT_FOUND, "cannot delete the record", why);
    });
    return end_tool_write(connection, status, how, why);
}

Status update(Connection *connection, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    UpdateSteps steps;
    steps.fetch = [&](const unsigned char *key, unsigned char *stored) {
        const Status found = fetch_for_update(connection, key, stored, why);
        if (found != TL_DISK_READ_ERROR)
            return found;
        *why = "a stored PLU record is not " + plu_size + " bytes long";
        return Status{TL_DISK_WRITE_ERROR};
    };
    steps.put = [&](const unsigned char *before, const unsigned char *after) {
        if (!before)
            return add_plu(connection, after, how.source, why);
        Params params;
        params.key(after, connection->format)
            .bytes(after, plu::record_size)
            .text(how.source.c_str())
            .number(plu_key_number(after))
            .bytes(before, plu::record_size);
        return tool_change(connection, plu_replace, params, TL_OK, "cannot store the record", why);
    };
    status = update_each(next, merge, failed, steps);
    return end_tool_write(connection, status, how, why);
}

// Every record, streamed a row at a time so that memory does not grow with
// the store.
Status for_each(Connection *connection, Kind kind, const Visit &visit, std::string *why)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    const char *sql =
        kind == Kind::plu ? "SELECT record FROM plu ORDER BY key" : "SELECT record FROM promotion ORDER BY seq";
    if (!pq->PQsendQueryParams(connection->pg, sql, 0, nullptr, nullptr, nullptr, nullptr, 1) ||
        !pq->PQsetSingleRowMode(connection->pg)) {
        *why = "cannot read the store: " + one_line(pq->PQerrorMessage(connection->pg));
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_READ_ERROR;
    }
    const int size = record_size(kind);
    for (PGresult *row; (row = pq->PQgetResult(connection->pg)) != nullptr;) {
        Result result(row);
        if (status != TL_OK)
            continue; // drain what is left
        if (result.status() == PGRES_SINGLE_TUPLE) {
            if (pq->PQgetlength(row, 0, 0) != size) {
                *why = std::string("a ") + kind_name(kind) + " record is not " + std::to_string(size) + " bytes long";
                status = TL_DISK_READ_ERROR;
                continue;
            }
            visit(reinterpret_cast<const unsigned char *>(pq->PQgetvalue(row, 0, 0)));
        } else if (result.status() != PGRES_TUPLES_OK) {
            status = failure(connection, result, TL_DISK_READ_ERROR);
            *why = "cannot read the store: " + connection->error;
        }
    }
    return status;
}

// A journal entry from a row of a journal query (results in binary).
JournalEntry entry_of(const Result &row)
{
    JournalEntry entry;
    entry.at = get_int8(row, 0, 0);
    entry.source.assign(pq->PQgetvalue(row.get(), 0, 1), static_cast<std::size_t>(pq->PQgetlength(row.get(), 0, 1)));
    entry.kind = std::strcmp(pq->PQgetvalue(row.get(), 0, 2), "plu") == 0 ? Kind::plu : Kind::promotion;
    entry.key = get_int8(row, 0, 3);
    for (int column : {4, 5}) {
        if (pq->PQgetisnull(row.get(), 0, column))
            continue;
        const auto *bytes = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(row.get(), 0, column));
        (column == 4 ? entry.before : entry.after).assign(bytes, bytes + pq->PQgetlength(row.get(), 0, column));
    }
    return entry;
}

// The journal's entries, streamed a row at a time.  A store that has no
// journal table yet has no entries.
Status history(Connection *connection, const JournalFilter &filter, const VisitEntry &visit, std::string *why)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    Params params;
    params.number(filter.since).number(filter.until);
    const std::string sql = journal_query(filter, "at, id");
    if (!pq->PQsendQueryParams(connection->pg, sql.c_str(), params.count(), nullptr, params.values(),
                               params.lengths(), params.formats(), 1) ||
        !pq->PQsetSingleRowMode(connection->pg)) {
        *why = "cannot read the journal: " + one_line(pq->PQerrorMessage(connection->pg));
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_READ_ERROR;
    }
    for (PGresult *row; (row = pq->PQgetResult(connection->pg)) != nullptr;) {
        Result result(row);
        if (status != TL_OK)
            continue; // drain what is left
        if (result.status() == PGRES_SINGLE_TUPLE) {
            visit(entry_of(result));
        } else if (result.state() == "42P01") { // undefined_table: no journal yet
            continue;
        } else if (result.status() != PGRES_TUPLES_OK) {
            status = failure(connection, result, TL_DISK_READ_ERROR);
            *why = "cannot read the journal: " + connection->error;
        }
    }
    return status;
}

Status prune(Connection *connection, Micros before, long long *removed, std::string *why)
{
    *removed = 0;
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    Params params;
    params.number(before);
    Result result(run_sql(connection, journal_prune_sql, params));
    if (result.state() == "42P01") // no journal yet: nothing to prune
        return TL_OK;
    if (result.status() != PGRES_COMMAND_OK)
        return failed_step(connection, result, "cannot prune the journal", why);
    *removed = std::atoll(pq->PQcmdTuples(result.get()));
    return TL_OK;
}

std::vector<std::string> check(Connection *connection)
{
    const int format = connection->format;
    const std::string plu_named = std::string("'PLU ' || ") + key_hex[format] + " || ': ";
    // A format-1 key is a bytea of the key's size; a format-2 key a bigint
    // within the 56 bits a key's bytes make.
    const char *key_wrong = format == 1 ? "length(key) <> 7" : "key < 0 OR key >= 72057594037927936";
    // Each query lists what is wrong, one row a problem.
    const std::string probes[] = {
        "SELECT 'the store has ' || count(*) || ' format rows, not 1' FROM tilllink_store HAVING count(*) <> 1",
        "SELECT 'store format ' || format || ', not " + std::to_string(format) +
            "' FROM tilllink_store WHERE format <> " + std::to_string(format),
        "SELECT " + plu_named + "key is not " + key_size + " bytes' FROM plu WHERE " + key_wrong,
        "SELECT " + plu_named + "record is ' || length(record) || ' bytes, not " + plu_size +
            "' FROM plu WHERE length(record) <> " + plu_size,
        "SELECT " + plu_named + "key differs from the record''s first " + key_size +
            " bytes' FROM plu WHERE length(record) = " + plu_size + " AND substr(record, 1, " + key_size + ") <> " +
            key_bytes[format],
        "SELECT 'promotion ' || seq || ': record is ' || length(record) || ' bytes, not " + promotion_size +
            "' FROM promotion WHERE length(record) <> " + promotion_size,
    };
    std::vector<std::string> problems;
    if (ensure_ready(connection) != TL_OK)
        return {"cannot check the store: " + connection->error};
    const auto probe = [&](const std::string &sql) {
        Result result(pq->PQexec(connection->pg, sql.c_str()));
        if (result.status() != PGRES_TUPLES_OK) {
            failure(connection, result, TL_DISK_READ_ERROR);
            problems.push_back("cannot check the store: " + connection->error);
            return;
        }
        for (int row = 0; row < pq->PQntuples(result.get()); ++row)
            problems.emplace_back(pq->PQgetvalue(result.get(), row, 0));
    };
    for (const std::string &sql : probes)
        probe(sql);
    // A store without a journal table yet has nothing to check there.
    Result journaled(pq->PQexec(connection->pg, "SELECT to_regclass('journal') IS NOT NULL"));
    if (journaled.status() == PGRES_TUPLES_OK && pq->PQgetvalue(journaled.get(), 0, 0)[0] == 't')
        probe(journal_probe());
    return problems;
}

int format(const Connection *connection)
{
    return connection->format;
}

// ---- upgrading ---------------------------------------------------------------

// The single number a query gives, or -1 (with the reason in *why).
long long query_number(Connection *connection, const char *sql, std::string *why)
{
    Result result(pq->PQexec(connection->pg, sql));
    if (result.status() != PGRES_TUPLES_OK || pq->PQntuples(result.get()) != 1) {
        failure(connection, result, TL_DISK_WRITE_ERROR);
        *why = connection->error;
        return -1;
    }
    return std::atoll(pq->PQgetvalue(result.get(), 0, 0));
}

// Converts an open format-1 store to format 2 in one transaction, so that
// it is all done or not at all: the PLUs are copied into a new table keyed
// by number, compared with the old one and put in its place.
Upgrade upgrade_open(Connection *connection, const std::string &shown, std::string *why)
{
    // The tables are locked first, so that no session starts using them;
    // then any other session connected to the database refuses the
    // upgrade, as its statements were made for the old key.
    bool done = exec(connection, "BEGIN", why) &&
                exec(connection, "LOCK TABLE tilllink_store, plu, promotion IN ACCESS EXCLUSIVE MODE", why);
    if (done) {
        // A session whose client has just closed it ends a moment later, so
        // sessions are counted again for a while before giving up.
        long long others = 0;
        for (int look = 0; look < 20; ++look) {
            // The activity view is a snapshot taken once a transaction.
            if (!exec(connection, "SELECT pg_stat_clear_snapshot()", why)) {
                others = -1;
                break;
            }
            others = query_number(connection,
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                  "pid <> pg_backend_pid() AND backend_type = 'client backend'",
                                  why);
            if (others <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done = others == 0;
        if (others > 0)
            *why = "store " + shown + " is open in another process; close it there and upgrade again";
    }
    if (done)
        done = exec(connection, plu_table_sql("plu_upgrade"), why) &&
               exec(connection,
                    "INSERT INTO plu_upgrade (key, record) "
                    "SELECT ('x' || encode(key, 'hex'))::bit(56)::bigint, record FROM plu",
                    why);
    if (done) {
        const long long differ = query_number(connection,
                                              "SELECT ((SELECT count(*) FROM plu) <> (SELECT count(*) FROM "
                                              "plu_upgrade) OR EXISTS (SELECT 1 FROM plu LEFT JOIN plu_upgrade AS n "
                                              "USING (record) WHERE n.key IS NULL))::integer",
                                              why);
        done = differ == 0;
        if (differ > 0)
            *why = "the converted PLU table differs from the old one";
    }
    done = done && exec(connection, "DROP TABLE plu", why) &&
           exec(connection, "ALTER TABLE plu_upgrade RENAME TO plu", why) &&
           exec(connection, "ALTER INDEX plu_upgrade_pkey RENAME TO plu_pkey", why) &&
           exec(connection, "UPDATE tilllink_store SET format = " + std::to_string(newest_format), why) &&
           exec(connection, "COMMIT", why);
    if (!done && !connection_lost(connection)) {
        std::string ignored;
        exec(connection, "ROLLBACK", &ignored);
    }
    return done ? Upgrade::done : Upgrade::failed;
}

OpenFailure open_store(const std::string &uri, const Seed *seed, Connection **out, std::string *why);

Upgrade upgrade_store(const std::string &uri, std::string *why)
{
    Connection *connection = nullptr;
    if (open_store(uri, nullptr, &connection, why) != OpenFailure::none)
        return Upgrade::failed;
    const Upgrade upgraded =
        connection->format == newest_format ? Upgrade::already : upgrade_open(connection, shown_name(uri), why);
    close_connection(connection);
    return upgraded;
}

std::string last_error(const Connection *connection)
{
    return connection->error;
}

// ---- opening and making stores -------------------------------------------------

// A connection to the database, the session set up (the statements are
// prepared once the store is known to be there).
OpenFailure connect_database(const std::string &uri, Connection *connection, std::string *why)
{
    connection->uri = uri;
    connection->pg = connect_to(uri);
    if (connection_lost(connection)) {
        *why = "cannot connect to " + shown_name(uri) + ": " + one_line(pq->PQerrorMessage(connection->pg));
        return connect_failure(uri);
    }
    pq->PQsetNoticeProcessor(connection->pg, ignore_notice, nullptr);
    return OpenFailure::none;
}

OpenFailure open_store(const std::string &uri, const Seed *seed, Connection **out, std::string *why)
{
    *out = nullptr;
    // A server store is made by tillstore init, never on first use.
    (void)seed;
    if (!pq && !(pq = load_libpq(why)))
        return OpenFailure::refused;
    Connection *connection = new Connection;
    OpenFailure failed = connect_database(uri, connection, why);
    if (failed == OpenFailure::none)
        failed = verify(connection, shown_name(uri), why);
    if (failed == OpenFailure::none && !set_up_session(connection)) {
        *why = shown_name(uri) + ": " + connection->error;
        failed = connection_lost(connection) ? OpenFailure::unreachable : OpenFailure::refused;
    }
    if (failed != OpenFailure::none) {
        close_connection(connection);
        return failed;
    }
    *out = connection;
    return OpenFailure::none;
}

bool create_store(const std::string &uri, const Seed &seed, std::string *why)
{
    if (!pq && !(pq = load_libpq(why)))
        return false;
    Connection connection;
    const std::string shown = shown_name(uri);
    bool made = connect_database(uri, &connection, why) == OpenFailure::none;
    if (made)
        made = exec(&connection, "BEGIN", why);
    if (made) {
        std::string look = "SELECT ";
        for (const char *table : table_names)
            look += std::string(table == table_names[0] ? "" : ", ") + "to_regclass('" + table + "') IS NOT NULL";
        Result found(pq->PQexec(connection.pg, look.c_str()));
        if (found.status() != PGRES_TUPLES_OK) {
            failure(&connection, found, TL_DISK_WRITE_ERROR);
            *why = shown + ": " + connection.error;
            made = false;
        }
        for (int column = 0; made && column < static_cast<int>(std::size(table_names)); ++column) {
            if (pq->PQgetvalue(found.get(), 0, column)[0] == 't') {
                *why = shown + " already holds a table " + table_names[column];
                made = false;
            }
        }
    }
    if (made)
        made = exec(&connection, schema_sql, why);
    connection.format = newest_format;
    if (made)
        made = load_seed(&connection, seed, why);
    if (made)
        made = exec(&connection, "COMMIT", why);
    if (!made && connection.pg && !connection_lost(&connection)) {
        std::string ignored;
        exec(&connection, "ROLLBACK", &ignored);
    }
    pq->PQfinish(connection.pg);
    return made;
}

} // namespace

const Backend postgres_backend = {
    .open = open_store,
    .create = create_store,
    .close = close_connection,
    .read_plu = read_plu,
    .insert_plu = insert_plu,
    .delete_plu = delete_plu,
    .write_plu_part = write_plu_part,
    .first_promotion = first_promotion,
    .next_promotion = next_promotion,
    .mark_promotion = mark_promotion,
    .append = append,
    .update = update,
    .remove = remove,
    .for_each = for_each,
    .history = history,
    .prune = prune,
    .check = check,
    .format = format,
    .upgrade = upgrade_store,
    .last_error = last_error,
};

} // namespace store
