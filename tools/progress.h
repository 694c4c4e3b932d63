// A long job's progress on standard error: one line, rewritten in place
// (a carriage return, no scrolling) at most ten times a second, with what
// the job is doing, how many records it has done and, where the size of
// the whole is known, the share done, the rate and the time left.
//
// It is drawn by a thread of its own from counters the job sets, so that
// the job pays an atomic store a record.  Nothing is drawn in a job's
// first second, and the line is cleared before anything else is written:
// progress_stop() comes before a command's final message or error.
#pragma once

namespace tillstore {

struct Invocation;

// Whether the command's progress is shown: --progress, --no-progress,
// else when standard error is a terminal (and, for a command that writes
// its results to standard output, standard output is not).
bool progress_wanted(const Invocation &invocation, bool writes_results);

// Starts showing the job `doing` ("importing plu"), counting `unit`s
// ("records", "entries"; null: a job that cannot count, shown with the
// time it has taken), when `wanted`.  A second start begins another stage
// on the same line.  Both strings must outlive the job.
void progress_start(bool wanted, const char *doing, const char *unit);

// Units done so far in this stage.
void progress_count(long long done);

// How much of an input of known size has been read: `done` bytes of
// `total`.  Without it (or with a total of 0) no share is shown.
void progress_bytes(long long done, long long total);

// Clears the line, if one was drawn, and stops drawing.  Safe to call at
// any time, and more than once.
void progress_stop();

} // namespace tillstore
