// The journal of the library's writes: each change adds one entry, in the
// same transaction, naming the operation and the PC number and holding the
// record before and after; a call that changes nothing adds none.
#include "test_support.h"

#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using tt::Bytes;

// k1 and k2 are in the fixture store. new_key is not, and serves both as the key to insert and as
// the missing key.
const std::string k1 = "00000000000011";
const std::string k2 = "00000000000022";
const std::string new_key = "00000000000033";

// The entry a case expects: a record image is `none`, or the bytes it holds.
struct Expected {
    // source is the operation name followed by "pc" and the PC number, as checked below. An empty
    // Bytes means no image, as with the before of an insert or the after of a delete.
    std::string source;
    store::Kind kind;
    long long key;
    Bytes before;
    Bytes after;
};

// entries is a function so each case builds its expected records only when the test runs.
struct JournalCase {
    const char *name;
    // Runs in the library's child; gives the status of the call under test.
    std::function<Status()> call;
    Status status;
    // The entries the call adds; empty for none.
    std::function<std::vector<Expected>()> entries;
};

// Runs the digits through key_bytes and the store's own conversion, so the expected key is in the
// same form as JournalEntry::key.
long long key_number(const std::string &digits)
{
    return store::plu_key_number(tt::key_bytes(digits).data());
}

// The PC number set here is the one that shows up in the entry's source, e.g. block_of_pc(7) leads
// to "epluinsert pc 7".
RequestBlock block_of_pc(unsigned pc)
{
    RequestBlock block = tt::plu_block();
    block.bytes[RB_PC_NUMBER] = static_cast<unsigned char>(pc);
    return block;
}

// Writes "*new*" over the POS name of `digits`'s PLU from PC `pc`.
Status write_pos_name(const std::string &digits, unsigned pc, const char *name = "*new*")
{
    // The part covers the name plus its terminating zero, so "*new*" writes 6 bytes at
    // name_in_pos. The bytes sit at that same offset in the buffer and in the record.
    RequestBlock block = block_of_pc(pc);
    Bytes buffer = tt::request_buffer(digits);
    std::memcpy(buffer.data() + plu::name_in_pos, name, std::strlen(name) + 1);
    request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
    request_set16(&block, RB_PART_LENGTH, static_cast<unsigned>(std::strlen(name) + 1));
    return epluwritepart(&block, buffer.data());
}

// The record that write_pos_name should leave: make_plu's record with the same bytes at the same
// offset.
Bytes with_pos_name(const std::string &digits, const char *name)
{
    Bytes record = tt::make_plu(digits);
    std::memcpy(record.data() + plu::name_in_pos, name, std::strlen(name) + 1);
    return record;
}

// Shows the first promotion from PC `pc`, marking it as the lister does
// (the mark is stored by the next call).
Status mark_first_promotion(unsigned pc)
{
    // promstart fills the record with the first promotion. Setting display_mark before
    // promreadnext is what stores the mark. With only one promotion in the fixture, promreadnext
    // then returns TL_NOT_FOUND, which the cases expect.
    RequestBlock block{};
    block.bytes[RB_PC_NUMBER] = static_cast<unsigned char>(pc);
    Bytes record(promo::record_size, 0);
    const Status started = promstart(&block, record.data());
    if (started != TL_OK)
        return started;
    record[promo::display_mark] = '1';
    return promreadnext(&block, record.data());
}

Bytes promotion(const char *mark)
{
    Bytes record = tt::make_promotion("00000000000005", "Deal");
    // An empty mark keeps make_promotion's own mark byte, so promotion("") is the fixture's
    // unmarked record.
    if (*mark)
        record[promo::display_mark] = static_cast<unsigned char>(*mark);
    return record;
}

