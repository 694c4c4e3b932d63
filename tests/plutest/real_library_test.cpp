// plutest on a real store through the real interface library (no double):
// browsing, deleting, and changes that a second process sees.  The same
// sessions run on a store file ("file.") and on a database on the test
// server ("server."), with the same output.
#include "plutest_session.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// Image for tillstore import: key, department bytes 7 and 8, a long name at 9 and the POS name at
// 49. Price sits at 73 and second price at 126. Day quantity and revenue sit at 358 and 362, and
// year quantity and revenue at 438 and 442.
Record store_record(const std::string &key, const std::string &name, std::uint32_t price)
{
    Record r = zero_record();
    put_key(r, key);
    r[7] = 0x03;
    r[8] = 0x01;
    put_text(r, 9, name + " long name");
    put_text(r, 49, name);
    put32(r, 73, price);
    // Unsigned, so price - 10 would wrap below 10; every price used here is above 10.
    put32(r, 126, price - 10);
    put32(r, 358, 2);
    put32(r, 362, 2 * price);
    put32(r, 438, 40);
    put32(r, 442, 40 * price);
    return r;
}

// What plutest prints for a store_record with the same arguments; the long name at offset 9 is not
// in the printout.
ShownPlu store_shown(const std::string &key, const std::string &name, long price)
{
    ShownPlu s;
    s.key = key;
    s.name = name;
    s.department = "0301";
    s.price = price;
    s.second_price = price - 10;
    s.day_qty = 2;
    s.day_revenue = 2 * price;
    s.year_qty = 40;
    s.year_revenue = 40 * price;
    return s;
}

// A store holding PLUs 1000 (MILK), 2000 (BREAD) and 3000 (TEA).
class RealStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // init, then an import of all three images as hex lines from a raw file. A fatal failure
        // here ends SetUp and the test body is not run.
        ASSERT_EQ(tillstore({"--store", store(), "init"}), 0);
        std::string raw;
        for (const Record &r : {store_record("00000000001000", "MILK", 109), store_record("00000000002000", "BREAD", 250),
                                store_record("00000000003000", "TEA", 199)})
            raw += to_hex(r.data(), r.size()) + "\n";
        write_file(dir_.file("plu.raw"), raw);
        ASSERT_EQ(tillstore({"--store", store(), "import", "--raw", "plu", dir_.file("plu.raw")}), 0);
    }

    const std::string &store() const { return store_; }

    // dir_ is declared before store_, so it is already built when store_'s initializer hands it to
    // tt::new_store.
    TempDir dir_;
    std::string store_ = tt::new_store(dir_);
};

std::string ok_with(const ShownPlu &shown)
{
    return status_line("OK ", "0", false) + record_text(shown);
}

