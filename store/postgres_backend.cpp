// The PostgreSQL backend: a store is the tables plu, promotion and
// tilllink_store of one database, reached through libpq, so that any
// number of processes on any number of machines share it.
//
// Each library operation is one prepared statement, so one round trip and,
// for a write, one transaction of its own, committed with
// synchronous_commit on.  A lost connection fails the call that finds it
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
// Both are read and written; tillstore upgrade turns 1 into 2.
constexpr int oldest_format = 1;
constexpr int newest_format = 2;

// How long a statement waits for another session's lock (lock_timeout).
constexpr const char *lock_timeout = "4s";

const std::string plu_size = std::to_string(plu::record_size);
const std::string key_size = std::to_string(plu::key_size);
const std::string promotion_size = std::to_string(promo::record_size);

// The store's tables; a database holding any of them is not made into a
// store again.
constexpr const char *table_names[] = {"tilllink_store", "plu", "promotion"};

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

const std::string schema_sql =
    "CREATE TABLE tilllink_store (format integer NOT NULL);"
    "INSERT INTO tilllink_store (format) VALUES (" + std::to_string(newest_format) + ");" +
    plu_table_sql("plu") +
    "CREATE TABLE promotion ("
    "  seq bigint PRIMARY KEY,"
    "  record bytea NOT NULL CHECK (length(record) = " + promotion_size + "));";

// ---- statements prepared on every connection -----------------------------

enum Stmt {
    plu_delete,
    plu_insert,
    plu_write_part,
    promo_first,
    promo_after,
    promo_mark,
    stmt_count
};

struct Statement {
    const char *name;
    std::string sql;
};

// get_byte and overlay count from 0 and 1.
const Statement statements[stmt_count] = {
    {"plu_delete", "DELETE FROM plu WHERE key = $1"},
    {"plu_insert", "INSERT INTO plu (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING"},
    // The record is read, changed and written in one statement, under the
    // row's lock.
    {"plu_write_part",
     "UPDATE plu SET record = overlay(record PLACING $2 FROM $3::integer + 1 FOR $4::integer) WHERE key = $1 "
     "RETURNING record"},
    {"promo_first", "SELECT record, seq FROM promotion ORDER BY seq LIMIT 1"},
    {"promo_after", "SELECT record, seq FROM promotion WHERE seq > $1 ORDER BY seq LIMIT 1"},
    // A record already marked is not written, so a walk over marked
    // records takes no row lock.
    {"promo_mark", "UPDATE promotion SET record = overlay(record PLACING '\\x31'::bytea FROM " +
                       std::to_string(promo::display_mark + 1) + " FOR 1) WHERE seq = $1 AND get_byte(record, " +
                       std::to_string(promo::display_mark) + ") <> 49"},
};

// The PLU reads are prepared under these names, by seek_index.
constexpr const char *seek_names[seek_count] = {"seek_0", "seek_1", "seek_2", "seek_3", "seek_4"};

} // namespace

struct Connection {
    std::string uri;  // as given; never shown
    PGconn *pg = nullptr;
    int format = 0;
    bool ready = false; // connected, the session set up and the statements prepared
    std::string error; // why the last call failed, for the caller to show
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
    for (const Statement &statement : statements) {
        if (!prepare(connection, statement.name, statement.sql.c_str()))
            return false;
    }
    for (const SeekQuery &query : seek_queries) {
        if (!prepare(connection, seek_names[seek_index(query.seek)], query.sql))
            return false;
    }
    connection->ready = true;
    return true;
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

void close_connection(Connection *connection)
{
    if (!connection)
        return;
    pq->PQfinish(connection->pg);
    delete connection;
}

// ---- parameters ------------------------------------------------------------

// Runs a prepared statement; each parameter is sent in the format
// `formats` gives (1 binary, 0 text), and the results come in binary.
PGresult *run(Connection *connection, Stmt id, int count, const char *const *values, const int *lengths,
              const int *formats)
{
    return pq->PQexecPrepared(connection->pg, statements[id].name, count, values, lengths, formats, 1);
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

// A PLU key as a binary parameter, as the store's format keeps it: format 1
// a bytea of the key's bytes; format 2 a bigint, whose binary form is 8
// bytes big-endian, so a zero byte and then the key's bytes.
class KeyParameter {
public:
    KeyParameter(const unsigned char *key, int format)
    {
        if (!key) { // no key to send
            value_ = nullptr;
            length_ = 0;
        } else if (format == 1) {
            value_ = reinterpret_cast<const char *>(key);
            length_ = plu::key_size;
        } else {
            bytes_[0] = 0;
            std::memcpy(bytes_ + 1, key, plu::key_size);
            value_ = bytes_;
            length_ = sizeof bytes_;
        }
    }
    const char *value() const { return value_; }
    int length() const { return length_; }

private:
    char bytes_[8];
    const char *value_;
    int length_;
};

// ---- the library's operations ----------------------------------------------

Status read_plu(Connection *connection, Seek seek, const unsigned char *key, unsigned char *out)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    const KeyParameter bound(seek == Seek::last ? nullptr : key, connection->format);
    const char *values[] = {bound.value()};
    const int lengths[] = {bound.length()};
    const int formats[] = {1};
    Result result(pq->PQexecPrepared(connection->pg, seek_names[seek_index(seek)], seek == Seek::last ? 0 : 1, values,
                                 lengths, formats, 1));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_READ_ERROR);
    return copy_record(result, out, plu::record_size);
}

