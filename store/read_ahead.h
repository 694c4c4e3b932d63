// Reading ahead of a record source: the source runs on a thread of its own
// and hands its records over in batches, so that reading and parsing an
// import file overlaps storing the records already read.  At most a few
// batches are held, so memory does not grow with the file.
#pragma once

#include "backend.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace store {

class ReadAhead {
public:
    // Starts calling `source` at once.  Whatever `source` writes besides its
    // records (an error, a count) may be read once next() has given 0 or -1,
    // or once this is destroyed.
    explicit ReadAhead(RecordSource source);
    // Stops the source after its current record, if it has not ended.
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The source's records in order, then its last answer (0 or -1): a
    // RecordSource.
    int next(Record *record);

private:
    using Batch = std::vector<Record>;

    void produce();
    Batch take_empty();

    RecordSource source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> full_;  // read, in order
    std::vector<Batch> empty_; // handed back, for reuse
    int batches_ = 0;          // made so far
    int end_ = 1;              // the source's last answer once it has ended
    bool stop_ = false;
    Batch current_;
    std::size_t taken_ = 0;
    std::thread reader_;
};

} // namespace store
