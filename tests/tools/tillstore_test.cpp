// The tillstore tool, run as a program: its command line, init, the store
// it names, and what only a store file meets (a missing file, damage).
// Import, export and check of a store's contents: store_contents_test.cpp.
#include "tillstore_run.h"

#include "demo_data.h"

#include "plu_record.h"
#include "promo_record.h"
#include "record_csv.h"
#include "record_raw.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::Bytes;
using namespace tillstore_run;

// ---- command line ---------------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
};

// Each case is a command line tillstore must reject as misuse. None of them names a store, so any
// store they made would appear at the default path under xdg.
const UsageCase usage_cases[] = {
    {"NoCommand", {}},
    {"UnknownCommand", {"frobnicate"}},
    {"UnknownOption", {"init", "--bogus"}},
    {"ImportWithoutFile", {"import", "plu"}},
    {"ImportWithExtraArgument", {"import", "plu", "a.csv", "b.csv"}},
    {"ImportUnknownFile", {"import", "widgets", "a.csv"}},
    {"ExportWithoutFile", {"export"}},
    {"ExportUnknownFile", {"export", "deals"}},
    {"DemoOnExport", {"export", "plu", "--demo"}},
    {"RawOnInit", {"init", "--raw"}},
    {"CheckWithArgument", {"check", "now"}},
    {"StoreWithoutPath", {"check", "--store"}},
    {"StoreWithEmptyPath", {"check", "--store="}},
    {"HistoryUnknownFile", {"history", "deals"}},
    {"HistoryKeyNotANumber", {"history", "plu", "40x1"}},
    {"HistoryKeyTooLong", {"history", "plu", "123456789012345"}},
    {"HistoryKeysOfPromotions", {"history", "promotions", "1"}},
    {"HistoryBadSince", {"history", "--since", "12/12/2026"}},
    {"HistoryBadUntil", {"history", "--until=2026-02-30"}},
    {"HistorySinceWithoutTime", {"history", "--since"}},
    {"HistoryCsvAndRaw", {"history", "--csv", "--raw"}},
    {"PruneWithoutBefore", {"prune"}},
    {"PruneBadBefore", {"prune", "--before", "yesterday"}},
    {"PruneWithArgument", {"prune", "--before", "2026-12-12", "plu"}},
    {"SinceOnPrune", {"prune", "--since", "2026-12-12"}},
    {"ValueOnAFlag", {"history", "--csv=yes"}},
    {"SeparatorUnknown", {"export", "plu", "--separator", "|"}},
    {"SeparatorWithoutValue", {"export", "plu", "--separator"}},
    {"SeparatorOnRawExport", {"export", "--raw", "--separator=;", "plu"}},
    {"SeparatorOnRawImport", {"import", "--raw", "--separator", "tab", "plu", "a.hex"}},
    {"SeparatorOnHistoryText", {"history", "--separator", ";"}},
    {"SeparatorOnCheck", {"check", "--separator", ";"}},
    {"SvgWithoutKeys", {"history", "plu", "--svg"}},
    {"SvgOfEverything", {"history", "--svg"}},
    {"SvgOfPromotions", {"history", "promotions", "--svg"}},
    {"SvgAndCsv", {"history", "plu", "4011", "--svg", "--csv"}},
    {"SvgAndRaw", {"history", "plu", "4011", "--svg", "--raw"}},
    {"SvgWithSeparator", {"history", "plu", "4011", "--svg", "--separator", ";"}},
    {"SvgKeyTwice", {"history", "plu", "4011", "04011", "--svg"}},
    {"SvgOfNinePlus", {"history", "plu", "1", "2", "3", "4", "5", "6", "7", "8", "9", "--svg"}},
    {"SvgSinceAfterUntil", {"history", "plu", "4011", "--svg", "--since", "2026-12-13", "--until", "2026-12-12"}},
    {"SvgOnExport", {"export", "plu", "--svg"}},
    {"ProgressAndNoProgress", {"export", "plu", "--progress", "--no-progress"}},
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// For every misuse, the test checks exit code 2, a "tillstore: " message that mentions --help,
// empty stdout, and that no default store was created.
TEST_P(Usage, ErrorsExitWith2AndChangeNothing)
{
    tt::TempDir dir;
    const Result result = tillstore(dir, GetParam().args);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_NE(result.err.find("tillstore: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // This is the default store path, because tillstore() points XDG_DATA_HOME at dir/xdg.
    EXPECT_FALSE(tt::file_exists(dir.file("xdg/tilllink/store.db")));
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Usage, ::testing::ValuesIn(usage_cases), tt::ByName());

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> mentions;
};

// Each listed text must appear in stdout. ExportAfterArguments and Check show that --help is
// honoured both after and before a command.
const HelpCase help_cases[] = {
    {"General", {"--help"}, {"Usage: tillstore", "init", "import", "export", "check", "Exit status"}},
    {"Short", {"-h"}, {"Usage: tillstore"}},
    {"Import",
     {"import", "--help"},
     {"import [--raw] [--update | --replace] [--dry-run] [--separator SEP] plu|promotions FILE", "plu_number",
      "new_fields_5", "type_flags", "semicolon"}},
    {"ExportAfterArguments", {"export", "plu", "--help"}, {"export [--raw | --separator SEP]", "item_number"}},
    {"Init", {"init", "--help"}, {"init [--demo]"}},
    {"Check", {"--help", "check"}, {"integrity"}},
    {"History", {"history", "--help"}, {"history [plu [KEY...] | promotions]", "epluwritepart pc 3", "ISO 8601"}},
    {"Prune", {"prune", "--help"}, {"prune --before TIME"}},
};

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, GoesToStandardOutputWithExit0)
{
    tt::TempDir dir;
    const Result result = tillstore(dir, GetParam().args);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    for (const std::string &text : GetParam().mentions)
        EXPECT_NE(result.out.find(text), std::string::npos) << text << " in\n" << result.out;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Help, ::testing::ValuesIn(help_cases), tt::ByName());

TEST(Version, IsTheProjectsAndNeedsNoStore)
{
    tt::TempDir dir;
    // --version wins over a command and over a --store path that does not exist.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"export", "--version"}, {"--store", "/nonexistent/x.db", "--version"}}) {
        const Result result = tillstore(dir, args);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out, std::string("tillstore (tilltools) ") + TILL_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(tt::file_exists(dir.file("xdg/tilllink/store.db")));
}

// ---- init -------------------------------------------------------------------

TEST(Init, CreatesAnEmptyStoreAndRefusesToOverwriteIt)
{
    tt::TempDir dir;
    const std::string store = dir.file("new.db");
    // ASSERT stops the test here, because every later step needs the store.
    ASSERT_EQ(tillstore(dir, with_store(store, {"init"})).code, 0);
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", "--raw", "plu"})).out, "");

    // One imported PLU makes the store non-empty, so a second init that wiped it would change
    // raw_dump.
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number\n42\n").code, 0);
    const std::string before = raw_dump(dir, store);
    // Both plain and demo init must refuse with exit 1 and leave the contents as they were.
    for (const auto &args : {std::vector<std::string>{"init"}, std::vector<std::string>{"init", "--demo"}}) {
        const Result again = tillstore(dir, with_store(store, args));
        EXPECT_EQ(again.code, 1);
        EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    }
    EXPECT_EQ(raw_dump(dir, store), before);
}

// A file that is not a store is refused as well, and its bytes are kept.
TEST(Init, RefusesAnyExistingFile)
{
    tt::TempDir dir;
    const std::string path = dir.file("notes.txt");
    tt::write_file(path, "keep me\n");
    EXPECT_EQ(tillstore(dir, with_store(path, {"init"})).code, 1);
    EXPECT_EQ(tt::read_file(path), "keep me\n");
}

TEST(Init, DemoStoreHoldsTheDemoData)
{
    tt::TempDir dir;
    const std::string store = dir.file("demo.db");
    // --store comes after the command here. For each kind, the CSV export must equal
    // store::demo_csv.
    ASSERT_EQ(tillstore(dir, {"init", "--demo", "--store", store}).code, 0);
    for (store::Kind kind : {store::Kind::plu, store::Kind::promotion}) {
        const Result exported = tillstore(dir, with_store(store, {"export", store::kind_name(kind)}));
        EXPECT_EQ(exported.out, std::string(store::demo_csv(kind)));
    }
}

struct PathCase {
    const char *name;
    std::vector<std::string> args;
    // tillstore() receives this joined onto the folder's path; std::nullopt leaves TILLLINK_STORE
    // unset.
    std::optional<std::string> variable; // TILLLINK_STORE, relative to the folder
    const char *created;                 // relative to the folder
};

// Together the cases show the order of precedence: --store, then TILLLINK_STORE, then the default
// under XDG_DATA_HOME; --store=PATH also works after the command.
const PathCase path_cases[] = {
    {"DefaultUnderXdgDataHome", {"init"}, std::nullopt, "xdg/tilllink/store.db"},
    {"FromTheVariable", {"init"}, "env.db", "env.db"},
    {"OptionBeatsTheVariable", {"init", "--store", "@/option.db"}, "env.db", "option.db"},
    {"OptionAfterTheCommand", {"init", "--store=@/late.db"}, std::nullopt, "late.db"},
};

class StorePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(StorePath, ComesFromOptionThenVariableThenDefault)
{
    const PathCase &c = GetParam();
    tt::TempDir dir;
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        // Only the first '@' is replaced, e.g. "--store=@/late.db" becomes "--store=" + dir.path()
        // + "/late.db".
        if (const std::size_t at = arg.find('@'); at != std::string::npos)
            arg.replace(at, 1, dir.path());
        args.push_back(arg);
    }
    const std::optional<std::string> variable =
        c.variable ? std::optional<std::string>(dir.file(*c.variable)) : std::nullopt;
    const Result result = tillstore(dir, args, "", variable);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(tt::file_exists(dir.file(c.created)));
}

