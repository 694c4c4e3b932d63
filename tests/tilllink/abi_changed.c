/*
 * A library with the interface's names and soname but a changed ABI, built
 * three ways to show that the ABI check notices each change:
 *   BLOCK_SIZE=32          a request block of 32 bytes, not 30
 *   WITHOUT_PROMREADNEXT   one operation gone
 *   WITH_EXTRA             an operation added
 */
#include <stdint.h>

#ifndef BLOCK_SIZE
#define BLOCK_SIZE 30
#endif

typedef int16_t Status;
typedef struct RequestBlock {
    unsigned char bytes[BLOCK_SIZE];
} RequestBlock;

#define OPERATION(name)                                   \
    Status name(RequestBlock *block, void *record);       \
    Status name(RequestBlock *block, void *record)        \
    {                                                     \
        return (Status)(block->bytes[0] + (record != 0)); \
    }

OPERATION(epluread)
OPERATION(eplustart)
OPERATION(eplureadnext)
OPERATION(eplureadprev)
OPERATION(eplureadlast)
OPERATION(epludelete)
OPERATION(epluinsert)
OPERATION(epluwritepart)
OPERATION(promstart)
#ifndef WITHOUT_PROMREADNEXT
OPERATION(promreadnext)
#endif
#ifdef WITH_EXTRA
OPERATION(promreadprev)
#endif
