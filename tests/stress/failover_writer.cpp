// failover_writer: a till that inserts PLUs through the library as fast as
// it can for a while, as a failover happens under it, and then reads back
// every insert that returned 0.  Prints what it saw: the calls by status,
// how long calls kept failing, the longest call, and the acknowledged
// inserts lost (read back from the store as it is at the end).  Exits 1
// when a call got a status other than 0 or 15, or an insert was lost.
//
//   TILLLINK_STORE=URI failover_writer SECONDS
#include "server_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: TILLLINK_STORE=URI failover_writer SECONDS\n");
        return 2;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(std::atoi(argv[1]));
    std::map<Status, long> statuses;
    std::vector<int> acknowledged;
    Clock::time_point first_failure{};
    Clock::time_point last_failure{};
    double longest_call = 0;
    for (int n = 1; Clock::now() < end; ++n) {
        const auto called = Clock::now();
        const Status status = stress::insert_plu(stress::key_of(n));
        const auto answered = Clock::now();
        longest_call = std::max(longest_call, seconds_between(called, answered));
        ++statuses[status];
        if (status == TL_OK) {
            acknowledged.push_back(n);
            continue;
        }
        if (first_failure == Clock::time_point{})
            first_failure = called;
        last_failure = answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long lost = 0;
    for (int n : acknowledged) {
        Status status = TL_COMM_ERROR;
        for (int attempt = 0; attempt < 100 && status == TL_COMM_ERROR; ++attempt)
            status = stress::read_plu(stress::key_of(n));
        lost += status == TL_OK ? 0 : 1;
    }
    bool documented = true;
    for (const auto &[status, count] : statuses) {
        std::printf("status %d: %ld calls\n", status, count);
        documented = documented && (status == TL_OK || status == TL_COMM_ERROR);
    }
    if (first_failure != Clock::time_point{})
        std::printf("calls failed from %.2f s to %.2f s into the run: %.2f s\n", seconds_between(start, first_failure),
                    seconds_between(start, last_failure), seconds_between(first_failure, last_failure));
    std::printf("longest call: %.2f s\n", longest_call);
    std::printf("acknowledged inserts: %zu, lost: %ld\n", acknowledged.size(), lost);
    return documented && lost == 0 ? 0 : 1;
}