INSTANTIATE_TEST_SUITE_P(Init, StorePath, ::testing::ValuesIn(path_cases), tt::ByName());

TEST(Import, IntoAMissingStoreFailsAndCreatesNothing)
{
    tt::TempDir dir;
    const std::string store = dir.file("absent.db");
    const Result result = tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number\n1\n");
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("does not exist"), std::string::npos) << result.err;
    // Import does not create a missing store; the file must still be absent afterwards.
    EXPECT_FALSE(tt::file_exists(store));
}

TEST(Export, FromAMissingStoreFails)
{
    tt::TempDir dir;
    const Result result = tillstore(dir, with_store(dir.file("absent.db"), {"export", "plu"}));
    EXPECT_EQ(result.code, 1);
    // The failure shows as exit 1 with nothing on stdout.
    EXPECT_EQ(result.out, "");
}

// ---- the PC-number map -------------------------------------------------------

// A map in the default place: PC 1 and 2 reach stores, PC 3 a missing one.
struct MappedStores {
    // Members are initialized in the order they are declared, so dir exists before a, b, missing
    // and map call dir.file; moving dir lower would break that.
    tt::TempDir dir;
    std::string a = dir.file("a.db");
    std::string b = dir.file("b.db");
    std::string missing = dir.file("missing.db");
    // This is the default map place, because tillstore() sets XDG_CONFIG_HOME to dir/config.
    std::string map = dir.file("config/tilllink/map");

