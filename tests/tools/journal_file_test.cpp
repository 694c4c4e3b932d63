// The journal of a store file as it is kept: the upgrade of a store whose
// journal holds every record whole, a prune when a write's time is earlier
// than one before it, and a journal that no longer agrees with the store.
#include "tillstore_run.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using namespace tillstore_run;

void run_sql(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

long long count_of(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    long long count = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

// Changes a byte of a stored PLU as no program of ours would: without a
// journal entry.
void change_unjournaled(const std::string &path, long long key, int offset)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *read = nullptr;
    sqlite3_stmt *write = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT record FROM plu WHERE key = ?1", -1, &read, nullptr), SQLITE_OK);
    sqlite3_bind_int64(read, 1, key);
    ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
    const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(read, 0));
    tt::Bytes record(bytes, bytes + sqlite3_column_bytes(read, 0));
    sqlite3_finalize(read);
    record.at(static_cast<std::size_t>(offset)) ^= 0x77;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE plu SET record = ?2 WHERE key = ?1", -1, &write, nullptr), SQLITE_OK);
    sqlite3_bind_int64(write, 1, key);
    sqlite3_bind_blob(write, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(write), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(write);
    sqlite3_close(db);
}

// Every form of the history.
std::string histories(const tt::TempDir &dir, const std::string &store)
{
    std::string text;
    for (const char *form : {"--csv", "--raw"})
        text += tillstore(dir, with_store(store, {"history", form})).out;
    return text + tillstore(dir, with_store(store, {"history"})).out;
}

// Three PLUs, two of them changed, one deleted and added again.
void write_history(const tt::TempDir &dir, const std::string &store)
{
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number,name,price\n4011,Bananas,129\n"
                                                                        "4048,Limes,35\n5000,Bread,250\n")
                  .code,
              0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), price_file).code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"delete", "plu", "-"}), "4048\n").code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number,name\n4048,Key limes\n").code, 0);
}

TEST(JournalUpgrade, AFormat2JournalTellsTheSameHistoryKeptCompact)
{
    tt::TempDir dir;
    const std::string path = dir.file("old.db");
    tt::create_format2_file(path);
    write_history(dir, path);
    // A change the journal never saw: the entry before it keeps its record
    // after, which nothing else gives.
    change_unjournaled(path, 0x5000, 100);
    const std::string before = histories(dir, path);
    ASSERT_NE(before.find("4048,,,added"), std::string::npos) << before;

    const Result upgraded = tillstore(dir, with_store(path, {"upgrade"}));
    ASSERT_EQ(upgraded.code, 0) << upgraded.err;
    EXPECT_EQ(tillstore(dir, with_store(path, {"check"})).out,
              path + ": sound, format 3, 4 PLU records, 0 promotions\n");
    EXPECT_EQ(histories(dir, path), before);
    EXPECT_EQ(count_of(path, "SELECT count(*) FROM journal WHERE length(after) > 0"), 1);
    EXPECT_EQ(count_of(path, "SELECT count(*) FROM journal WHERE length(after) = 0"), 1); // the deletion

    // Writes go on from there, and change nothing the journal showed.
    const std::string text = tillstore(dir, with_store(path, {"history"})).out;
    ASSERT_EQ(tillstore(dir, with_store(path, {"import", "--update", "plu", "-"}), "plu_number,price\n5000,1\n").code,
              0);
    const std::string longer = tillstore(dir, with_store(path, {"history"})).out;
    ASSERT_EQ(longer.substr(0, text.size()), text);
    EXPECT_EQ(tt::timeless(longer.substr(text.size())),
              "TIME tillstore import --update plu -\n  00000000005000 price 255 -> 1\n");
}

// The times of writes follow the clock, which may be set back: a write may
// be older than the one before it, and a prune may take it and leave the
// one before.  What that one shows stays as it was.
TEST(JournalPrune, AWriteOlderThanTheOneBeforeItGoesAndTheKeptOnesShowTheSame)
{
    tt::TempDir dir;
    const std::string store = full_store(dir); // write 1: three PLUs added
    for (const char *price : {"1", "2", "3"}) // writes 2 to 4
        ASSERT_EQ(tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}),
                            std::string("plu_number,price\n4011,") + price + "\n")
                      .code,
                  0);
    run_sql(store, "UPDATE journal SET at = (SELECT at FROM journal WHERE id = 1) - 1 WHERE id = 5");
    const Result times = tillstore(dir, with_store(store, {"history", "--csv"}));
    // The second write's time, from its row (the third's now comes first).
    const std::size_t row = times.out.find("129,1\n");
    ASSERT_NE(row, std::string::npos) << times.out;
    const std::size_t start = times.out.rfind('\n', row) + 1;
    const std::string at = times.out.substr(start, times.out.find(',', start) - start);
    const std::string raw_before = tillstore(dir, with_store(store, {"history", "--raw", "--since", at})).out;

    const Result pruned = tillstore(dir, with_store(store, {"prune", "--before", at}));
    ASSERT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_EQ(pruned.out, "removed 4 journal entries from before " + at + "\n");
    EXPECT_EQ(tt::timeless(tillstore(dir, with_store(store, {"history"})).out),
              "TIME tillstore import --update plu -\n  00000000004011 price 129 -> 1\n"
              "TIME tillstore import --update plu -\n  00000000004011 price 2 -> 3\n");
    EXPECT_EQ(tillstore(dir, with_store(store, {"history", "--raw"})).out, raw_before);
    EXPECT_EQ(tillstore(dir, with_store(store, {"check"})).code, 0);
}

// A record taken from the store behind the journal's back: the entries
// before it cannot be shown, and the check says why.
TEST(JournalDamage, ARecordGoneWithoutAnEntryIsNamed)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    run_sql(store, "DELETE FROM plu WHERE key = 0x4048");
    const Result history = tillstore(dir, with_store(store, {"history"}));
    EXPECT_EQ(history.code, 1);
    EXPECT_NE(history.err.find("lacks the PLU record after it: neither the journal nor the store holds it"),
              std::string::npos)
        << history.err;
    const Result checked = tillstore(dir, with_store(store, {"check"}));
    EXPECT_EQ(checked.code, 1);
    EXPECT_NE(checked.out.find("journal entry 2: the plu record after it is neither in the journal nor in the store"),
              std::string::npos)
        << checked.out;
}

} // namespace
