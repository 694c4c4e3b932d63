// The one status line every library request ends with.
#include "plutest.h"

#include <cstdint>
#include <cstdio>

namespace {

struct StatusMessage {
    int status;
    const char *message;
};

// The library's documented statuses; the trailing spaces are part of the
// messages as the operators know them.
const StatusMessage status_messages[] = {
    {0, "OK "},
    {1, "NOT FOUND  "},
    {2, "CANT START "},
    {3, "CANT READD INDEX "},
    {4, "DELETED PLU "},
    {5, "ALREADY EXISTS PLU "},
    {6, "DISK READ ERROR "},
    {7, "DISK WRITE ERROR "},
    {8, "PLU INDEX NOT LOADED "},
    {9, "CANT WRITE INDEX "},
    {10, "NO-MATCH MEMORY-DISK "},
    {15, "TIME-OUT (comm error) "},
    {32, "BAD FUNCTION FOR THIS FILE TYPE ERROR "},
    {33, "FILE FULL-cant split "},
    {34, "RECORD OVERFLOW  "},
    {35, "EXPANSION REC NOT FOUNF "},
    {36, "EXPANSION REC ERROR  "},
    {37, "EXPANSION FILE FULL "},
    {40, "SUPER INDEX ERROR   "},
    {128, "GENERAL ERROR  "},
    {253, "MAPPING ERROR "},
    {254, "LINEIO_ERROR "},
    {255, "BAD FUNCTION Number "},
    {256, "DRIVER BUSY"},
    {274, "TERMNET-IB failed "},
    {300, "MAINT BATCH not started "},
    {301, "MAINT BATCH BUSY  "},
    {302, "MAINT BATCH started already "},
    {303, "KEYIX_ERROR  "},
    {304, "MAINT BUFF FULL (must execute batch) "},
    {305, "NO MASTER ON HSI LINES "},
    {306, "NOT ALL POSs UPDATED "},
    {308, "OK, More Mix & Match to update"},
};

const char other_status[] = "Other RTC ";

// 308 is not a failure worth a bell, though nothing is shown for it.
const int quiet_status = 308;

const char *status_message(int status)
{
    for (const StatusMessage &entry : status_messages)
        if (entry.status == status)
            return entry.message;
    return other_status;
}

} // namespace

void report_status(Status status)
{
    const std::int32_t code = status;
    // The code is shown as a 32-bit pattern, so -1 reads ffffffff.
    std::printf(" %s (rtc=%xH) \n", status_message(code), static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    if (code != 0 && code != quiet_status)
        std::putchar('\a');
}
