// The promotions walk: promstart and promreadnext, the position kept in
// the request block, and the display mark recorded on shown promotions.
#include "test_support.h"

#include "promo_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using tt::Bytes;

// Listed in the order the records are written to the store, which is the order a walk must give
// them back.
const char *const descriptions[] = {"First Deal", "Second Deal", "Third Deal"};

std::vector<Bytes> three_promotions()
{
    // Keys 3, 1 and 2 are out of key order, so a walk that sorted by key would return the
    // descriptions in a different order.
    return {tt::make_promotion("00000000000003", descriptions[0]),
            tt::make_promotion("00000000000001", descriptions[1]),
            tt::make_promotion("00000000000002", descriptions[2])};
}

std::string description_of(const Bytes &record)
{
    // Reads a NUL-terminated string starting at the description offset, so it relies on a zero
    // byte within the record after the description.
    return std::string(reinterpret_cast<const char *>(record.data()) + promo::description);
}

// Walks from promstart to the end; marks the records whose index is in
// `shown` as the lister does; returns the descriptions walked.
std::vector<std::string> walk(const std::vector<int> &shown = {})
{
    std::vector<std::string> seen;
    // A zeroed block is the position the walk starts from.
    RequestBlock block{};
    Bytes record(promo::record_size, 0);
    Status status = promstart(&block, record.data());
    for (int index = 0; status == TL_OK; ++index) {
        seen.push_back(description_of(record));
        if (std::find(shown.begin(), shown.end(), index) != shown.end())
            record[promo::display_mark] = '1';
        status = promreadnext(&block, record.data());
    }
    // A walk must end with TL_NOT_FOUND, not with an error status.
    EXPECT_EQ(status, TL_NOT_FOUND);
    return seen;
}

const std::vector<std::string> all_three(descriptions, descriptions + 3);

// A store holding three_promotions() in a fresh folder.
struct ThreePromotions {
    tt::TempDir dir;
    // Initialised after dir because members are built in declaration order, and new_store needs
    // the folder.
    std::string path = tt::new_store(dir);

    ThreePromotions() { tt::create_store(path, {}, three_promotions()); }

    // Runs `body` in a child whose library uses this store.
    void in_child(const std::function<void()> &body) const
    {
        tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, body);
    }
};

TEST(Promotions, WalkGivesEveryRecordInFileOrderThenNotFound)
{
    const ThreePromotions three;
    three.in_child([&] { EXPECT_EQ(walk(), all_three); });
}

TEST(Promotions, EndOfWalkLeavesBufferAndBlockAsTheyCame)
{
    const ThreePromotions three;
    three.in_child([&] {
        RequestBlock block{};
        Bytes record(promo::record_size, 0);
        ASSERT_EQ(promstart(&block, record.data()), TL_OK);
        ASSERT_EQ(promreadnext(&block, record.data()), TL_OK);
        ASSERT_EQ(promreadnext(&block, record.data()), TL_OK);
        // Taken after the last record has been read, so the calls below run past the end.
        const RequestBlock block_before = block;
        const Bytes before = record;
        EXPECT_EQ(promreadnext(&block, record.data()), TL_NOT_FOUND);
        // A second call past the end must still give TL_NOT_FOUND and must not wrap back to the
        // first record.
        EXPECT_EQ(promreadnext(&block, record.data()), TL_NOT_FOUND);
        EXPECT_EQ(record, before);
        EXPECT_EQ(std::memcmp(block.bytes, block_before.bytes, sizeof block.bytes), 0);
    });
}

TEST(Promotions, ZeroedBlockReadsNextFromTheStart)
{
    const ThreePromotions three;
    three.in_child([&] {
        RequestBlock block{};
        Bytes record(promo::record_size, 0);
        // With no promstart, a zeroed block gives the first record, so zeroing a block is the same
        // as starting a walk.
        ASSERT_EQ(promreadnext(&block, record.data()), TL_OK);
        EXPECT_EQ(description_of(record), descriptions[0]);
    });
}

TEST(Promotions, TwoWalksDoNotDisturbEachOther)
{
    const ThreePromotions three;
    three.in_child([&] {
        RequestBlock first{};
        RequestBlock second{};
        Bytes a(promo::record_size, 0);
        Bytes b(promo::record_size, 0);
        ASSERT_EQ(promstart(&first, a.data()), TL_OK);
        ASSERT_EQ(promreadnext(&first, a.data()), TL_OK);
        ASSERT_EQ(promstart(&second, b.data()), TL_OK);
        // The first block, already on record 1, moves to record 2 even though the second walk
        // started in between. The position is therefore kept in each block, not in the library.
        ASSERT_EQ(promreadnext(&first, a.data()), TL_OK);
        EXPECT_EQ(description_of(a), descriptions[2]);
        EXPECT_EQ(description_of(b), descriptions[0]);
    });
}