// A one-statement change on the connection as it is (inside the caller's
// transaction, if any); `none` is the status when it changed no row.
Status run_change(Connection *connection, Stmt id, const unsigned char *key, const unsigned char *record,
                  Status none)
{
    const KeyParameter bound(key, connection->format);
    const char *values[] = {bound.value(), reinterpret_cast<const char *>(record)};
    const int lengths[] = {bound.length(), plu::record_size};
    const int formats[] = {1, 1};
    Result result(run(connection, id, record ? 2 : 1, values, lengths, formats));
    if (result.status() != PGRES_COMMAND_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    return std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0 ? none : Status{TL_OK};
}

// The same as a call of its own, connecting first when it must.
Status change_plu(Connection *connection, Stmt id, const unsigned char *key, const unsigned char *record,
                  Status none)
{
    const Status status = ensure_ready(connection);
    return status == TL_OK ? run_change(connection, id, key, record, none) : status;
}

Status insert_plu(Connection *connection, const unsigned char *record)
{
    return change_plu(connection, plu_insert, record, record, TL_ALREADY_EXISTS);
}

Status delete_plu(Connection *connection, const unsigned char *key)
{
    return change_plu(connection, plu_delete, key, nullptr, TL_NOT_FOUND);
}

Status write_plu_part(Connection *connection, const unsigned char *record, unsigned offset, unsigned length,
                      unsigned char *stored)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    const std::string from = std::to_string(offset);
    const std::string count = std::to_string(length);
    const KeyParameter bound(record, connection->format);
    const char *values[] = {bound.value(), reinterpret_cast<const char *>(record + offset), from.c_str(),
                            count.c_str()};
    const int lengths[] = {bound.length(), static_cast<int>(length), 0, 0};
    const int formats[] = {1, 1, 0, 0};
    Result result(run(connection, plu_write_part, 4, values, lengths, formats));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    status = copy_record(result, stored, plu::record_size);
    // Like every write, one that meets a damaged record fails as a write.
    return status == TL_DISK_READ_ERROR ? Status{TL_DISK_WRITE_ERROR} : status;
}

// A promotions query after position `after` (when `bound`), into `out`.
Status fetch_promotion(Connection *connection, Stmt id, bool bound, long long after, unsigned char *out,
                       long long *position)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    const std::string text = std::to_string(after);
    const char *values[] = {text.c_str()};
    Result result(run(connection, id, bound ? 1 : 0, values, nullptr, nullptr));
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

