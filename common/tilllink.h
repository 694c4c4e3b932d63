/*
 * tilllink.h - the programming interface of the store's interface library.
 *
 * Every operation takes the caller's request block and record buffer by
 * address, may read and write both, and returns a signed 16-bit status
 * (0 is success).  PLU operations use a 512-byte record, the promotions
 * operations a 128-byte record.  Usable from C and C++.
 */
#ifndef TILLLINK_H
#define TILLLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t Status;

enum {
    REQUEST_BLOCK_SIZE = 30,
    PLU_RECORD_SIZE = 512,
    PROMO_RECORD_SIZE = 128
};

/*
 * The request block is a fixed 30-byte layout with little-endian 16-bit
 * fields.  It is kept as plain bytes and read or written through the
 * request_* helpers below, so its layout never depends on the compiler.
 */
typedef struct RequestBlock {
    unsigned char bytes[REQUEST_BLOCK_SIZE];
} RequestBlock;

/* Byte offsets of the request block's fields. */
enum {
    RB_MODE = 0,         /* 8 bits */
    RB_PC_NUMBER = 1,    /* 8 bits unsigned */
    RB_SELECTOR = 2,     /* 16 bits */
    RB_PART_OFFSET = 6,  /* 16 bits: write part, first record byte */
    RB_PART_LENGTH = 8,  /* 16 bits: write part, bytes to write */
    RB_RESERVED = 10     /* bytes 10..29: the library's own */
};

/* The selector every PLU request carries. */
enum { PLU_SELECTOR = 52 };

/* Statuses that the interface library returns (non-exhaustive). */
enum {
    TL_OK = 0,
    TL_NOT_FOUND = 1,
    TL_ALREADY_EXISTS = 5,
    TL_DISK_READ_ERROR = 6,
    TL_DISK_WRITE_ERROR = 7,
    TL_NOT_LOADED = 8,
    TL_BAD_FUNCTION = 32,
    TL_RECORD_OVERFLOW = 34,
    TL_DRIVER_BUSY = 256
};

static inline unsigned request_get16(const RequestBlock *block, int offset)
{
    return (unsigned)block->bytes[offset] | ((unsigned)block->bytes[offset + 1] << 8);
}

static inline void request_set16(RequestBlock *block, int offset, unsigned value)
{
    block->bytes[offset] = (unsigned char)(value & 0xFFu);
    block->bytes[offset + 1] = (unsigned char)((value >> 8) & 0xFFu);
}

Status epluread(RequestBlock *block, void *record);
Status eplustart(RequestBlock *block, void *record);
Status eplureadnext(RequestBlock *block, void *record);
Status eplureadprev(RequestBlock *block, void *record);
Status eplureadlast(RequestBlock *block, void *record);
Status epludelete(RequestBlock *block, void *record);
Status epluinsert(RequestBlock *block, void *record);
Status epluwritepart(RequestBlock *block, void *record);
Status promstart(RequestBlock *block, void *record);
Status promreadnext(RequestBlock *block, void *record);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(RequestBlock) == REQUEST_BLOCK_SIZE, "request block is 30 bytes");
#else
_Static_assert(sizeof(RequestBlock) == REQUEST_BLOCK_SIZE, "request block is 30 bytes");
#endif

#endif /* TILLLINK_H */
