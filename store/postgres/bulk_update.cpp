// The tool's updates in bulk (import --update): records are taken a batch
// at a time, and each batch costs two round trips, not two a record.  An
// update needs each stored record back before it can make the new one
// (merge() works on it, on the client, where the dry run lists the
// changes), so COPY cannot carry it: the batch's reads are sent at once in
// pipeline mode, each `SELECT ... FOR UPDATE`, then its writes, each with
// its journal entry, the same way.  Memory holds one batch.
#include "postgres_store.h"

#include <cstring>

namespace store::postgres {

namespace {

constexpr std::size_t batch_size = 1000;

constexpr const char *fetch_name = "tool_fetch";
constexpr const char *fetch_sql = "SELECT record FROM plu WHERE key = $1 FOR UPDATE";

// The results of `count` statements sent in the pipeline, then its sync:
// each statement's result goes to `take` (i, the result).  False when the
// connection broke.
template <typename Take>
bool take_results(Connection *connection, std::size_t count, Take take)
{
    for (std::size_t i = 0; i < count; ++i) {
        PGresult *got = next_result(connection);
        if (!got)
            return false;
        {
            Result result(got);
            take(i, result);
        }
        while ((got = next_result(connection)) != nullptr) // the statement's end
            pq->PQclear(got);
        if (!connection->pg)
            return false;
    }
    PGresult *sync = next_result(connection);
    const bool synced = sync && pq->PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    pq->PQclear(sync);
    return synced;
}

// Sends the pipeline's sync and what is queued.
bool sync_sent(Connection *connection)
{
    return pq->PQpipelineSync(connection->pg) == 1 && flush_sent(connection);
}

// Reads the stored PLU of each record of the batch, locked until the
// transaction ends: stored[i] empty when there is none.
Status fetch_batch(Connection *connection, const std::vector<Record> &batch,
                   std::vector<std::vector<unsigned char>> *stored, Record *failed, std::string *why)
{
    for (const Record &record : batch) {
        Params params;
        params.key(record.bytes.data(), connection->format);
        pq->PQsendQueryPrepared(connection->pg, fetch_name, params.count(), params.values(), params.lengths(),
                                params.formats(), 1);
    }
    if (!sync_sent(connection))
        return TL_COMM_ERROR;
    Status status = TL_OK;
    stored->assign(batch.size(), {});
    const bool taken = take_results(connection, batch.size(), [&](std::size_t i, const Result &result) {
        if (status != TL_OK)
            return;
        if (result.status() != PGRES_TUPLES_OK) {
            status = failed_step(connection, result, "cannot read the stored record", why);
            *failed = batch[i];
            return;
        }
        if (pq->PQntuples(result.get()) == 0)
            return;
        if (pq->PQgetlength(result.get(), 0, 0) != plu::record_size) {
            *why = "a stored PLU record is not " + plu_size() + " bytes long";
            status = TL_DISK_WRITE_ERROR;
            *failed = batch[i];
            return;
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(result.get(), 0, 0));
        (*stored)[i].assign(bytes, bytes + plu::record_size);
    });
    return taken ? status : Status{TL_COMM_ERROR};
}

// Merges each record over its stored PLU and stores what changed, each
// with its journal entry, in file order.
Status put_batch(Connection *connection, std::vector<Record> *batch,
                 const std::vector<std::vector<unsigned char>> &stored, const Merge &merge, const std::string &source,
                 Record *failed, std::string *why)
{
    std::vector<std::size_t> sent; // the batch's records written, in order
    for (std::size_t i = 0; i < batch->size(); ++i) {
        Record &record = (*batch)[i];
        const unsigned char *before = stored[i].empty() ? nullptr : stored[i].data();
        merge(before, &record);
        const unsigned char *after = record.bytes.data();
        if (before && std::memcmp(before, after, plu::record_size) == 0)
            continue; // nothing changes
        Params params;
        params.key(after, connection->format).bytes(after, plu::record_size).text(source.c_str());
        params.number(plu_key_number(after));
        if (before)
            params.bytes(before, plu::record_size);
        const Stmt id = before ? plu_replace : plu_insert;
        pq->PQsendQueryPrepared(connection->pg, statements[id].name, params.count(), params.values(),
                                params.lengths(), params.formats(), 1);
        sent.push_back(i);
    }
    if (!sync_sent(connection))
        return TL_COMM_ERROR;
    Status status = TL_OK;
    const bool taken = take_results(connection, sent.size(), [&](std::size_t n, const Result &result) {
        if (status != TL_OK)
            return;
        const Record &record = (*batch)[sent[n]];
        if (result.status() != PGRES_COMMAND_OK) {
            status = failed_step(connection, result, "cannot store the record", why);
            *failed = record;
        } else if (std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0) {
            status = TL_ALREADY_EXISTS; // added by another session meanwhile
            *failed = record;
        }
    });
    return taken ? status : Status{TL_COMM_ERROR};
}

// One batch: its reads, then its writes, in pipeline mode.
Status update_batch(Connection *connection, std::vector<Record> *batch, const Merge &merge,
                    const std::string &source, Record *failed, std::string *why)
{
    if (pq->PQenterPipelineMode(connection->pg) != 1) {
        *why = "cannot send the records: " + one_line(pq->PQerrorMessage(connection->pg));
        return TL_DISK_WRITE_ERROR;
    }
    std::vector<std::vector<unsigned char>> stored;
    Status status = fetch_batch(connection, *batch, &stored, failed, why);
    if (status == TL_OK)
        status = put_batch(connection, batch, stored, merge, source, failed, why);
    if (connection->pg && pq->PQexitPipelineMode(connection->pg) != 1 && status == TL_OK)
        status = TL_DISK_WRITE_ERROR;
    if (status == TL_COMM_ERROR && why->empty())
        *why = "cannot store the records: " + connection->error;
    return status;
}

} // namespace

Status update(store::Connection *handle, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    if (!connection->fetch_prepared) {
        Result prepared(prepare_sql(connection, fetch_name, fetch_sql));
        if (prepared.ok())
            connection->fetch_prepared = true;
        else
            status = failed_step(connection, prepared, "cannot read the stored records", why);
    }
    std::vector<Record> batch;
    int got = 1;
    while (status == TL_OK && got > 0) {
        batch.clear();
        Record record;
        while (batch.size() < batch_size && (got = next(&record)) > 0)
            batch.push_back(std::move(record));
        if (!batch.empty())
            status = update_batch(connection, &batch, merge, how.source, failed, why);
    }
    if (status == TL_OK && got < 0)
        status = source_failed;
    return end_tool_write(connection, status, how, why);
}

} // namespace store::postgres