Status mark_promotion(Connection *connection, long long position)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    const std::string text = std::to_string(position);
    const char *values[] = {text.c_str()};
    Result result(run(connection, promo_mark, 1, values, nullptr, nullptr));
    if (result.status() != PGRES_COMMAND_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    return TL_OK;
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
    const Status status = ensure_ready(connection);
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

// Stores one record inside the caller's transaction: a PLU by key (5 when
// the key is taken), a promotion at position `seq`.
Status insert_record(Connection *connection, Kind kind, const unsigned char *record, int size, long long seq,
                     std::string *why)
{
    const bool plus = kind == Kind::plu;
    const char *sql = plus ? "INSERT INTO plu (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING"
                           : "INSERT INTO promotion (seq, record) VALUES ($1, $2)";
    const std::string position = std::to_string(seq);
    const KeyParameter bound(record, connection->format);
    const char *values[] = {plus ? bound.value() : position.c_str(), reinterpret_cast<const char *>(record)};
    const int lengths[] = {plus ? bound.length() : 0, size};
    const int formats[] = {plus ? 1 : 0, 1};
    Result result(pq->PQexecParams(connection->pg, sql, 2, nullptr, values, lengths, formats, 0));
    if (result.status() != PGRES_COMMAND_OK) {
        const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
        *why = "cannot store the record: " + connection->error;
        return status;
    }
    if (plus && std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0)
        return TL_ALREADY_EXISTS;
    return TL_OK;
}

// Stores the seed's records, promotions from position 1.
bool load_seed(Connection *connection, const Seed &seed, std::string *why)
{
    if (!seed.for_each)
        return true;
    for (Kind kind : {Kind::plu, Kind::promotion}) {
        Status status = TL_OK;
        long long seq = 1;
        const bool read = seed.for_each(kind, [&](const unsigned char *record) {
            if (status == TL_OK)
                status = insert_record(connection, kind, record, record_size(kind), seq++, why);
        }, why);
        if (status == TL_ALREADY_EXISTS)
            *why = "the records to store hold a plu_number twice";
        if (!read || status != TL_OK)
            return false;
    }
    return true;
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

Status append(Connection *connection, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    if (how.replace && !exec(connection, kind == Kind::plu ? "DELETE FROM plu" : "DELETE FROM promotion", why))
        status = connection_lost(connection) ? Status{TL_COMM_ERROR} : Status{TL_DISK_WRITE_ERROR};
    long long seq = 0;
    if (status == TL_OK && kind == Kind::promotion)
        status = next_promotion_seq(connection, &seq, why);
    if (status == TL_OK) {
        status = store_each(next, failed, [&](Record *record) {
            return insert_record(connection, kind, record->bytes.data(), static_cast<int>(record->bytes.size()),
                                 seq++, why);
        });
    }
    return end_tool_write(connection, status, how, why);
}

// The stored PLU with the record's key, locked until the transaction ends,
// into `stored`.
Status fetch_for_update(Connection *connection, const unsigned char *record, unsigned char *stored, std::string *why)
{
    const KeyParameter bound(record, connection->format);
    const char *values[] = {bound.value()};
    const int lengths[] = {bound.length()};
    const int formats[] = {1};
    Result result(pq->PQexecParams(connection->pg, "SELECT record FROM plu WHERE key = $1 FOR UPDATE", 1, nullptr,
                                   values, lengths, formats, 1));
    if (result.status() != PGRES_TUPLES_OK) {
        const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
        *why = "cannot read the stored record: " + connection->error;
        return status;
    }
    return copy_record(result, stored, plu::record_size);
}

Status replace_plu(Connection *connection, const unsigned char *record, std::string *why)
{
    const KeyParameter bound(record, connection->format);
    const char *values[] = {bound.value(), reinterpret_cast<const char *>(record)};
    const int lengths[] = {bound.length(), plu::record_size};
    const int formats[] = {1, 1};
    Result result(pq->PQexecParams(connection->pg, "UPDATE plu SET record = $2 WHERE key = $1", 2, nullptr, values,
                                   lengths, formats, 0));
    if (result.status() == PGRES_COMMAND_OK)
        return TL_OK;
    const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
    *why = "cannot store the record: " + connection->error;
    return status;
}

Status remove(Connection *connection, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    status = store_each(next, failed, [&](Record *record) {
        // Never a reconnection in the middle: a lost connection ends it.
        const Status deleted = run_change(connection, plu_delete, record->bytes.data(), nullptr, TL_NOT_FOUND);
        if (deleted != TL_OK && deleted != TL_NOT_FOUND)
            *why = "cannot delete the record: " + connection->error;
        return deleted;
    });
    return end_tool_write(connection, status, how, why);
}

Status update(Connection *connection, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    unsigned char stored[plu::record_size];
    status = store_each(next, failed, [&](Record *record) {
        const Status found = fetch_for_update(connection, record->bytes.data(), stored, why);
        if (found == TL_DISK_READ_ERROR) {
            *why = "a stored PLU record is not " + plu_size + " bytes long";
            return Status{TL_DISK_WRITE_ERROR};
        }
        if (found != TL_OK && found != TL_NOT_FOUND)
            return found;
        merge(found == TL_OK ? stored : nullptr, record);
        return found == TL_OK ? replace_plu(connection, record->bytes.data(), why)
                              : insert_record(connection, Kind::plu, record->bytes.data(), plu::record_size, 0, why);
    });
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
    for (const std::string &sql : probes) {
        Result result(pq->PQexec(connection->pg, sql.c_str()));
        if (result.status() != PGRES_TUPLES_OK) {
            failure(connection, result, TL_DISK_READ_ERROR);
            problems.push_back("cannot check the store: " + connection->error);
            continue;
        }
        for (int row = 0; row < pq->PQntuples(result.get()); ++row)
            problems.emplace_back(pq->PQgetvalue(result.get(), row, 0));
    }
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
        Result found(pq->PQexec(connection.pg, "SELECT to_regclass('tilllink_store') IS NOT NULL, "
                                           "to_regclass('plu') IS NOT NULL, to_regclass('promotion') IS NOT NULL"));
        if (found.status() != PGRES_TUPLES_OK) {
            failure(&connection, found, TL_DISK_WRITE_ERROR);
            *why = shown + ": " + connection.error;
            made = false;
        }
        for (int column = 0; made && column < 3; ++column) {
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
    .check = check,
    .format = format,
    .upgrade = upgrade_store,
    .last_error = last_error,
};

} // namespace store
