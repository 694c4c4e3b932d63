// The tool's updates in bulk (import --update).  An update needs each
// stored record back before it can make the new one (merge() works on it,
// on the client, where the dry run lists the changes), so the records go a
// batch at a time, and a batch costs four round trips whatever its size:
//   - one statement reads the batch's stored PLUs, locked until the
//     transaction ends;
//   - the records merge() changes go back in one COPY, as their journal
//     entries (record before and after), in file order;
//   - one UPDATE puts the changed ones over their stored PLUs;
//   - one INSERT adds the new ones.
// Each statement takes the batch's keys or records as one parameter, and
// its row count from another, so that the server plans it as reads by key
// whatever it knows of the tables.  A statement a record (even pipelined)
// spent most of its time on each statement's own cost.  Memory holds one
// batch.
#include "postgres_store.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace store::postgres {

namespace {

// Reads the stored PLU of each record of the batch: stored[i] empty when
// there is none.
Status fetch_batch(Connection *connection, const std::vector<Record> &batch,
                   std::vector<std::vector<unsigned char>> *stored, std::string *why)
{
    std::string keys;
    keys.reserve(batch.size() * plu::key_size);
    for (const Record &record : batch)
        keys.append(reinterpret_cast<const char *>(record.bytes.data()), plu::key_size);
    Result result(run_over(connection, batch_fetch, keys, plu::key_size));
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

// A batch's records to write, one after another.
struct Writes {
    std::string changed; // records over stored PLUs
    std::string added;   // new records
    std::vector<std::size_t> added_at; // each added record's place in the batch
};

void append_record(std::string *records, const unsigned char *record)
{
    records->append(reinterpret_cast<const char *>(record), plu::record_size);
}

// Merges each record of the batch over its stored PLU and sends the
// records that change as their journal entries, in file order; *writes
// gets them.
Status journal_batch(Connection *connection, std::vector<Record> *batch,
                     const std::vector<std::vector<unsigned char>> &stored, const Merge &merge,
                     const std::string &source, Writes *writes, std::string *why)
{
    CopyIn copy(connection);
    if (!copy.start("COPY journal (source, kind, key, before, after) FROM STDIN (FORMAT binary)", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    const char *kind = journal_kind(Kind::plu);
    for (std::size_t i = 0; i < batch->size(); ++i) {
        Record &record = (*batch)[i];
        const unsigned char *before = stored[i].empty() ? nullptr : stored[i].data();
        merge(before, &record);
        const unsigned char *after = record.bytes.data();
        if (before && std::memcmp(before, after, plu::record_size) == 0)
            continue; // nothing changes
        copy.row(5);
        copy.bytes(source.data(), source.size());
        copy.bytes(kind, std::strlen(kind));
        copy.number(plu_key_number(after));
        copy.bytes(before, plu::record_size);
        copy.bytes(after, plu::record_size);
        if (!copy.sent_if_full())
            return copy.abandon(why);
        if (before) {
            append_record(&writes->changed, after);
        } else {
            append_record(&writes->added, after);
            writes->added_at.push_back(i);
        }
    }
    return copy.finish(why);
}

// Puts the batch's changed records over their stored PLUs, locked since
// they were read.
Status replace_changed(Connection *connection, const Writes &writes, std::string *why)
{
    if (writes.changed.empty())
        return TL_OK;
    Result replaced(run_over(connection, batch_replace, writes.changed, plu::record_size));
    if (replaced.status() != PGRES_COMMAND_OK)
        return failed_step(connection, replaced, "cannot store the records", why);
    if (std::strtoull(pq->PQcmdTuples(replaced.get()), nullptr, 10) != writes.changed.size() / plu::record_size) {
        *why = "cannot store the records: a stored PLU changed while it was locked";
        return TL_DISK_WRITE_ERROR;
    }
    return TL_OK;
}

// Adds the batch's new records.  A key another session added since the
// batch was read fails the update as a key stored already, at the first
// such record.
Status add_new(Connection *connection, const std::vector<Record> &batch, const Writes &writes, Record *failed,
               std::string *why)
{
    if (writes.added.empty())
        return TL_OK;
    Result added(run_over(connection, batch_add, writes.added, plu::record_size));
    if (added.status() != PGRES_TUPLES_OK)
        return failed_step(connection, added, "cannot store the records", why);
    std::unordered_set<long long> inserted; // key numbers
    for (int row = 0; row < pq->PQntuples(added.get()); ++row) {
        const auto *key = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(added.get(), row, 0));
        inserted.insert(connection->format == 1 ? plu_key_number(key) : get_int8(added, row, 0));
    }
    for (std::size_t at : writes.added_at) {
        if (inserted.count(plu_key_number(batch[at].bytes.data())) == 0) {
            *failed = batch[at];
            return TL_ALREADY_EXISTS;
        }
    }
    return TL_OK;
}

// One batch: its stored PLUs read, merged with, journaled and written.
Status update_batch(Connection *connection, std::vector<Record> *batch, const Merge &merge,
                    const std::string &source, Record *failed, std::string *why)
{
    std::vector<std::vector<unsigned char>> stored;
    Writes writes;
    Status status = fetch_batch(connection, *batch, &stored, why);
    if (status == TL_OK)
        status = journal_batch(connection, batch, stored, merge, source, &writes, why);
    if (status == TL_OK)
        status = replace_changed(connection, writes, why);
    if (status == TL_OK)
        status = add_new(connection, *batch, writes, failed, why);
    return status;
}

} // namespace

Status update(store::Connection *handle, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = begin_tool_write(connection, why);
    if (status == TL_OK)
        status = prepare_batches(connection, why);
    std::vector<Record> batch;
    for (int got = 1; status == TL_OK && got > 0;) {
        got = take_batch(next, &batch);
        // A failure before the place the source stopped at is told first.
        if (!batch.empty())
            status = update_batch(connection, &batch, merge, how.source, failed, why);
        if (status == TL_OK && got < 0)
            status = source_failed;
    }
    return end_tool_write(connection, status, how, why);
}

} // namespace store::postgres
