// The program's one request block and one PLU record buffer, alive for the
// whole run, and the way every command hands them to the library.
#include "plutest.h"

RequestBlock request_block;
unsigned char plu_buffer[PLU_RECORD_SIZE];

void store_selector()
{
    request_set16(&request_block, RB_SELECTOR, PLU_SELECTOR);
}

Status plu_request(PluOperation operation)
{
    store_selector();
    return operation(&request_block, plu_buffer);
}
