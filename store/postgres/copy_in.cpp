// Rows sent to the server with COPY ... FROM STDIN (FORMAT binary): the
// bulk writes' way in.  Rows are gathered into chunks of about 256 KiB,
// each sent with one PQputCopyData, so that a million records cost a few
// thousand sends and no answer is waited for until the end.
#include "postgres_store.h"

namespace store::postgres {

namespace {

constexpr std::size_t chunk_size = 256 * 1024;

// The binary COPY format's header: the signature, no flags, no extension.
constexpr char copy_header[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
constexpr std::size_t copy_header_size = sizeof copy_header - 1; // 11 + 4 + 4

void put_int(std::string *buffer, unsigned long long value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        buffer->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

bool CopyIn::start(const std::string &sql, std::string *why)
{
    // The rows go through libpq's blocking sends: the tool's statements
    // have no deadline, and the connection is put back to non-blocking at
    // the end.
    pq->PQsetnonblocking(connection_->pg, 0);
    Result started(exec_sql(connection_, sql));
    if (started.status() != PGRES_COPY_IN) {
        failed_step(connection_, started, "cannot store the records", why);
        if (connection_->pg)
            pq->PQsetnonblocking(connection_->pg, 1);
        return false;
    }
    open_ = true;
    buffer_.assign(copy_header, copy_header_size);
    return true;
}

void CopyIn::row(int fields)
{
    put_int(&buffer_, static_cast<unsigned>(fields), 2);
}

void CopyIn::bytes(const void *data, std::size_t size)
{
    if (!data) {
        put_int(&buffer_, 0xFFFFFFFFu, 4); // NULL
        return;
    }
    put_int(&buffer_, size, 4);
    buffer_.append(static_cast<const char *>(data), size);
}

void CopyIn::number(long long value)
{
    put_int(&buffer_, 8, 4);
    put_int(&buffer_, static_cast<unsigned long long>(value), 8);
}

bool CopyIn::sent_if_full()
{
    return buffer_.size() < chunk_size || send();
}

bool CopyIn::send()
{
    const bool sent = pq->PQputCopyData(connection_->pg, buffer_.data(), static_cast<int>(buffer_.size())) == 1;
    buffer_.clear();
    return sent;
}

Status CopyIn::finish(std::string *why)
{
    put_int(&buffer_, 0xFFFF, 2); // the trailer
    return end(send() ? nullptr : "cannot send the records", why);
}

Status CopyIn::abandon(std::string *why)
{
    return end("the records stopped", why);
}

Status CopyIn::end(const char *error, std::string *why)
{
    open_ = false;
    const bool ended = pq->PQputCopyEnd(connection_->pg, error) == 1;
    Status status = TL_OK;
    // The COPY's own result, then the end of the command.
    for (PGresult *got; (got = next_result(connection_)) != nullptr;) {
        Result result(got);
        if (status == TL_OK && (!ended || result.status() != PGRES_COMMAND_OK))
            status = failed_step(connection_, result, "cannot store the records", why);
    }
    if (!connection_->pg)
        status = TL_COMM_ERROR;
    else
        pq->PQsetnonblocking(connection_->pg, 1);
    return status;
}

CopyIn::~CopyIn()
{
    if (open_) {
        std::string ignored;
        abandon(&ignored);
    }
}

} // namespace store::postgres