TEST_F(RealStore, BrowseReadDeleteThenReadIsNotFound)
{
    // Start at 0 lands on the lowest key, 1000. Next, next, previous and last then reach 2000,
    // 3000, 2000 and 3000. Then 2000 is read, deleted, read again, and the session moves to the
    // next record.
    const ConsoleResult r = run_with_store(store(), "0\n21 0\n22\n22\n23\n27\n20 2000\n25 2000\n20 2000\n22\n-1\n");
    const ShownPlu milk = store_shown("00000000001000", "MILK", 109);
    const ShownPlu bread = store_shown("00000000002000", "BREAD", 250);
    const ShownPlu tea = store_shown("00000000003000", "TEA", 199);
    EXPECT_EQ(r.out, session_text(0, {line(" V7 extented START ") + plu_prompt + ok_with(milk),
                                      line("V7  extented READ NEXT ") + ok_with(bread),
                                      line("V7  extented READ NEXT ") + ok_with(tea),
                                      line("V7  extended READ PREV ") + ok_with(bread),
                                      line("V7  extented READ LAST ") + ok_with(tea),
                                      line(" extended READ ") + plu_prompt + ok_with(bread),
                                      line("V7  extended DELETE PLU ") + plu_prompt + status_line("OK ", "0", false),
                                      line(" extended READ ") + plu_prompt + status_line("NOT FOUND  ", "1", true),
                                      // next goes on from key 2000, now gone
                                      line("V7  extented READ NEXT ") + ok_with(tea)}));
    // A clean run exits with 0 and writes nothing to standard error.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(RealStore, AnInsertedPluIsReadBackByASecondProcess)
{
    // Each 26 answers the insert prompts in order: filler 0, new fields 3, price 275, department
    // 0402, the POS name, then PLU 4500. The second insert reuses key 4500 and gets status 5.
    const ConsoleResult first = run_with_store(store(), "5\n26 0 3 275 0402 SCONES 4500\n26 0 3 275 0402 AGAIN 4500\n-1\n");
    // Fields the insert does not set print as 0.
    ShownPlu scones;
    scones.key = "00000000004500";
    scones.name = "SCONES";
    scones.department = "0402";
    scones.price = 275;
    const std::string insert_title = line("V7  extended INSERT PLU ") + insert_prompts() + plu_prompt;
    EXPECT_EQ(first.out, session_text(5, {insert_title + ok_with(scones),
                                          insert_title + status_line("ALREADY EXISTS PLU ", "5", true)}));
    EXPECT_EQ(first.exit_code, 0);

    // A separate plutest process, here on PC 0, must find the PLU, so the insert has to have
    // reached the store.
    const ConsoleResult second = run_with_store(store(), "0\n20 4500\n-1\n");
    EXPECT_EQ(second.out, session_text(0, {line(" extended READ ") + plu_prompt + ok_with(scones)}));
}

TEST_F(RealStore, AnUpdateAndAWritePartPersist)
{
    // The steps are update 3000, write part 1000, then an update of 9999, which is not in the
    // store.
    const ConsoleResult first = run_with_store(store(), "0\n24 3000\n28 1000\n24 9999\n-1\n");
    ShownPlu tea = store_shown("00000000003000", "TEA", 199);
    tea.name = "UEA";  // the first byte and both prices one up
    tea.price = 200;
    tea.second_price = 190;
    // Write part replaces only the POS name, with a 19-character text padded with spaces; prices
    // and counters stay as imported.
    ShownPlu milk = store_shown("00000000001000", "*write part* V7    ", 109);
    EXPECT_EQ(first.out,
              session_text(0, {line("V7  extended UPDTATE PLU name and price ") + plu_prompt + ok_with(tea),
                               line(" WRITE PART - changing plu POS name to '*write part*' ") + plu_prompt +
                                   ok_with(milk),
                               line("V7  extended UPDTATE PLU name and price ") + plu_prompt +
                                   status_line("NOT FOUND  ", "1", true)}));

    // A second process reads both changed records back with the same values the first one printed.
    const ConsoleResult second = run_with_store(store(), "0\n20 3000\n20 1000\n-1\n");
    EXPECT_EQ(second.out, session_text(0, {line(" extended READ ") + plu_prompt + ok_with(tea),
                                           line(" extended READ ") + plu_prompt + ok_with(milk)}));
    EXPECT_EQ(second.exit_code, 0);
}

// tillstore's history of the store's PLUs, each journal time as TIME.
std::string plu_history(const std::string &store, const std::vector<std::string> &keys)
{
    ConsoleSession session;
    session.argv = {TILLSTORE_PATH, "--store", store, "history", "plu"};
    session.argv.insert(session.argv.end(), keys.begin(), keys.end());
    session.terminal = false;
    session.unset_env = {"LD_LIBRARY_PATH"};
    const ConsoleResult r = run_console(session);
    // On failure the message carries tillstore's standard error.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return tt::timeless(r.out);
}

// An update (24) and a write part (28) are journaled with the operation,
// the PC number and each field they change; an update of a missing PLU
// changes nothing and adds nothing.
TEST_F(RealStore, UpdateAndWritePartAreInTheHistoryWithTheirPcNumber)
{
    // Taken before the run, so the expected history is this text plus only the new entries.
    const std::string imported = plu_history(store(), {"1000", "3000"});
    // PC 7 is typed so that each new journal entry can be checked for it.
    const ConsoleResult r = run_with_store(store(), "7\n24 3000\n28 1000\n24 9999\n-1\n");
    EXPECT_EQ(r.exit_code, 0);
    // Each changed field is listed with its old and new value: TEA becomes UEA, price 199 and
    // second price 189 (199 - 10) each go up by one, and new_field goes from 0 to 1. The update of
    // 9999 adds no entry.
    EXPECT_EQ(plu_history(store(), {"1000", "3000", "9999"}),
              imported + "TIME epluwritepart pc 7\n"
                         "  00000000003000 name_in_pos TEA -> UEA\n"
                         "  00000000003000 price 199 -> 200\n"
                         "  00000000003000 second_price 189 -> 190\n"
                         "  00000000003000 new_field 0 -> 1\n"
                         "TIME epluwritepart pc 7\n"
                         "  00000000001000 name_in_pos MILK -> *write part* V7    \n");
    // Only 1000 and 3000 are asked for, so the import entry names those two and not 2000.
    EXPECT_EQ(imported, "TIME tillstore import --raw plu " + dir_.file("plu.raw") +
                            "\n"
                            "  00000000001000 added\n"
                            "  00000000003000 added\n");
}

TEST_F(RealStore, WritePartOfAMissingPluIsNotFound)
{
    // PLU 777 is not in the store, so write part reports NOT FOUND, status 1, with a bell.
    const ConsoleResult r = run_with_store(store(), "0\n28 777\n-1\n");
    EXPECT_EQ(r.out, session_text(0, {line(" WRITE PART - changing plu POS name to '*write part*' ") + plu_prompt +
                                      status_line("NOT FOUND  ", "1", true)}));
}

// ---- the PC-number map ----------------------------------------------------

// PC 1 reaches the fixture's store, PC 2 another with different records,
// PC 3 a store that does not exist; PC 4 is not in the map.
class MappedStores : public RealStore {
protected:
    void SetUp() override
    {
        // A fatal failure inside the base SetUp returns only from that call, so this SetUp goes on
        // after it.
        RealStore::SetUp();
        ASSERT_EQ(tillstore({"--store", other_store_, "init"}), 0);
        // Same key 1000 as MILK in the first store but named SOAP with price 99, so the output
        // shows which store a PC reached.
        const Record soap = store_record("00000000001000", "SOAP", 99);
        write_file(other_.file("plu.raw"), to_hex(soap.data(), soap.size()) + "\n");
        ASSERT_EQ(tillstore({"--store", other_store_, "import", "--raw", "plu", other_.file("plu.raw")}), 0);
        // The map mixes a comment, a space and a tab as separators, trailing spaces and a blank
        // line, and all of these must be accepted. PC 3 names a file never created.
        write_file(map_, "# stores by PC number\n1 " + store() + "\n2\t" + other_store_ + "  \n\n3 " +
                             dir_.file("missing.db") + "\n");
    }

    ConsoleResult read_with_pc(int pc) const
    {
        // default.db names no store, so a successful read shows that the map chose the store.
        return run_with_map(map_, dir_.file("default.db"), std::to_string(pc) + "\n20 1000\n-1\n");
    }

    // other_ precedes other_store_ for the same reason as dir_ and store_. map_ may use dir_
    // because the base class is fully built first.
    TempDir other_;
    std::string other_store_ = tt::new_store(other_);
    std::string map_ = dir_.file("map");
};

TEST_F(MappedStores, EachPcNumberReadsItsOwnStore)
{
    const ConsoleResult a = read_with_pc(1);
    EXPECT_EQ(a.out, session_text(1, {line(" extended READ ") + plu_prompt +
                                      ok_with(store_shown("00000000001000", "MILK", 109))}));
    EXPECT_EQ(a.err, "");
    const ConsoleResult b = read_with_pc(2);
    EXPECT_EQ(b.out, session_text(2, {line(" extended READ ") + plu_prompt +
                                      ok_with(store_shown("00000000001000", "SOAP", 99))}));
    EXPECT_EQ(b.err, "");
}

TEST_F(MappedStores, AMissingStoreIsNotLoadedAndAnUnmappedPcIsAMappingError)
{
    const ConsoleResult missing = read_with_pc(3);
    EXPECT_EQ(missing.out, session_text(3, {line(" extended READ ") + plu_prompt +
                                            status_line("PLU INDEX NOT LOADED ", "8", true)}));
    // A missing store gives status 8 and one message on standard error naming the file.
    EXPECT_EQ(missing.err, "tilllink: store " + dir_.file("missing.db") + " does not exist\n");
    const ConsoleResult unmapped = read_with_pc(4);
    // An unmapped PC gives 253, printed as fd, with nothing on standard error.
    EXPECT_EQ(unmapped.out, session_text(4, {line(" extended READ ") + plu_prompt +
                                             status_line("MAPPING ERROR ", "fd", true)}));
    EXPECT_EQ(unmapped.err, "");
}

// A line the map cannot take: every request gets 253, and the line is
// named once.
TEST_F(MappedStores, ABrokenMapIsAMappingErrorNamingItsLine)
{
    // The fourth map line, counting the blank line and the comment, holds PC 300, outside 0 to
    // 255.
    write_file(map_, "1 " + store() + "\n\n# next\n300 " + store() + "\n");
    // PC 1 is mapped correctly on the first line, yet every read fails, so one bad line makes the
    // whole map unusable.
    const ConsoleResult r = run_with_map(map_, store(), "1\n20 1000\n20 2000\n-1\n");
    const std::string read = line(" extended READ ") + plu_prompt + status_line("MAPPING ERROR ", "fd", true);
    EXPECT_EQ(r.out, session_text(1, {read, read}));
    EXPECT_EQ(r.err, "tilllink: " + map_ + ":4: '300' is not a PC number 0-255\n");
}

} // namespace
