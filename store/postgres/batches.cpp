// Statements over a batch of records sent as one parameter: the bulk
// writes that need each record read or written by its key (an update, a
// deletion) send a few thousand at a time this way, a statement a batch.
// The row count is a parameter too, so that the server reads each record
// by its key, whatever it knows of the tables.
#include "postgres_store.h"

namespace store::postgres {

namespace {

// $1 holds the batch's items one after another, $2 says how many; n
// counts them from 0.
const std::string each_of_batch = "generate_series(0, $2::bigint - 1) AS n";

// The bytes of item n that are `size` long, from items `stride` long.
std::string nth_of_batch(int stride, int size)
{
    return "substr($1::bytea, (n * " + std::to_string(stride) + " + 1)::integer, " + std::to_string(size) + ")";
}

// The PLU table's key from SQL giving a key's bytes.
std::string stored_key_of(int format, const std::string &bytes)
{
    return format == 1 ? bytes : key_number_sql(bytes);
}

// The stored PLU of each key ($1 the keys), with the key's place in the
// batch, locked until the transaction ends.
std::string fetch_sql(int format)
{
    return "SELECT n, p.record FROM " + each_of_batch + " JOIN plu AS p ON p.key = " +
           stored_key_of(format, nth_of_batch(plu::key_size, plu::key_size)) + " FOR UPDATE OF p";
}

// Writes each record ($1 the records, $3 the source, $4 a byte a record:
// 1 for a new PLU): over the stored PLU with its key, or as a new PLU,
// each journaled with the record it replaced, in the batch's order.  Every
// part sees the table as the statement found it, so the journal reads the
// records before.  A row with the key of each PLU added.
std::string write_sql(int format)
{
    const std::string key = stored_key_of(format, "substr(b.after, 1, " + key_size() + ")");
    return "WITH b AS MATERIALIZED (SELECT n, " + nth_of_batch(plu::record_size, plu::record_size) +
           " AS after, get_byte($4::bytea, n::integer) = 1 AS added FROM " + each_of_batch + "), "
           "replaced AS (UPDATE plu SET record = b.after FROM b WHERE NOT b.added AND plu.key = " + key + "), "
           "entries AS (INSERT INTO journal (source, kind, key, before, after) SELECT $3::text, 'plu', " +
           key_number_sql("substr(b.after, 1, " + key_size() + ")") + ", p.record, " + after_kept(format, "b.after") +
           " FROM b LEFT JOIN plu AS p "
           "ON NOT b.added AND p.key = " + key + " ORDER BY b.n) "
           "INSERT INTO plu (key, record) SELECT " + key + ", b.after FROM b WHERE b.added ON CONFLICT (key) DO "
           "NOTHING RETURNING key";
}

// Deletes the PLU with each key ($1 the keys), journaled with its record
// in the batch's order ($3 the source); a row with the place of each one
// deleted.
std::string remove_sql(int format)
{
    return "WITH gone AS (DELETE FROM plu USING " + each_of_batch + " WHERE plu.key = " +
           stored_key_of(format, nth_of_batch(plu::key_size, plu::key_size)) +
           " RETURNING n, plu.record), entries AS (INSERT INTO journal (source, kind, key, before, after) SELECT "
           "$3::text, 'plu', " + key_number_sql("substr(record, 1, " + key_size() + ")") + ", record, " +
           none_after(format) + " FROM gone ORDER BY n) SELECT n FROM gone";
}

struct BatchStatement {
    const char *name;
    std::string (*sql)(int format);
};

const BatchStatement batch_statements[batch_stmt_count] = {
    {"batch_fetch", fetch_sql},
    {"batch_write", write_sql},
    {"batch_remove", remove_sql},
};

} // namespace

Status each_batch(const RecordSource &next, const std::function<Status(std::vector<Record> *batch)> &write)
{
    std::vector<Record> batch;
    Status status = TL_OK;
    for (int got = 1; status == TL_OK && got > 0;) {
        batch.clear();
        Record record;
        while (batch.size() < batch_size && (got = next(&record)) > 0)
            batch.push_back(std::move(record));
        if (!batch.empty())
            status = write(&batch);
        if (status == TL_OK && got < 0)
            status = source_failed;
    }
    return status;
}

std::string keys_of(const std::vector<Record> &batch)
{
    std::string keys;
    keys.reserve(batch.size() * plu::key_size);
    for (const Record &record : batch)
        keys.append(reinterpret_cast<const char *>(record.bytes.data()), plu::key_size);
    return keys;
}

Status prepare_batches(Connection *connection, std::string *why)
{
    // A plan made for each batch would copy the batch (megabytes) into
    // itself, several times over; the generic plan reads by key anyway.
    // A batch's journal entries are sorted into its order in memory.
    if (!exec(connection, "SET LOCAL plan_cache_mode = force_generic_plan; SET LOCAL work_mem = '64MB'", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    for (int id = 0; id < batch_stmt_count && !connection->batches_prepared; ++id) {
        const BatchStatement &statement = batch_statements[id];
        Result prepared(prepare_sql(connection, statement.name, statement.sql(connection->format).c_str()));
        if (!prepared.ok())
            return failed_step(connection, prepared, "cannot prepare the bulk write", why);
    }
    connection->batches_prepared = true;
    return TL_OK;
}

PGresult *run_over(Connection *connection, BatchStmt id, const std::string &items, int size, const char *source,
                   const std::string *marks)
{
    Params params;
    params.bytes(items.data(), static_cast<int>(items.size()))
        .number(static_cast<long long>(items.size() / static_cast<std::size_t>(size)));
    if (source)
        params.text(source);
    if (marks)
        params.bytes(marks->data(), static_cast<int>(marks->size()));
    return run_prepared(connection, batch_statements[id].name, params);
}

} // namespace store::postgres
