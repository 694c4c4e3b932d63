// The tool's updates in bulk (import --update).  An update needs each
// stored record back before it can make the new one (merge() works on it,
// on the client, where the dry run lists the changes), so the records go a
// batch at a time, and a batch costs two round trips whatever its size:
// one statement reads the batch's stored PLUs, locked until the
// transaction ends; one writes the records merge() changes, each over its
// stored PLU or as a new one, with its journal entry.  Each takes the
// batch's keys or records as one parameter (batches.cpp).  Not COPY, which
// only adds rows: these replace stored ones, and the statement that
// replaces each reads it as it was for its journal entry.  A statement a
// record (even pipelined) spent most of its time on each statement's own
// cost.  Memory holds one batch.
#include "postgres_store.h"

#include <cstring>
#include <unordered_set>

namespace store::postgres {

namespace {

// Reads the stored PLU of each record of the batch: stored[i] empty when
// there is none.
Status fetch_batch(Connection *connection, const std::vector<Record> &batch,
                   std::vector<std::vector<unsigned char>> *stored, std::string *why)
{
    Result result(run_over(connection, batch_fetch, keys_of(batch), plu::key_size));
    if (result.status() != PGRES_TUPLES_OK)
        return failed_step(connection, result, "cannot read the stored records", why);
    stored->assign(batch.size(), {});
    for (int row = 0; row < pq->PQntuples(result.get()); ++row) {
        const long long n = get_int8(result, row, 0);
        if (n < 0 || n >= static_cast<long long>(batch.size()))
            continue;
        if (pq->PQgetlength(result.get(), row, 1) != plu::record_size) {
            *why = "a stored PLU record is not " + plu_size() + " bytes long";
            return TL_DISK_WRITE_ERROR;
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(result.get(), row, 1));
        (*stored)[static_cast<std::size_t>(n)].assign(bytes, bytes + plu::record_size);
    }
    return TL_OK;
}

// What a batch writes: the records that change, one after another, a
// byte for each (1 for a new PLU), and the place in the batch of each new
// one.
struct Writes {
    std::string records;
    std::string marks;
    std::vector<std::size_t> added_at;
};

// Merges each record of the batch over its stored PLU.
void merge_batch(std::vector<Record> *batch, const std::vector<std::vector<unsigned char>> &stored,
                 const Merge &merge, Writes *writes)
{
    for (std::size_t i = 0; i < batch->size(); ++i) {
        Record &record = (*batch)[i];
        const unsigned char *before = stored[i].empty() ? nullptr : stored[i].data();
        merge(before, &record);
        const unsigned char *after = record.bytes.data();
        if (before && std::memcmp(before, after, plu::record_size) == 0)
            continue; // nothing changes
        writes->records.append(reinterpret_cast<const char *>(after), plu::record_size);
        writes->marks.push_back(before ? '\0' : '\1');
        if (!before)
            writes->added_at.push_back(i);
    }
}

// Writes the records that change, each with its journal entry.  A key
// another session added since the batch was read fails the update as a
// key stored already, at the first such record.
Status write_batch(Connection *connection, const std::vector<Record> &batch, const Writes &writes,
                   const std::string &source, Record *failed, std::string *why)
{
    if (writes.records.empty())
        return TL_OK;
    Result written(run_over(connection, batch_write, writes.records, plu::record_size, source.c_str(), &writes.marks));
    if (written.status() != PGRES_TUPLES_OK)
        return failed_step(connection, written, "cannot store the records", why);
    std::unordered_set<long long> added; // key numbers
    for (int row = 0; row < pq->PQntuples(written.get()); ++row) {
        const auto *key = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(written.get(), row, 0));
        added.insert(connection->format == 1 ? plu_key_number(key) : get_int8(written, row, 0));
    }
    for (std::size_t at : writes.added_at) {
        if (added.count(plu_key_number(batch[at].bytes.data())) == 0) {
            *failed = batch[at];
            return TL_ALREADY_EXISTS;
        }
    }
    return TL_OK;
}

// One batch: its stored PLUs read, merged with and written.
Status update_batch(Connection *connection, std::vector<Record> *batch, const Merge &merge,
                    const std::string &source, Record *failed, std::string *why)
{
    std::vector<std::vector<unsigned char>> stored;
    Status status = fetch_batch(connection, *batch, &stored, why);
    if (status != TL_OK)
        return status;
    Writes writes;
    merge_batch(batch, stored, merge, &writes);
    return write_batch(connection, *batch, writes, source, failed, why);
}

} // namespace

Status update(store::Connection *handle, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = begin_tool_write(connection, why);
    if (status == TL_OK)
        status = prepare_batches(connection, why);
    if (status == TL_OK)
        status = each_batch(next, [&](std::vector<Record> *batch) {
            return update_batch(connection, batch, merge, how.source, failed, why);
        });
    return end_tool_write(connection, status, how, why);
}

} // namespace store::postgres