    MappedStores()
    {
        // Each store holds one PLU with a different key, so their exports tell them apart.
        // missing.db is never created.
        tt::create_store(a, {tt::make_plu("00000000000001")});
        tt::create_store(b, {tt::make_plu("00000000000002")});
        // mkdir makes one level at a time, so config is created before config/tilllink.
        EXPECT_EQ(mkdir(dir.file("config").c_str(), 0755), 0);
        EXPECT_EQ(mkdir(dir.file("config/tilllink").c_str(), 0755), 0);
        // Each map line is a PC number, a space and a store path.
        tt::write_file(map, "1 " + a + "\n2 " + b + "\n3 " + missing + "\n");
    }
};

TEST(PcOption, TakesTheStoreThePcNumberReaches)
{
    const MappedStores mapped;
    // --pc 2 must give the same raw export as naming b's path with --store.
    EXPECT_EQ(tillstore(mapped.dir, {"--pc", "2", "export", "--raw", "plu"}).out,
              tillstore(mapped.dir, with_store(mapped.b, {"export", "--raw", "plu"})).out);
    EXPECT_EQ(tillstore(mapped.dir, {"--pc=1", "check"}).out, mapped.a + ": sound, format 3, 1 PLU records, 0 promotions\n");

    // A number missing from the map is exit 1, and the message names the map file.
    const Result unmapped = tillstore(mapped.dir, {"--pc", "4", "check"});
    EXPECT_EQ(unmapped.code, 1);
    EXPECT_EQ(unmapped.err, "tillstore: PC number 4 is not in the PC-number map " + mapped.map + "\n");

    // These are misuse, exit 2: --pc together with --store, 256 (above 0-255), a non-number, and
    // --pc given to the map command. args[1] tells the failing case apart.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--pc", "1", "--store", mapped.a, "check"},
                                                 {"--pc", "256", "check"}, {"--pc", "x", "check"}, {"map", "--pc", "1"}}) {
        const Result wrong = tillstore(mapped.dir, args);
        EXPECT_EQ(wrong.code, 2) << args[1];
        EXPECT_EQ(wrong.out, "");
    }
}

