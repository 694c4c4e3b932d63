// tillstore history and prune, the same on every backend: the tests run
// against a store file ("file.") and against a database on the test server
// ("server.").
#include "tillstore_run.h"

#include "record_raw.h"

#include <gtest/gtest.h>


namespace {

using namespace tillstore_run;

// ---- the journal: history and prune --------------------------------------------

using tt::timeless;

// The heading and lines of the three PLUs full_store imports.
const std::string full_plus_added = "TIME tillstore import plu -\n"
                                    "  00000000004011 added\n"
                                    "  00000000004048 added\n"
                                    "  00000000005000 added\n";

TEST(History, APriceFileShowsEachChangeUnderItsTimeAndSource)
{
    // full_store imports three PLUs; the price file updates them and adds 00000000000099.
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string prices = dir.file("prices.csv");
    tt::write_file(prices, price_file);
    // The dry run comes first and must leave no entry: the count of transactions below is 2, for
    // full_store's import and the real update only.
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "--dry-run", "plu", prices})).code, 0);
    const Result done = tillstore(dir, with_store(store, {"import", "--update", "plu", prices}));
    ASSERT_EQ(done.code, 0) << done.err;

    // Each change is listed under its transaction's heading, and each changed field (price and
    // second_price) gets its own line.
    const Result history = tillstore(dir, with_store(store, {"history"}));
    EXPECT_EQ(history.code, 0) << history.err;
    EXPECT_EQ(timeless(history.out), full_plus_added + "TIME tillstore import --update plu " + prices + "\n"
                                         "  00000000004011 price 129 -> 139\n"
                                         "  00000000004011 second_price 119 -> 109\n"
                                         "  00000000004048 price 35 -> 36\n"
                                         "  00000000004048 second_price 30 -> 31\n"
                                         "  00000000005000 price 250 -> 255\n"
                                         "  00000000005000 second_price 240 -> 245\n"
                                         "  00000000000099 added\n");
    EXPECT_EQ(transaction_times(dir, store).size(), 2u);

    // An update that would change nothing adds nothing.
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", prices})).code, 0);
    EXPECT_EQ(tillstore(dir, with_store(store, {"history"})).out, history.out);
}

// A server takes bulk updates and deletions a few thousand records at a
// time: over many batches the entries keep the file's order, and a key not
// stored batches in still fails the whole at its line.
TEST(History, BulkWritesKeepTheFilesOrderAcrossBatches)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    // 12000 records are enough for each bulk write to span several batches on a server.
    constexpr int count = 12000;
    const auto key = [](int i) {
        char digits[16];
        // Formats key i as 14 decimal digits, so key(0) is "00000000000100", matching how the tool
        // prints the plu_number 100.
        std::snprintf(digits, sizeof digits, "%014d", 100 + i);
        return std::string(digits);
    };
    std::string added = "plu_number,price\n";
    std::string prices = "plu_number,price\n";
    std::string deleted = "plu_number\n";
    std::string one_missing = deleted; // 5 after the first 11,000
    std::string expected_updates;
    std::string expected_deletions;
    for (int i = 0; i < count; ++i) {
        added += std::to_string(100 + i) + ",1\n";
        // Updates run from the last key to the first, so file order differs from key order.
        const int updated = count - 1 - i; // backwards
        prices += std::to_string(100 + updated) + ",7\n";
        expected_updates += "  " + key(updated) + " price 1 -> 7\n";
        // Since 7 and 12000 share no factor, i * 7 mod 12000 reaches each index exactly once, so
        // the deletion file removes every record in a scrambled order.
        const int gone = (i * 7) % count; // 7 and 12000 share no factor
        deleted += std::to_string(100 + gone) + "\n";
        one_missing += (i == 11000 ? "5\n" : "") + std::to_string(100 + gone) + "\n";
        expected_deletions += "  " + key(gone) + " deleted\n";
    }
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), added).code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), prices).code, 0);

    const std::string before = raw_dump(dir, store);
    // The missing key comes after many whole batches; the raw dump must match, so the batches
    // before it are undone too.
    const Result refused = tillstore(dir, with_store(store, {"delete", "plu", "-"}), one_missing);
    EXPECT_EQ(refused.err, "<stdin>:11002: plu_number 00000000000005 is not in the store\n");
    EXPECT_EQ(raw_dump(dir, store), before);

    ASSERT_EQ(tillstore(dir, with_store(store, {"delete", "plu", "-"}), deleted).code, 0);
    const std::string history = timeless(tillstore(dir, with_store(store, {"history"})).out);
    const std::size_t updates = history.find("TIME tillstore import --update plu -\n");
    const std::size_t deletions = history.find("TIME tillstore delete plu -\n");
    ASSERT_NE(updates, std::string::npos);
    ASSERT_NE(deletions, std::string::npos);
    // Compares just the update lines right after their heading; the deletions run to the end of
    // the history.
    EXPECT_EQ(history.substr(history.find('\n', updates) + 1, expected_updates.size()), expected_updates);
    EXPECT_EQ(history.substr(history.find('\n', deletions) + 1), expected_deletions);
    // After the full deletion no PLU is left, which confirms each index was deleted once.
    EXPECT_EQ(tt::read_store(store).plus.size(), 0u);
}

