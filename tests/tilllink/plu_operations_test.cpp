// The PLU operations on a small store: what each returns, what it leaves in
// the buffer and what it does to the store.
#include "test_support.h"

#include "plu_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tt::Bytes;
using Operation = Status (*)(RequestBlock *, void *);

// Keys chosen so that bytewise order differs from a naive digit order:
// ...01 < ...0A < ...10 < FF...F0.
const std::string k01 = "00000000000001";
// Each key is compared byte by byte as text: ...01 sorts before ...0A because at the last byte '1'
// (0x31) is less than 'A' (0x41), and ...0A sorts before ...10 because at the byte before that '0'
// is less than '1'.
const std::string k0a = "0000000000000A";
const std::string k10 = "00000000000010";
const std::string kff = "FFFFFFFFFFFFF0";
// Sorts below every stored key, so it works as a starting point before the first record.
const std::string zero = "00000000000000";
// Sorts above every stored key, including kff, so it works as a starting point past the last
// record.
const std::string top = "FFFFFFFFFFFFFF";
const std::string gap = "00000000000005"; // between k01 and k0a, not stored

std::vector<Bytes> small_store()
{
    // The four records in ascending byte order, so k01 is first and kff is last.
    return {tt::make_plu(k01), tt::make_plu(k0a), tt::make_plu(k10), tt::make_plu(kff)};
}

// Builds the shape that tt::read_store(path).plus is compared against: each record keyed by its
// own key digits. The four keys are distinct, so no entry overwrites another.
std::map<std::string, Bytes> small_store_map()
{
    std::map<std::string, Bytes> records;
    for (const Bytes &record : small_store())
        records[tt::key_digits(record.data())] = record;
    return records;
}

using tt::request_buffer;

bool same_block(const RequestBlock &a, const RequestBlock &b)
{
    // Compares the whole raw byte array, so a change to any byte of the block counts as a
    // difference.
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// ---- reads ----------------------------------------------------------------

struct ReadCase {
    const char *name;
    Operation op;
    std::string key;   // in the buffer handed in
    Status status;
    std::string found; // the record expected back when the status is 0
};

// Read matches only an exact key. Start gives the key itself when it is stored and otherwise the
// next higher one, so StartInGap gives k0a. Next is strictly greater and Prev strictly lower, so
// NextFromGap gives k0a and PrevFromGap gives k01. Last ignores the key it is given.
const ReadCase read_cases[] = {
    {"ReadStored", epluread, k0a, TL_OK, k0a},
    {"ReadLowest", epluread, k01, TL_OK, k01},
    {"ReadHighest", epluread, kff, TL_OK, kff},
    {"ReadMissing", epluread, gap, TL_NOT_FOUND, ""},
    {"ReadZeroKey", epluread, zero, TL_NOT_FOUND, ""},
    {"StartBeforeAll", eplustart, zero, TL_OK, k01},
    {"StartOnStoredKey", eplustart, k0a, TL_OK, k0a},
    {"StartInGap", eplustart, gap, TL_OK, k0a},
    {"StartOnLast", eplustart, kff, TL_OK, kff},
    {"StartPastEnd", eplustart, top, TL_NOT_FOUND, ""},
    {"NextFromZero", eplureadnext, zero, TL_OK, k01},
    {"NextFrom01", eplureadnext, k01, TL_OK, k0a},
    {"NextFrom0A", eplureadnext, k0a, TL_OK, k10},
    {"NextFrom10", eplureadnext, k10, TL_OK, kff},
    {"NextFromGap", eplureadnext, gap, TL_OK, k0a},
    {"NextFromLast", eplureadnext, kff, TL_NOT_FOUND, ""},
    {"NextFromTop", eplureadnext, top, TL_NOT_FOUND, ""},
    {"PrevFromTop", eplureadprev, top, TL_OK, kff},
    {"PrevFromLast", eplureadprev, kff, TL_OK, k10},
    {"PrevFrom0A", eplureadprev, k0a, TL_OK, k01},
    {"PrevFromGap", eplureadprev, gap, TL_OK, k01},
    {"PrevFromFirst", eplureadprev, k01, TL_NOT_FOUND, ""},
    {"PrevFromZero", eplureadprev, zero, TL_NOT_FOUND, ""},
    {"LastFromZero", eplureadlast, zero, TL_OK, kff},
    {"LastFromFirst", eplureadlast, k01, TL_OK, kff},
};

class PluRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PluRead, GivesTheRecordOrLeavesBufferAndBlockAlone)
{
    const ReadCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, small_store());
    // The body runs in a child whose library reads TILLLINK_STORE to find the store. The parent
    // then checks the file after the child is done.
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        // This copy lets the test check that the operation never writes into the request block.
        const RequestBlock block_sent = block;
        Bytes buffer = request_buffer(c.key);
        const Bytes sent = buffer;
        EXPECT_EQ(c.op(&block, buffer.data()), c.status);
        // On success the whole buffer is replaced by the found record. On any other status the
        // buffer must be byte-for-byte what was sent.
        EXPECT_EQ(buffer, c.status == TL_OK ? tt::make_plu(c.found) : sent);
        EXPECT_TRUE(same_block(block, block_sent));
    });
    // Reads must leave the store's records exactly as they were created.
    EXPECT_EQ(tt::read_store(path).plus, small_store_map());
}

