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

/*
 * Statuses.  The store's own library has more (see its status table); these
 * are the ones this library returns.  A call that fails leaves the caller's
 * record buffer as it came in.
 */
enum {
    TL_OK = 0,               /* success */
    TL_NOT_FOUND = 1,        /* no such key, or the end of a walk */
    TL_ALREADY_EXISTS = 5,   /* insert: the key is taken */
    TL_DISK_READ_ERROR = 6,  /* the store could not be read (damaged, I/O error, an unreadable log) */
    TL_DISK_WRITE_ERROR = 7, /* the store could not be written (full disk, read-only, damaged) */
    TL_NOT_LOADED = 8,       /* the store could not be opened (missing, not a store) */
    TL_COMM_ERROR = 15,      /* the store's server cannot be reached, or the connection was lost */
    TL_BAD_FUNCTION = 32,    /* a PLU request whose selector is not PLU_SELECTOR, or a null argument */
    TL_RECORD_OVERFLOW = 34, /* write part: an empty range, or one past the record's end */
    TL_GENERAL_ERROR = 128,  /* a failure no other status describes (out of memory) */
    TL_MAPPING_ERROR = 253,  /* the PC number has no store in the PC-number map, or the map is broken */
    TL_DRIVER_BUSY = 256     /* another process held the store's lock (or a record's) past the timeout */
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

/*
 * The ten operations, X(name, record buffer size), in one list from which
 * their declarations (and anything else that needs every operation) are
 * made:
 *
 *   epluread       the PLU with the buffer's key
 *   eplustart      the first PLU at or after the buffer's key
 *   eplureadnext   the first PLU after the buffer's key
 *   eplureadprev   the last PLU before the buffer's key
 *   eplureadlast   the last PLU
 *   epludelete     deletes the PLU with the buffer's key
 *   epluinsert     stores the buffer as a new PLU
 *   epluwritepart  writes bytes part_offset.. of the buffer, part_length of
 *                  them, into the stored PLU with the buffer's key; the
 *                  whole stored record comes back
 *   promstart      the first promotion
 *   promreadnext   the promotion after the one the block's walk is at;
 *                  stores the display mark first when the buffer's is set
 */
#define TILLLINK_OPERATIONS(X)         \
    X(epluread, PLU_RECORD_SIZE)       \
    X(eplustart, PLU_RECORD_SIZE)      \
    X(eplureadnext, PLU_RECORD_SIZE)   \
    X(eplureadprev, PLU_RECORD_SIZE)   \
    X(eplureadlast, PLU_RECORD_SIZE)   \
    X(epludelete, PLU_RECORD_SIZE)     \
    X(epluinsert, PLU_RECORD_SIZE)     \
    X(epluwritepart, PLU_RECORD_SIZE)  \
    X(promstart, PROMO_RECORD_SIZE)    \
    X(promreadnext, PROMO_RECORD_SIZE)

#define TILLLINK_DECLARE_OPERATION(name, record_size) Status name(RequestBlock *block, void *record);
TILLLINK_OPERATIONS(TILLLINK_DECLARE_OPERATION)
#undef TILLLINK_DECLARE_OPERATION

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(RequestBlock) == REQUEST_BLOCK_SIZE, "request block is 30 bytes");
#else
_Static_assert(sizeof(RequestBlock) == REQUEST_BLOCK_SIZE, "request block is 30 bytes");
#endif

#endif /* TILLLINK_H */