TEST(History, ABadLineLeavesTheStoreAndTheJournalAsTheyWere)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string before = raw_dump(dir, store); // records and journal
    const Result bad = tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}),
                                 "plu_number,price\n4011,1\n4048,x\n5000,3\n");
    EXPECT_EQ(bad.code, 1);
    // rfind from position 0 checks that the error starts with the file name and line.
    EXPECT_EQ(bad.err.rfind("<stdin>:3: ", 0), 0u) << bad.err;
    EXPECT_EQ(raw_dump(dir, store), before);
}

// A PLU's record as export --raw writes it, without the newline.
std::string raw_plu(const std::string &store, const std::string &digits)
{
    std::string line = records::raw_line(store::Kind::plu, tt::read_store(store).plus.at(digits).data());
    // Drops the newline that raw_line ends with.
    line.pop_back();
    return line;
}

TEST(History, CsvHasARowForEachChangedFieldAndRawTheWholeRecords)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string limes_before = raw_plu(store, "00000000004048");
    // The CSV field holds a comma and doubled quotes, so the name is Limes, "fresh".
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}),
                        "plu_number,name\n4048,\"Limes, \"\"fresh\"\"\"\n")
                  .code,
              0);
    const std::string limes_after = raw_plu(store, "00000000004048");
    ASSERT_EQ(tillstore(dir, with_store(store, {"delete", "plu", "-"}), "5000\n").code, 0);

    // In the CSV output the new name comes back quoted with its quotes doubled, and an add or a
    // delete leaves field, old and new empty.
    const Result csv = tillstore(dir, with_store(store, {"history", "plu", "4048", "5000", "--csv"}));
    EXPECT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(timeless(csv.out),
              "time,source,kind,plu_number,position,item_number,change,field,old,new\n"
              "TIME,tillstore import plu -,plu,00000000004048,,,added,,,\n"
              "TIME,tillstore import plu -,plu,00000000005000,,,added,,,\n"
              "TIME,tillstore import --update plu -,plu,00000000004048,,,changed,name,Limes,\"Limes, \"\"fresh\"\"\"\n"
              "TIME,tillstore delete plu -,plu,00000000005000,,,deleted,,,\n");

    // The whole records, as export --raw writes them: none before an add.
    const Result raw = tillstore(dir, with_store(store, {"history", "plu", "4048", "--raw"}));
    EXPECT_EQ(raw.code, 0) << raw.err;
    EXPECT_EQ(timeless(raw.out), "time,source,kind,plu_number,position,item_number,before,after\n"
                                 "TIME,tillstore import plu -,plu,00000000004048,,,," + limes_before + "\n" +
                                     "TIME,tillstore import --update plu -,plu,00000000004048,,," + limes_before +
                                     "," + limes_after + "\n");
    // --csv and --raw together are refused with exit code 2.
    EXPECT_EQ(tillstore(dir, with_store(store, {"history", "--csv", "--raw"})).code, 2);
}

TEST(History, PicksPlusPromotionsAndTimes)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "promotions", "-"}), "item_number,description\n42,Deal\n").code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), "plu_number,price\n4011,1\n").code, 0);
    // Three transactions: full_store's import, the promotion import, then the price update.
    const std::vector<std::string> times = transaction_times(dir, store);
    ASSERT_EQ(times.size(), 3u);

    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history", "promotions"})).out),
              "TIME tillstore import promotions -\n  promotion 1 item 00000000000042 added\n");
    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history", "plu", "4011"})).out),
              "TIME tillstore import plu -\n  00000000004011 added\n"
              "TIME tillstore import --update plu -\n  00000000004011 price 129 -> 1\n");
    // --since includes times[1] and --until leaves out times[2], so only the promotion import lies
    // between them.
    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history", "--since", times[1], "--until", times[2]})).out),
              "TIME tillstore import promotions -\n  promotion 1 item 00000000000042 added\n");
    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history", "--since=" + times[2]})).out),
              "TIME tillstore import --update plu -\n  00000000004011 price 129 -> 1\n");
    // A key with no entries and a time before every entry each give empty output.
    EXPECT_EQ(tillstore(dir, with_store(store, {"history", "plu", "9999"})).out, "");
    EXPECT_EQ(tillstore(dir, with_store(store, {"history", "--until", "2000-01-01"})).out, "");
}

