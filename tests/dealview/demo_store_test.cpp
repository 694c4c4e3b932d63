// dealview over the real interface library and a demo store made with
// tillstore: the walk covers every record of the promotions file.
#include "dealview_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Runs tillstore without a terminal; fails the test if it does not succeed.
std::string tillstore(const std::vector<std::string> &args)
{
    ConsoleSession session;
    session.argv = {TILLSTORE_PATH};
    session.argv.insert(session.argv.end(), args.begin(), args.end());
    session.terminal = false;
    const ConsoleResult result = run_console(session);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

// The store's promotion records, one 128-byte record per exported line.
std::vector<std::vector<unsigned char>> exported_promotions(const std::string &store)
{
    std::vector<std::vector<unsigned char>> records;
    std::istringstream lines(tillstore({"--store", store, "export", "--raw", "promotions"}));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            records.push_back(from_hex(line));
    return records;
}

// The item number as a block prints it: the 14 hex digits of bytes 0-6.
std::string item_text(const std::vector<unsigned char> &record)
{
    std::string hex = to_hex(record.data(), 7);
    for (char &c : hex)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return hex;
}

std::vector<std::string> printed_items(const std::string &out)
{
    std::vector<std::string> items;
    std::istringstream lines(out);
    std::string line;
    const std::string label = "Item number    = ";
    while (std::getline(lines, line))
        if (line.starts_with(label))
            items.push_back(line.substr(label.size()));
    return items;
}

class DemoStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        tillstore({"--store", store_, "init", "--demo"});
        records_ = exported_promotions(store_);
        ASSERT_FALSE(records_.empty());
        for (const auto &record : records_)
            ASSERT_EQ(record.size(), 128u);
    }

    ConsoleResult list(const std::vector<std::string> &args, const std::string &default_key = "y",
                       const std::string &map = "")
    {
        ConsoleSession session;
        session.argv = {DEALVIEW_PATH};
        session.argv.insert(session.argv.end(), args.begin(), args.end());
        session.env = {{"TILLLINK_STORE", store_}, {"XDG_CONFIG_HOME", "/nonexistent/tilltest"}};
        session.unset_env = {"LD_LIBRARY_PATH", "TILLDOUBLE_LOG", "TILLDOUBLE_SCRIPT", "TILLLINK_MAP"};
        if (!map.empty()) {
            // The map names the store for PC number 0; TILLLINK_STORE names none.
            session.env = {{"TILLLINK_STORE", dir_.file("absent.db")}, {"TILLLINK_MAP", map}};
        }
        session.key_prompt = question;
        session.default_key = default_key;
        return run_console(session);
    }

    // Item numbers, in file order, of the records whose type bits match.
    std::vector<std::string> items_with(unsigned char type_bits) const
    {
        std::vector<std::string> items;
        for (const auto &record : records_)
            if (record[rec::type_flags] & type_bits)
                items.push_back(item_text(record));
        return items;
    }

    TempDir dir_;
    std::string store_ = tt::new_store(dir_);
    std::vector<std::vector<unsigned char>> records_;
};

// dealview always sends PC number 0: with a map, the map's entry for 0.
TEST_F(DemoStore, WithAMapListsTheStoreOfPcNumberZero)
{
    const std::string map = dir_.file("map");
    write_file(map, "0 " + store_ + "\n1 " + dir_.file("other.db") + "\n");
    const ConsoleResult mapped = list({"/a"}, "y", map);
    const ConsoleResult direct = list({"/a"});
    EXPECT_EQ(mapped.out, direct.out);
    EXPECT_EQ(printed_items(mapped.out), items_with(rec::PROMOTION | rec::REDUCTION | rec::OFFER));
    EXPECT_EQ(mapped.err, "");
}

TEST_F(DemoStore, AllPagesThroughEveryRecord)
{
    const ConsoleResult r = list({"/a"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.waits_seen, static_cast<int>(records_.size()));
    // Every record with a type bit has a block; the rest only the question.
    EXPECT_EQ(printed_items(r.out), items_with(rec::PROMOTION | rec::REDUCTION | rec::OFFER));
    EXPECT_EQ(block_titles(r.out).size(), items_with(rec::PROMOTION | rec::REDUCTION | rec::OFFER).size());
    EXPECT_TRUE(cooked_and_echoing(r.tty_after));
}

TEST_F(DemoStore, ReductionsListsOnlyRecordsWithTheReductionBit)
{
    const ConsoleResult r = list({"/r"});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> expected = items_with(rec::REDUCTION);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(printed_items(r.out), expected);
    EXPECT_EQ(r.waits_seen, static_cast<int>(expected.size()));
    // A reduction that is also a promotion gets the promotion block.
    std::size_t i = 0;
    for (const std::string &title : block_titles(r.out)) {
        while (i < records_.size() && !(records_[i][rec::type_flags] & rec::REDUCTION))
            ++i;
        ASSERT_LT(i, records_.size());
        EXPECT_EQ(title, records_[i][rec::type_flags] & rec::PROMOTION ? "Promotion: " : "Reduction: ");
        ++i;
    }
}

TEST_F(DemoStore, AnsweringNStopsAfterTheFirstBlock)
{
    const ConsoleResult r = list({"/A"}, "n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.waits_seen, 1);
    EXPECT_TRUE(r.out.ends_with(question));
}

TEST_F(DemoStore, PromotionsBeginWithTheFilesFirstPromotion)
{
    const ConsoleResult r = list({"/p"}, "n");
    const std::vector<std::string> promotions = items_with(rec::PROMOTION);
    ASSERT_FALSE(promotions.empty());
    EXPECT_EQ(r.waits_seen, 1);
    ASSERT_EQ(printed_items(r.out).size(), 1u);
    EXPECT_EQ(printed_items(r.out)[0], promotions[0]);
    EXPECT_TRUE(r.out.starts_with("Promotion: "));
}

} // namespace
