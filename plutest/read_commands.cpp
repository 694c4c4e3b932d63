// The menu commands that only read or delete.
#include "plutest.h"

#include <cstring>

namespace {

// Most commands print the record only when the library found one.
void report_and_show(Status status)
{
    report_status(status);
    if (status == 0)
        show_plu();
}

} // namespace

void read_plu()
{
    enter_plu_number(plu_buffer);
    report_and_show(plu_request(epluread));
}

void start_plu()
{
    // Start positions on the key alone, so nothing else may linger.
    std::memset(plu_buffer, 0, sizeof plu_buffer);
    enter_plu_number(plu_buffer);
    report_and_show(plu_request(eplustart));
}

// Next, previous and last go on from the buffer as the last request left it.
void read_next_plu()
{
    report_and_show(plu_request(eplureadnext));
}

void read_previous_plu()
{
    report_and_show(plu_request(eplureadprev));
}

void read_last_plu()
{
    report_and_show(plu_request(eplureadlast));
}

void delete_plu()
{
    enter_plu_number(plu_buffer);
    report_status(plu_request(epludelete));
}
