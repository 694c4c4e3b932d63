/* A C program built against the installed library through pkg-config:
 * reads the first PLU of the store named by TILLLINK_STORE. */
#include <stdio.h>
#include <string.h>

#include <tilllink.h>

int main(void)
{
    RequestBlock block;
    unsigned char record[PLU_RECORD_SIZE];
    memset(&block, 0, sizeof block);
    memset(record, 0, sizeof record);
    block.bytes[RB_MODE] = 1;
    request_set16(&block, RB_SELECTOR, PLU_SELECTOR);
    Status status = eplustart(&block, record);
    printf("status=%d key=%02x%02x%02x%02x%02x%02x%02x\n", status, record[0], record[1], record[2],
           record[3], record[4], record[5], record[6]);
    return status == 0 ? 0 : 1;
}