INSTANTIATE_TEST_SUITE_P(SmallStore, PluRead, ::testing::ValuesIn(read_cases),
                         tt::ByName());

// ---- an empty file ------------------------------------------------------

struct NamedOp {
    const char *name;
    Operation op;
};

// Every read operation, including Start and Last, which never need the key to be stored.
const NamedOp read_ops[] = {
    {"Read", epluread}, {"Start", eplustart}, {"Next", eplureadnext}, {"Prev", eplureadprev}, {"Last", eplureadlast},
};

class PluEmptyFile : public ::testing::TestWithParam<NamedOp> {};

TEST_P(PluEmptyFile, FindsNothing)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    // The store exists but holds no records, so even Last and Start have nothing to land on.
    tt::create_store(path, {});
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        // k0a is passed only so the buffer holds a well-formed key; no key can be found in an
        // empty store.
        Bytes buffer = request_buffer(k0a);
        const Bytes sent = buffer;
        EXPECT_EQ(GetParam().op(&block, buffer.data()), TL_NOT_FOUND);
        EXPECT_EQ(buffer, sent);
    });
}

INSTANTIATE_TEST_SUITE_P(Reads, PluEmptyFile, ::testing::ValuesIn(read_ops),
                         tt::ByName());

// ---- delete and insert ----------------------------------------------------

struct ChangeCase {
    const char *name;
    Operation op;
    std::string key;
    Status status;
};

// Delete needs an exact stored key. Insert accepts the extreme keys zero and top. A key that is
// already stored gives TL_ALREADY_EXISTS rather than overwriting.
const ChangeCase change_cases[] = {
    {"DeleteStored", epludelete, k0a, TL_OK},
    {"DeleteLast", epludelete, kff, TL_OK},
    {"DeleteMissing", epludelete, gap, TL_NOT_FOUND},
    {"InsertNew", epluinsert, gap, TL_OK},
    {"InsertZeroKey", epluinsert, zero, TL_OK},
    {"InsertTopKey", epluinsert, top, TL_OK},
    {"InsertExisting", epluinsert, k10, TL_ALREADY_EXISTS},
};

class PluChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(PluChange, ChangesTheStoreOnlyOnSuccess)
{
    const ChangeCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, small_store());
    // Built in the parent so the same bytes can be used after the child exits to work out the
    // expected store.
    const Bytes sent = request_buffer(c.key);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        Bytes buffer = sent;
        EXPECT_EQ(c.op(&block, buffer.data()), c.status);
        // Delete and insert never write into the buffer, whether they succeed or fail.
        EXPECT_EQ(buffer, sent);
    });
    std::map<std::string, Bytes> expected = small_store_map();
    if (c.status == TL_OK && c.op == epludelete)
        expected.erase(c.key);
    if (c.status == TL_OK && c.op == epluinsert)
        expected[c.key] = sent;
    EXPECT_EQ(tt::read_store(path).plus, expected);
    // An empty result from check_store is taken to mean the store's structure is still sound after
    // the change.
    EXPECT_TRUE(tt::check_store(path).empty());
}