const JournalCase journal_cases[] = {
    {"InsertKeepsTheRecordAfter",
     [] {
         RequestBlock block = block_of_pc(7);
         Bytes record = tt::make_plu(new_key);
         return epluinsert(&block, record.data());
     },
     TL_OK, [] { return std::vector<Expected>{{"epluinsert pc 7", store::Kind::plu, key_number(new_key), {},
                                               tt::make_plu(new_key)}}; }},
    {"InsertOfATakenKeyAddsNone",
     [] {
         RequestBlock block = block_of_pc(7);
         Bytes record = tt::make_plu(k1);
         // The flipped byte makes the rejected record differ from the stored one, so an insert
         // that wrongly overwrote the record would still change the store.
         record[100] ^= 0xFF;
         return epluinsert(&block, record.data());
     },
     TL_ALREADY_EXISTS, [] { return std::vector<Expected>{}; }},
    {"DeleteKeepsTheRecordBefore",
     [] {
         RequestBlock block = block_of_pc(3);
         Bytes buffer = tt::request_buffer(k2);
         return epludelete(&block, buffer.data());
     },
     TL_OK, [] { return std::vector<Expected>{{"epludelete pc 3", store::Kind::plu, key_number(k2),
                                               tt::make_plu(k2), {}}}; }},
    {"DeleteOfAMissingKeyAddsNone",
     [] {
         RequestBlock block = block_of_pc(3);
         Bytes buffer = tt::request_buffer(new_key);
         return epludelete(&block, buffer.data());
     },
     TL_NOT_FOUND, [] { return std::vector<Expected>{}; }},
    {"WritePartKeepsBothRecords", [] { return write_pos_name(k1, 255); }, TL_OK,
     [] { return std::vector<Expected>{{"epluwritepart pc 255", store::Kind::plu, key_number(k1), tt::make_plu(k1),
                                        with_pos_name(k1, "*new*")}}; }},
    {"WritePartOfAMissingKeyAddsNone", [] { return write_pos_name(new_key, 1); }, TL_NOT_FOUND,
     [] { return std::vector<Expected>{}; }},
    {"WritePartThatChangesNothingAddsNone", [] { return write_pos_name(k1, 1, "ITEM 000011"); }, TL_OK,
     [] { return std::vector<Expected>{}; }},
    {"TwoWritesAddTwoEntriesInOrder",
     [] {
         const Status first = write_pos_name(k1, 4, "one");
         return first == TL_OK ? write_pos_name(k1, 5, "two") : first;
     },
     TL_OK,
     [] {
         // The second entry's before is the first entry's after, so entries chain in the order the
         // writes took effect.
         return std::vector<Expected>{
             {"epluwritepart pc 4", store::Kind::plu, key_number(k1), tt::make_plu(k1), with_pos_name(k1, "one")},
             {"epluwritepart pc 5", store::Kind::plu, key_number(k1), with_pos_name(k1, "one"),
              with_pos_name(k1, "two")}};
     }},
    {"WritePartOfBytesThatDifferOnlyInPartKeepsBothRecords", [] { return write_pos_name(k1, 6, "ITEM 000012"); },
     TL_OK,
     [] { return std::vector<Expected>{{"epluwritepart pc 6", store::Kind::plu, key_number(k1), tt::make_plu(k1),
                                        with_pos_name(k1, "ITEM 000012")}}; }},
    {"AKeyDeletedAndAddedAgainKeepsEachRecordItsOwn",
     [] {
         RequestBlock block = block_of_pc(3);
         Bytes buffer = tt::request_buffer(k2);
         Status status = epludelete(&block, buffer.data());
         Bytes again = tt::make_plu(k2);
         // A different byte 100 makes the re-inserted record differ from the deleted one. Each
         // entry must then hold its own image, not one shared per key.
         again[100] = 0x5A;
         if (status == TL_OK)
             status = epluinsert(&block, again.data());
         return status == TL_OK ? write_pos_name(k2, 3, "again") : status;
     },
     TL_OK,
     [] {
         Bytes again = tt::make_plu(k2);
         again[100] = 0x5A;
         Bytes renamed = again;
         std::memcpy(renamed.data() + plu::name_in_pos, "again", 6);
         return std::vector<Expected>{
             {"epludelete pc 3", store::Kind::plu, key_number(k2), tt::make_plu(k2), {}},
             {"epluinsert pc 3", store::Kind::plu, key_number(k2), {}, again},
             {"epluwritepart pc 3", store::Kind::plu, key_number(k2), again, renamed}};
     }},
    {"DisplayMarkKeepsBothRecords", [] { return mark_first_promotion(2); }, TL_NOT_FOUND,
     [] { return std::vector<Expected>{{"promreadnext pc 2", store::Kind::promotion, 1, promotion(""),
                                        promotion("1")}}; }},
    {"DisplayMarkOnAMarkedPromotionAddsNone",
     [] {
         const Status first = mark_first_promotion(2);
         // The second marking runs only after the first ended normally. Since the promotion is
         // already marked, the case still expects just the first entry.
         return first == TL_NOT_FOUND ? mark_first_promotion(2) : first;
     },
     TL_NOT_FOUND, [] { return std::vector<Expected>{{"promreadnext pc 2", store::Kind::promotion, 1,
                                                     promotion(""), promotion("1")}}; }},
};

class LibraryJournal : public ::testing::TestWithParam<JournalCase> {};

TEST_P(LibraryJournal, AddsAnEntryForEachChange)
{
    const JournalCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {tt::make_plu(k1), tt::make_plu(k2)}, {promotion("")});
    // create_store journals its own records, so the count before the child runs is the base that
    // new entries are added to.
    const std::size_t filled = tt::journal_entries(path).size(); // the fixture's own entries
    const store::Micros started = store::now_utc();
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] { EXPECT_EQ(c.call(), c.status); });
    const store::Micros ended = store::now_utc();

    const std::vector<store::JournalEntry> entries = tt::journal_entries(path);
    const std::vector<Expected> expected = c.entries();
    // Exactly filled plus expected entries means no call added extra entries, including failed
    // calls that must add none.
    ASSERT_EQ(entries.size(), filled + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const store::JournalEntry &entry = entries[filled + i];
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(entry.source, expected[i].source);
        EXPECT_EQ(entry.kind, expected[i].kind);
        EXPECT_EQ(entry.key, expected[i].key);
        EXPECT_EQ(entry.before, expected[i].before);
        EXPECT_EQ(entry.after, expected[i].after);
        // The store's clock (a server's) may differ from this one a little.
        EXPECT_GE(entry.at, started - 2000000);
        EXPECT_LE(entry.at, ended + 2000000);
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, LibraryJournal, ::testing::ValuesIn(journal_cases), tt::ByName());

// A store made before there was a journal gets its journal table with its
// first write, and reads go on without one.
TEST(LibraryJournalTable, IsMadeByTheFirstWriteToAStoreWithoutOne)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    // A format-1 store starts with no journal entries. The failed read of new_key adds none, the
    // insert then adds exactly one, and check_store still finds no problem.
    tt::create_format1_store(path);
    EXPECT_TRUE(tt::journal_entries(path).empty());
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block = block_of_pc(9);
        Bytes buffer = tt::request_buffer(new_key);
        EXPECT_EQ(epluread(&block, buffer.data()), TL_NOT_FOUND);
        Bytes record = tt::make_plu(new_key);
        EXPECT_EQ(epluinsert(&block, record.data()), TL_OK);
    });
    const std::vector<store::JournalEntry> entries = tt::journal_entries(path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "epluinsert pc 9");
    EXPECT_EQ(entries[0].after, tt::make_plu(new_key));
    EXPECT_TRUE(tt::check_store(path).empty());
}

} // namespace