TEST(MapCommand, ShowsEachPcNumberItsStoreAndWhetherItOpens)
{
    const MappedStores mapped;
    const Result shown = tillstore(mapped.dir, {"map"});
    // PC 0 is listed as the default store. The listing must not create the default store, as the
    // check at the end of this block confirms.
    EXPECT_EQ(shown.code, 1); // PC 3's store cannot be opened
    EXPECT_EQ(shown.out, "PC-number map " + mapped.map + "\n" +
                             "0 " + mapped.dir.file("xdg/tilllink/store.db") +
                             " (the default store): made with the demo data on first use\n" +
                             "1 " + mapped.a + ": can be opened\n" +
                             "2 " + mapped.b + ": can be opened\n" +
                             "3 " + mapped.missing + ": cannot be opened: store " + mapped.missing + " does not exist\n");
    EXPECT_FALSE(tt::file_exists(mapped.dir.file("xdg/tilllink/store.db")));

    // A line whose first word is not a number is reported as file:line.
    tt::write_file(mapped.map, "1 " + mapped.a + "\nseven " + mapped.b + "\n");
    const Result broken = tillstore(mapped.dir, {"map"});
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.err, "tillstore: " + mapped.map + ":2: 'seven' is not a PC number 0-255\n");

    unlink(mapped.map.c_str());
    // With no map file, the listing shows only PC 0, reaching the TILLLINK_STORE path passed here,
    // and exits 0.
    const Result none = tillstore(mapped.dir, {"map"}, "", mapped.a);
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "no PC-number map ($TILLLINK_MAP, $XDG_CONFIG_HOME/tilllink/map): every PC number reaches "
                        "the default store\n0 " + mapped.a + " (the default store): can be opened\n");
}

// ---- check --------------------------------------------------------------------

struct DamagedCase {
    const char *name;
    // The cases pass captureless lambdas, which convert to this function pointer.
    void (*damage)(const std::string &path);
    // The text is looked for in stdout and stderr together.
    const char *says; // on stdout or stderr
};

void set_record(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA ignore_check_constraints = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

const DamagedCase damaged_cases[] = {
    {"PagesOverwritten",
     [](const std::string &path) {
         std::string bytes = tt::read_file(path);
         // Keeps the first 8192 bytes. From there it overwrites the first 2048 bytes of every
         // whole 4096-byte block with 0x55; a partial block at the end is left alone.
         for (std::size_t at = 2 * 4096; at + 4096 <= bytes.size(); at += 4096)
             std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 2048, '\x55');
         tt::write_file(path, bytes);
     },
     "malformed"},
    {"Truncated",
     [](const std::string &path) {
         const std::string bytes = tt::read_file(path);
         // Keeps only the first half of the file.
         tt::write_file(path, bytes.substr(0, bytes.size() / 2));
     },
     "malformed"},
    {"NotADatabase", [](const std::string &path) { tt::write_file(path, "hello\n"); }, "not a"},
    {"ShortPluRecord",
     [](const std::string &path) {
         // Cuts key 1's record to 500 bytes; check must report it as not 512.
         set_record(path, "UPDATE plu SET record = substr(record, 1, 500) WHERE key = 1");
     },
     "record is 500 bytes, not 512"},
    {"PluKeyOutOfStep",
     [](const std::string &path) {
         // Changes the key column, so it no longer agrees with the key inside the record.
         set_record(path, "UPDATE plu SET key = 9 WHERE key = 1");
     },
     "key differs"},
    {"LongPromotion",
     [](const std::string &path) { set_record(path, "UPDATE promotion SET record = zeroblob(129) WHERE seq = 1"); },
     "promotion 1: record is 129 bytes, not 128"},
    {"ShortJournalImage",
     [](const std::string &path) { set_record(path, "UPDATE journal SET after = zeroblob(100) WHERE id = 1"); },
     "journal entry 1: a record image is not the size of a plu record"},
};

class CheckDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(CheckDamaged, FailsAndSaysWhatIsWrong)
{
    tt::TempDir dir;
    const std::string store = dir.file("demo.db");
    // After the demo data, PLU number 1 is imported, so the store has a record and a journal entry
    // for the damage to change.
    ASSERT_EQ(tillstore(dir, with_store(store, {"init", "--demo"})).code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number\n1\n").code, 0);
    GetParam().damage(store);
    const Result result = tillstore(dir, with_store(store, {"check"}));
    EXPECT_EQ(result.code, 1);
    EXPECT_NE((result.out + result.err).find(GetParam().says), std::string::npos) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Stores, CheckDamaged, ::testing::ValuesIn(damaged_cases), tt::ByName());

// history refuses a damaged entry rather than show a part of a record as
// the whole.
TEST(History, ADamagedEntryIsAnErrorNotAWrongChange)
{
    // The import makes journal entry 1. Shortening its after image to 100 bytes must make history
    // exit 1 with empty stdout rather than print part of a record.
    tt::TempDir dir;
    const std::string store = dir.file("store.db");
    ASSERT_EQ(tillstore(dir, with_store(store, {"init"})).code, 0);
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number\n1\n").code, 0);
    set_record(store, "UPDATE journal SET after = zeroblob(100) WHERE id = 1");
    const Result result = tillstore(dir, with_store(store, {"history"}));
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("holds a damaged PLU record"), std::string::npos) << result.err;
}

} // namespace
