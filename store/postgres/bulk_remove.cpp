// The tool's deletions in bulk (delete): the keys go to the server a batch
// at a time, each batch's as one parameter of one statement that deletes
// the PLUs and journals each with its record as it was, in file order,
// and answers with the place of each key it deleted.  A statement a batch
// rather than a key: a deletion needs nothing back from the server key by
// key but whether the key was stored.  The first key not stored, in file
// order, fails the whole; a key twice in the input is found by the store
// module as the records are read.  Memory holds one batch.
#include "postgres_store.h"

namespace store::postgres {

namespace {

// Deletes the PLU with the key of each record of the batch.  TL_NOT_FOUND
// with *failed when a key is not stored: the batch's first such record.
Status remove_batch(Connection *connection, const std::vector<Record> &batch, const std::string &source,
                    Record *failed, std::string *why)
{
    Result removed(run_over(connection, batch_remove, keys_of(batch), plu::key_size, source.c_str()));
    if (removed.status() != PGRES_TUPLES_OK)
        return failed_step(connection, removed, "cannot delete the records", why);
    const int rows = pq->PQntuples(removed.get());
    if (static_cast<std::size_t>(rows) == batch.size())
        return TL_OK;
    std::vector<bool> stored(batch.size(), false);
    for (int row = 0; row < rows; ++row) {
        const long long n = get_int8(removed, row, 0);
        if (n >= 0 && n < static_cast<long long>(batch.size()))
            stored[static_cast<std::size_t>(n)] = true;
    }
    for (std::size_t n = 0; n < batch.size(); ++n) {
        if (!stored[n]) {
            *failed = batch[n];
            return TL_NOT_FOUND;
        }
    }
    return TL_OK;
}

} // namespace

Status remove(store::Connection *handle, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = begin_tool_write(connection, why);
    if (status == TL_OK)
        status = prepare_batches(connection, why);
    if (status == TL_OK)
        status = each_batch(next, [&](std::vector<Record> *batch) {
            return remove_batch(connection, *batch, how.source, failed, why);
        });
    return end_tool_write(connection, status, how, why);
}

} // namespace store::postgres
