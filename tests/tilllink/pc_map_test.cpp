// The PC-number map: which store a request's PC number reaches.
#include "test_support.h"

#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>

namespace {

using tt::Bytes;

const std::string key_a = "00000000000011";
const std::string key_b = "00000000000022";

// Two stores, A holding key_a and B holding key_b, and a map file giving
// PC 1 store A and PC 2 store B.
struct TwoStores {
    tt::TempDir dir;
    tt::TempDir other;
    std::string a = tt::new_store(dir);
    std::string b = tt::new_store(other);
    std::string map = dir.file("map");

    TwoStores()
    {
        tt::create_store(a, {tt::make_plu(key_a)}, {tt::make_promotion(key_a, "Deal A")});
        tt::create_store(b, {tt::make_plu(key_b)}, {tt::make_promotion(key_b, "Deal B")});
        tt::write_file(map, "1 " + a + "\n2 " + b + "\n");
    }
};

Status read_as(unsigned pc, const std::string &key, Bytes *buffer)
{
    RequestBlock block = tt::plu_block();
    block.bytes[RB_PC_NUMBER] = static_cast<unsigned char>(pc);
    *buffer = Bytes(plu::record_size, 0);
    const Bytes bytes = tt::key_bytes(key);
    std::copy(bytes.begin(), bytes.end(), buffer->begin());
    return epluread(&block, buffer->data());
}

// One process reaches both stores, each through its own connection, in
// any order.
TEST(PcMap, OneProcessReachesEachStoreByItsPcNumber)
{
    const TwoStores stores;
    tt::in_child(stores.dir.path(), {{"TILLLINK_MAP", stores.map}}, [&] {
        Bytes buffer;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(read_as(1, key_a, &buffer), TL_OK);
            EXPECT_EQ(buffer, tt::make_plu(key_a));
            EXPECT_EQ(read_as(1, key_b, &buffer), TL_NOT_FOUND);
            EXPECT_EQ(read_as(2, key_b, &buffer), TL_OK);
            EXPECT_EQ(buffer, tt::make_plu(key_b));
            EXPECT_EQ(read_as(2, key_a, &buffer), TL_NOT_FOUND);
        }
        RequestBlock block = tt::plu_block();
        block.bytes[RB_PC_NUMBER] = 2;
        Bytes record = tt::make_plu("00000000000099");
        EXPECT_EQ(epluinsert(&block, record.data()), TL_OK);
    });
    EXPECT_EQ(tt::read_store(stores.b).plus.count("00000000000099"), 1u);
    EXPECT_EQ(tt::read_store(stores.a).plus.count("00000000000099"), 0u);
}

// A PC number the map does not have: every operation gives 253 and
// touches neither the buffer nor the block.
TEST(PcMap, AnUnmappedPcNumberIsAMappingErrorAndTouchesNothing)
{
    const TwoStores stores;
    tt::in_child(stores.dir.path(), {{"TILLLINK_MAP", stores.map}}, [&] {
        for (const tt::Op &op : tt::all_ops) {
            RequestBlock block = op.promotions ? RequestBlock{} : tt::plu_block();
            block.bytes[RB_PC_NUMBER] = 3;
            request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
            request_set16(&block, RB_PART_LENGTH, 4);
            Bytes buffer = op.promotions ? tt::make_promotion(key_a, "Sent") : tt::make_plu(key_a);
            const Bytes sent = buffer;
            const RequestBlock block_sent = block;
            EXPECT_EQ(op.call(&block, buffer.data()), TL_MAPPING_ERROR) << op.name;
            EXPECT_EQ(buffer, sent) << op.name;
            EXPECT_EQ(std::vector<unsigned char>(block.bytes, block.bytes + REQUEST_BLOCK_SIZE),
                      std::vector<unsigned char>(block_sent.bytes, block_sent.bytes + REQUEST_BLOCK_SIZE))
                << op.name;
        }
    });
    EXPECT_EQ(tt::read_store(stores.a).plus.size(), 1u);
}

// PC number 0 without an entry is the default store, so the promotions
// lister (which always sends 0) keeps working with a map in place; with an
// entry, it is that store.
TEST(PcMap, PcNumberZeroIsItsEntryElseTheDefaultStore)
{
    const TwoStores stores;
    tt::in_child(stores.dir.path(), {{"TILLLINK_MAP", stores.map}, {"TILLLINK_STORE", stores.b}}, [&] {
        Bytes buffer;
        EXPECT_EQ(read_as(0, key_b, &buffer), TL_OK);
        RequestBlock walk{};
        Bytes record(promo::record_size, 0);
        ASSERT_EQ(promstart(&walk, record.data()), TL_OK);
        EXPECT_EQ(tt::key_digits(record.data()), key_b);
    });
    tt::write_file(stores.map, "0 " + stores.a + "\n");
    tt::in_child(stores.dir.path(), {{"TILLLINK_MAP", stores.map}, {"TILLLINK_STORE", stores.b}}, [&] {
        Bytes buffer;
        EXPECT_EQ(read_as(0, key_a, &buffer), TL_OK);
        EXPECT_EQ(read_as(1, key_a, &buffer), TL_MAPPING_ERROR);
    });
}

// A map that cannot be used: every request gets 253, whatever its PC
// number, and the reason is told once.
struct BrokenMapCase {
    const char *name;
    const char *text; // null: the file does not exist
    const char *says; // after "tilllink: MAP"
};

const BrokenMapCase broken_map_cases[] = {
    {"PcNumberOutOfRange", "1 a.db\n256 b.db\n", ":2: '256' is not a PC number 0-255"},
    {"PcNumberNotANumber", "# shop\n\n1x a.db\n", ":3: '1x' is not a PC number 0-255"},
    {"NoStoreName", "1 a.db\n2   \n", ":2: PC number 2 has no store name"},
    {"PcNumberTwice", "0 a.db\n1 b.db\n0 c.db\n", ":3: PC number 0 appears twice (first on line 1)"},
    {"Missing", nullptr, ": No such file or directory"},
};

class BrokenMap : public ::testing::TestWithParam<BrokenMapCase> {};

TEST_P(BrokenMap, EveryRequestIsAMappingErrorAndTheLineIsToldOnce)
{
    const BrokenMapCase &c = GetParam();
    const TwoStores stores;
    const std::string map = stores.dir.file("broken-map");
    if (c.text)
        tt::write_file(map, c.text);
    const std::string errors = stores.dir.file("stderr");
    tt::in_child(stores.dir.path(), {{"TILLLINK_MAP", map}, {"TILLLINK_STORE", stores.a}}, [&] {
        Bytes buffer;
        for (unsigned pc : {0u, 1u, 0u})
            EXPECT_EQ(read_as(pc, key_a, &buffer), TL_MAPPING_ERROR) << pc;
    }, errors);
    const std::string said = tt::read_file(errors);
    EXPECT_NE(said.find(map + c.says + "\n"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenMap, ::testing::ValuesIn(broken_map_cases), tt::ByName());

} // namespace
