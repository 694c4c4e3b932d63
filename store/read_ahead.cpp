/*
 * Runs a record source on its own thread, which fills batches of up to 256 records and queues them
 * in full_. On the caller's thread, next() hands the records out one at a time and returns each
 * drained batch to empty_ for reuse. One mutex guards the queues, batches_, end_ and stop_. Every
 * change to them is followed by notify_all on the one condition variable that all sides wait on.
 */
#include "read_ahead.h"

#include <utility>

namespace store {

namespace {

constexpr std::size_t batch_size = 256;
// Batches in flight: enough that neither side waits on the other for long.
constexpr int most_batches = 4;

} // namespace

ReadAhead::ReadAhead(RecordSource source) : source_(std::move(source))
{
    reader_ = std::thread([this] { produce(); });
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

ReadAhead::Batch ReadAhead::take_empty()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Prefers a handed-back batch. While four batches exist, the reader waits here for next() to
    // return one.
    changed_.wait(lock, [this] { return stop_ || !empty_.empty() || batches_ < most_batches; });
    if (!empty_.empty()) {
        Batch batch = std::move(empty_.back());
        empty_.pop_back();
        return batch;
    }
    ++batches_;
    return Batch(batch_size);
}

void ReadAhead::produce()
{
    // Starts positive so the loop runs; a source answer of 0 or -1 ends it.
    int got = 1;
    while (got > 0) {
        Batch batch = take_empty();
        std::size_t filled = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        // Records are read into the batch's own, so their buffers are reused.
        while (filled < batch.size() && (got = source_(&batch[filled])) > 0)
            ++filled;
        // Shrunk to the records actually read, so that next() can tell where the batch ends.
        batch.resize(filled);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (filled > 0)
                full_.push_back(std::move(batch));
            if (got <= 0)
                end_ = got;
        }
        changed_.notify_all();
    }
}

int ReadAhead::next(Record *record)
{
    if (taken_ == current_.size()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!current_.empty()) {
            // Grown back to full size before it goes to empty_, so that the reader can fill every
            // slot.
            current_.resize(batch_size);
            empty_.push_back(std::move(current_));
            changed_.notify_all();
        }
        current_.clear();
        taken_ = 0;
        // Wakes on a new batch, or once end_ holds the source's last answer.
        changed_.wait(lock, [this] { return !full_.empty() || end_ <= 0; });
        if (full_.empty())
            return end_;
        current_ = std::move(full_.front());
        full_.pop_front();
    }
    // Swapping gives the caller the record and leaves the caller's old buffer in the batch for the
    // source to fill again.
    std::swap(*record, current_[taken_++]);
    return 1;
}

} // namespace store