INSTANTIATE_TEST_SUITE_P(SmallStore, PluChange, ::testing::ValuesIn(change_cases),
                         tt::ByName());

// ---- write part ---------------------------------------------------------

struct WritePartCase {
    const char *name;
    unsigned offset;
    unsigned length;
    std::string key;
    Status status;
};

// A write is accepted only when the range from offset to offset plus length is not empty and ends
// within the 512-byte record these cases assume. For example, 500 plus 12 ends at 512 and passes,
// while 500 plus 13 ends at 513 and fails. The range is checked before the key is looked up, so
// MissingKeyAndBadRange reports the overflow, not the missing key. The 65535 values are the
// largest that fit the 16-bit fields.
const WritePartCase write_part_cases[] = {
    {"PosName", plu::name_in_pos, plu::name_in_pos_size, k0a, TL_OK},
    {"UpdatePart", 0, plu::update_part_length, k0a, TL_OK},
    {"WholeRecord", 0, plu::record_size, k0a, TL_OK},
    {"KeyBytesOnly", 0, plu::key_size, k0a, TL_OK},
    {"LastByte", 511, 1, k0a, TL_OK},
    {"EndsExactlyAtTheEnd", 500, 12, kff, TL_OK},
    {"OneByteBeyond", 500, 13, k0a, TL_RECORD_OVERFLOW},
    {"Empty", 49, 0, k0a, TL_RECORD_OVERFLOW},
    {"EmptyAtTheEnd", 512, 0, k0a, TL_RECORD_OVERFLOW},
    {"StartsAtTheEnd", 512, 1, k0a, TL_RECORD_OVERFLOW},
    {"LargestOffset", 65535, 1, k0a, TL_RECORD_OVERFLOW},
    {"LargestLength", 1, 65535, k0a, TL_RECORD_OVERFLOW},
    {"MissingKey", plu::name_in_pos, plu::name_in_pos_size, gap, TL_NOT_FOUND},
    {"MissingKeyAndBadRange", 0, 0, gap, TL_RECORD_OVERFLOW},
};

class PluWritePart : public ::testing::TestWithParam<WritePartCase> {};

TEST_P(PluWritePart, StoresExactlyTheRangeAndHandsBackTheRecord)
{
    const WritePartCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, small_store());
    const Bytes sent = request_buffer(c.key);
    std::map<std::string, Bytes> expected = small_store_map();
    if (c.status == TL_OK)
        std::copy(sent.begin() + c.offset, sent.begin() + c.offset + c.length, expected[c.key].begin() + c.offset);
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        // Offset and length travel in the request block, not in the buffer.
        request_set16(&block, RB_PART_OFFSET, c.offset);
        request_set16(&block, RB_PART_LENGTH, c.length);
        Bytes buffer = sent;
        EXPECT_EQ(epluwritepart(&block, buffer.data()), c.status);
        // On success the buffer comes back as the whole stored record after the write. This covers
        // stored bytes outside the range, not only the bytes that were sent.
        EXPECT_EQ(buffer, c.status == TL_OK ? expected[c.key] : sent);
    });
    EXPECT_EQ(tt::read_store(path).plus, expected);
}

INSTANTIATE_TEST_SUITE_P(SmallStore, PluWritePart, ::testing::ValuesIn(write_part_cases),
                         tt::ByName());

// ---- the selector -------------------------------------------------------

const NamedOp plu_ops[] = {
    {"Read", epluread},     {"Start", eplustart},   {"Next", eplureadnext},
    {"Prev", eplureadprev}, {"Last", eplureadlast}, {"Delete", epludelete},
    {"Insert", epluinsert}, {"WritePart", epluwritepart},
};

class PluSelector : public ::testing::TestWithParam<std::tuple<NamedOp, unsigned>> {};