TEST(Promotions, EmptyFileHasNoFirstAndNoNext)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    // The store holds a PLU but no promotions, so "empty" refers only to the promotion records.
    tt::create_store(path, {tt::make_plu("00000000000001")});
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}}, [&] {
        RequestBlock block{};
        // 0x5A fills the buffer so that any byte a failing call wrote would show up.
        Bytes record(promo::record_size, 0x5A);
        const Bytes sent = record;
        EXPECT_EQ(promstart(&block, record.data()), TL_NOT_FOUND);
        EXPECT_EQ(promreadnext(&block, record.data()), TL_NOT_FOUND);
        EXPECT_EQ(record, sent);
    });
}

TEST(Promotions, WalkReachesRecordsAddedDuringIt)
{
    const ThreePromotions three;
    three.in_child([&] {
        RequestBlock block{};
        Bytes record(promo::record_size, 0);
        ASSERT_EQ(promstart(&block, record.data()), TL_OK);
        // The added record is written to the end of the file, after promstart has already run.
        tt::add_records(three.path, store::Kind::promotion, {tt::make_promotion("00000000000009", "Late Deal")});
        std::vector<std::string> rest;
        while (promreadnext(&block, record.data()) == TL_OK)
            rest.push_back(description_of(record));
        // The walk continues to the file's end on each call, so the record added mid-walk is still
        // reached.
        EXPECT_EQ(rest, (std::vector<std::string>{descriptions[1], descriptions[2], "Late Deal"}));
    });
}

// ---- the display mark ---------------------------------------------------

struct MarkCase {
    const char *name;
    std::vector<int> shown; // indexes of the records the walk marks
};

const MarkCase mark_cases[] = {
    {"None", {}},
    {"Middle", {1}},
    {"FirstAndLast", {0, 2}}, // the last one is marked by the call that ends the walk
    {"All", {0, 1, 2}},
};

class DisplayMark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(DisplayMark, IsStoredOnTheShownRecordsOnly)
{
    const MarkCase &c = GetParam();
    const ThreePromotions three;
    // The first child walks and stores the marks; a separate child then reads them back.
    three.in_child([&] { EXPECT_EQ(walk(c.shown), all_three); });

    // A later walk, in another process, sees the marks.
    three.in_child([&] {
        RequestBlock block{};
        Bytes record(promo::record_size, 0);
        Status status = promstart(&block, record.data());
        for (int index = 0; status == TL_OK; ++index) {
            const bool shown = std::find(c.shown.begin(), c.shown.end(), index) != c.shown.end();
            // Records that were shown come back with '1'; the others keep the zero they were
            // created with.
            EXPECT_EQ(record[promo::display_mark], shown ? '1' : 0) << "record " << index;
            // Hand the record back unmarked: the stored mark stays.
            record[promo::display_mark] = 0;
            status = promreadnext(&block, record.data());
        }
    });

    const tt::Contents contents = tt::read_store(three.path);
    std::vector<Bytes> expected = three_promotions();
    for (int index : c.shown)
        expected[static_cast<std::size_t>(index)][promo::display_mark] = '1';
    // Only the mark byte of the shown records differs from the records as created.
    EXPECT_EQ(contents.promotions, expected);
}

INSTANTIATE_TEST_SUITE_P(Walk, DisplayMark, ::testing::ValuesIn(mark_cases),
                         tt::ByName());

TEST(DisplayMarkOnly, OtherBytesOfTheHandedBackBufferAreNotStored)
{
    const ThreePromotions three;
    three.in_child([&] {
        RequestBlock block{};
        Bytes record(promo::record_size, 0);
        ASSERT_EQ(promstart(&block, record.data()), TL_OK);
        // The 'X' bytes and the mark are both handed back, but only the mark may reach the store.
        std::fill(record.begin() + promo::description, record.begin() + promo::description + 16, 'X');
        record[promo::display_mark] = '1';
        ASSERT_EQ(promreadnext(&block, record.data()), TL_OK);
    });
    std::vector<Bytes> expected = three_promotions();
    // Record 0 gets its mark, and its description keeps its stored bytes.
    expected[0][promo::display_mark] = '1';
    EXPECT_EQ(tt::read_store(three.path).promotions, expected);
}

} // namespace