// A line break in a name or a source would print a line that reads like
// a change, and an escape byte would reach the terminal: the text form
// writes control bytes \xNN and a backslash \\; the CSV form keeps the bytes.
TEST(History, TextEscapesControlBytesInNamesAndSources)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    // The name holds a newline followed by text shaped like a change line, an escape sequence and
    // a trailing backslash.
    const std::string forged = "Limes\n  00000000004011 price 1 -> 2\x1b[J\\";
    // The file name itself has a newline, so the source recorded in the journal does too.
    const std::string prices = dir.file("new\nprices.csv");
    tt::write_file(prices, "plu_number,name\n4048,\"" + forged + "\"\n");
    const Result update = tillstore(dir, with_store(store, {"import", "--update", "plu", prices}));
    ASSERT_EQ(update.code, 0) << update.err;

    // In the text form the source's newline is printed as \x0a.
    const std::string escaped_prices = dir.file("new\\x0aprices.csv");
    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history", "plu", "4048"})).out),
              "TIME tillstore import plu -\n  00000000004048 added\n"
              "TIME tillstore import --update plu " + escaped_prices + "\n"
              "  00000000004048 name Limes -> Limes\\x0a  00000000004011 price 1 -> 2\\x1b[J\\\\\n");
    const Result csv = tillstore(dir, with_store(store, {"history", "plu", "4048", "--csv"}));
    // The CSV form keeps the name's raw bytes, quoted.
    EXPECT_NE(csv.out.find(",name,Limes,\"" + forged + "\"\n"), std::string::npos) << csv.out;
}

TEST(History, ReplacedPromotionsAreJournaledAsDeletedAndAdded)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "promotions", "-"}), "item_number\n7\n8\n").code, 0);
    // Replacing numbers the promotions from 1 again, so entries for promotion 1 appear for both
    // the deleted item 7 and the added item 9.
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--replace", "promotions", "-"}), "item_number\n9\n").code, 0);
    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history", "promotions"})).out),
              "TIME tillstore import promotions -\n"
              "  promotion 1 item 00000000000007 added\n"
              "  promotion 2 item 00000000000008 added\n"
              "TIME tillstore import --replace promotions -\n"
              "  promotion 1 item 00000000000007 deleted\n"
              "  promotion 2 item 00000000000008 deleted\n"
              "  promotion 1 item 00000000000009 added\n");
}

TEST(Prune, RemovesOnlyTheEntriesBeforeTheTimeGiven)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), "plu_number,price\n4011,1\n").code, 0);
    const std::vector<std::string> times = transaction_times(dir, store);
    ASSERT_EQ(times.size(), 2u);
    const std::string records = tillstore(dir, with_store(store, {"export", "--raw", "plu"})).out;

    // Removes the three adds from full_store, which lie before times[1], and keeps the update at
    // times[1].
    const Result pruned = tillstore(dir, with_store(store, {"prune", "--before", times[1]}));
    EXPECT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_EQ(pruned.out, "removed 3 journal entries from before " + times[1] + "\n");
    EXPECT_EQ(timeless(tillstore(dir, with_store(store, {"history"})).out),
              "TIME tillstore import --update plu -\n  00000000004011 price 129 -> 1\n");
    // A second prune at the same time finds nothing to remove but still exits normally and reports
    // 0.
    EXPECT_EQ(tillstore(dir, with_store(store, {"prune", "--before", times[1]})).out,
              "removed 0 journal entries from before " + times[1] + "\n");
    // The records are the journal's business no more than it is theirs.
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", "--raw", "plu"})).out, records);
    EXPECT_EQ(tillstore(dir, with_store(store, {"check"})).code, 0);
}

TEST(Copy, CarriesTheJournal)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), "plu_number,price\n4011,1\n").code, 0);
    const std::string copy = dir.file("copy.db");
    const Result copied = tillstore(dir, with_store(store, {"copy", copy}));
    ASSERT_EQ(copied.code, 0) << copied.err;
    // The raw dump covers the journal as well as the records, so the copy must match both.
    EXPECT_EQ(raw_dump(dir, copy), raw_dump(dir, store));
}

} // namespace