TEST_P(PluSelector, OtherThan52IsABadFunctionAndTouchesNothing)
{
    // Named copies, not a structured binding: the lambda below captures them.
    const NamedOp named = std::get<0>(GetParam());
    const unsigned selector = std::get<1>(GetParam());
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, small_store());
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        // 51 and 53 sit on either side of 52. 0x3400 carries 52 (0x34) only in its high byte, so a
        // check that read the wrong byte of the field would accept it.
        RequestBlock block = tt::plu_block(selector);
        // A valid range is set so that, for WritePart, the selector is the only thing that can be
        // wrong.
        request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
        request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
        Bytes buffer = request_buffer(k0a);
        const Bytes sent = buffer;
        EXPECT_EQ(named.op(&block, buffer.data()), TL_BAD_FUNCTION);
        EXPECT_EQ(buffer, sent);
    });
    // Even Delete, Insert and WritePart must leave the store untouched when they reject the
    // selector.
    EXPECT_EQ(tt::read_store(path).plus, small_store_map());
}

INSTANTIATE_TEST_SUITE_P(AllPluOps, PluSelector,
                         ::testing::Combine(::testing::ValuesIn(plu_ops), ::testing::Values(0u, 51u, 53u, 0x3400u)),
                         [](const auto &p) {
                             // Gives names such as "DeleteSelector53"; 0x3400 appears in decimal
                             // as 13312.
                             return std::string(std::get<0>(p.param).name) + "Selector" +
                                    std::to_string(std::get<1>(p.param));
                         });

// ---- walks ----------------------------------------------------------------

std::vector<std::string> walk(Operation step, const std::string &from)
{
    std::vector<std::string> keys;
    RequestBlock block = tt::plu_block();
    Bytes buffer = request_buffer(from);
    // Each step starts from the key the previous step left in the buffer, so the buffer is the
    // only cursor. The walk stops at the first status other than TL_OK.
    while (step(&block, buffer.data()) == TL_OK)
        keys.push_back(tt::key_digits(buffer.data()));
    return keys;
}

TEST(PluWalk, GoesBothWaysInBytewiseKeyOrder)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, small_store());
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        // From zero, Next visits all four keys; from top, Prev visits them in reverse.
        EXPECT_EQ(walk(eplureadnext, zero), (std::vector<std::string>{k01, k0a, k10, kff}));
        EXPECT_EQ(walk(eplureadprev, top), (std::vector<std::string>{kff, k10, k0a, k01}));
    });
}

// The walk is driven by the buffer alone, so changes made by another
// process between two calls are seen by the next call.
TEST(PluWalk, FollowsChangesMadeBetweenCalls)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, small_store());
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        Bytes buffer = request_buffer(zero);
        // Starting from zero lands on the lowest key, k01.
        ASSERT_EQ(eplustart(&block, buffer.data()), TL_OK);
        ASSERT_EQ(tt::key_digits(buffer.data()), k01);

        // Another connection, as another process would: drop the next
        // record and add one in the gap.
        store::Store other;
        std::string why;
        // On failure, why holds the reason, which is printed with the assertion.
        ASSERT_EQ(store::open_existing(path, &other, &why), store::OpenFailure::none) << why;
        ASSERT_EQ(store::delete_plu(other, "another process", tt::key_bytes(k0a).data()), TL_OK);
        store::close(&other);
        tt::add_records(path, store::Kind::plu, {tt::make_plu(gap)});

        // Next from k01 now finds the added gap record rather than the deleted k0a, because each
        // call searches afresh from the key in the buffer.
        ASSERT_EQ(eplureadnext(&block, buffer.data()), TL_OK);
        EXPECT_EQ(tt::key_digits(buffer.data()), gap);
        ASSERT_EQ(eplureadnext(&block, buffer.data()), TL_OK);
        EXPECT_EQ(tt::key_digits(buffer.data()), k10);
    });
}

TEST(PluInsert, InsertedRecordReadsBackWhole)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {});
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = tt::plu_block();
        Bytes record(plu::record_size);
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<unsigned char>(255 - i % 256);
        Bytes buffer = record;
        ASSERT_EQ(epluinsert(&block, buffer.data()), TL_OK);
        // Only the key is copied into a zeroed buffer. A match afterwards proves the read filled
        // in every other byte.
        Bytes read_back(plu::record_size, 0);
        std::copy(record.begin(), record.begin() + plu::key_size, read_back.begin());
        ASSERT_EQ(epluread(&block, read_back.data()), TL_OK);
        EXPECT_EQ(read_back, record);
    });
}

} // namespace
