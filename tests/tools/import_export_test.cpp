// tillstore's import, delete, export and check on a store's contents, the same on
// every backend: the tests run against a store file ("file.") and against
// a database on the test server ("server.").
#include "tillstore_run.h"

#include "demo_data.h"

#include "plu_record.h"
#include "promo_record.h"
#include "record_csv.h"
#include "record_raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <tuple>

namespace {

using tt::Bytes;
using namespace tillstore_run;

// ---- import and export: fields ---------------------------------------------

struct FieldCase {
    // Names the case; the suite is instantiated with tt::ByName() to turn it into the test's name.
    const char *name;
    store::Kind kind;
    const char *column;
    const char *value;     // as imported
    int offset;            // where it lands in the record
    const char *bytes;     // what lands there, in hex
    const char *canonical; // as exported
};

// Each case imports one column into an empty store and shows where it lands. Multi-byte numbers
// are little-endian except offer_number: 305419896 (0x12345678) lands as 78563412, while
// offer_number 258 (0x0102) lands as 0102. Packed digit fields are padded and upper-cased ("95f"
// becomes 095F). Text that is shorter than its field keeps a terminating 00, as in the name case;
// a 20-byte name_in_pos fills its field with none. Flag names map to bits: 0x90 is
// REDUCTION|PERCENT, 0x20 is PROMOTION, and bits with no name are exported in hex, as in
// PROMOTION|0x03.
const FieldCase field_cases[] = {
    {"PluDepartmentPadded", store::Kind::plu, "department", "95f", plu::department, "095F", "095F"},
    {"PluName", store::Kind::plu, "name", "Tea, \"Green\"", plu::name, "5465612C2022477265656E2200", "Tea, \"Green\""},
    {"PluPosNameFull", store::Kind::plu, "name_in_pos", "ABCDEFGHIJKLMNOPQRST", plu::name_in_pos,
     "4142434445464748494A4B4C4D4E4F5051525354", "ABCDEFGHIJKLMNOPQRST"},
    {"PluPriceNegative", store::Kind::plu, "price", "-1", plu::price, "FFFFFFFF", "-1"},
    {"PluPriceLittleEndian", store::Kind::plu, "price", "305419896", plu::price, "78563412", "305419896"},
    {"PluInsertFlag", store::Kind::plu, "insert_flag", "255", plu::insert_flag, "FF", "255"},
    {"PluSecondPrice", store::Kind::plu, "second_price", "2147483647", plu::second_price, "FFFFFF7F", "2147483647"},
    {"PluNewField", store::Kind::plu, "new_field", "-2147483648", plu::new_field, "00000080", "-2147483648"},
    {"PluDayQty", store::Kind::plu, "day_qty", "258", plu::day_qty, "02010000", "258"},
    {"PluDayRevenue", store::Kind::plu, "day_revenue", "3", plu::day_revenue, "03000000", "3"},
    {"PluYearQty", store::Kind::plu, "year_qty", "4", plu::year_qty, "04000000", "4"},
    {"PluYearRevenue", store::Kind::plu, "year_revenue", "5", plu::year_revenue, "05000000", "5"},
    {"PluNewFields1", store::Kind::plu, "new_fields_1", "6", plu::new_fields, "06000000", "6"},
    {"PluNewFields5", store::Kind::plu, "new_fields_5", "7", plu::new_fields + 16, "07000000", "7"},
    {"PromoItemNumber", store::Kind::promotion, "item_number", "5012345000016", promo::item_number, "05012345000016",
     "05012345000016"},
    {"PromoStartDate", store::Kind::promotion, "start_date", "261201", promo::start_date, "261201", "261201"},
    {"PromoEndDateHexDigit", store::Kind::promotion, "end_date", "a60131", promo::end_date, "A60131", "A60131"},
    {"PromoAmountUnsigned", store::Kind::promotion, "amount", "4294967295", promo::amount, "FFFFFFFF", "4294967295"},
    {"PromoDescription", store::Kind::promotion, "description", "Sixteen chars ok", promo::description,
     "5369787465656E206368617273206F6B", "Sixteen chars ok"},
    {"PromoId", store::Kind::promotion, "promo_id", "R001", promo::promo_id, "52303031", "R001"},
    {"PromoStdPriceQty", store::Kind::promotion, "std_price_qty", "120", promo::std_price_qty, "0120", "0120"},
    {"PromoMsuQtyHex", store::Kind::promotion, "msu_qty", "A5", promo::msu_qty, "00A5", "00A5"},
    {"PromoFlagsByName", store::Kind::promotion, "type_flags", "REDUCTION|PERCENT", promo::type_flags, "90",
     "REDUCTION|PERCENT"},
    {"PromoFlagsLowerCase", store::Kind::promotion, "type_flags", "offer|lqd", promo::type_flags, "44", "OFFER|LQD"},
    {"PromoFlagsHexNumber", store::Kind::promotion, "type_flags", "0xA0", promo::type_flags, "A0",
     "REDUCTION|PROMOTION"},
    {"PromoFlagsDecimal", store::Kind::promotion, "type_flags", "32", promo::type_flags, "20", "PROMOTION"},
    {"PromoFlagsUnnamedBits", store::Kind::promotion, "type_flags", "PROMOTION|0x03", promo::type_flags, "23",
     "PROMOTION|0x03"},
    {"PromoFlagsNone", store::Kind::promotion, "type_flags", "0", promo::type_flags, "00", "0"},
    {"PromoOfferNumberBigEndian", store::Kind::promotion, "offer_number", "258", promo::offer_number, "0102", "258"},
    {"PromoOfferNumberNegative", store::Kind::promotion, "offer_number", "-1", promo::offer_number, "FFFF", "-1"},
    {"PromoActive", store::Kind::promotion, "active", "1", promo::active, "01", "1"},
    {"PromoDisplayMark", store::Kind::promotion, "display_mark", "1", promo::display_mark, "31", "1"},
    {"PromoMinPurchAmt", store::Kind::promotion, "min_purch_amt", "-100", promo::min_purch_amt, "9CFFFFFF", "-100"},
    {"PromoMinPurchCc", store::Kind::promotion, "min_purch_cc", "255", promo::min_purch_cc, "FF", "255"},
};

// Parameterised by FieldCase; every entry of field_cases becomes one test.
class Field : public ::testing::TestWithParam<FieldCase> {};

// Returns the cell under `column` in the first data row of a CSV export, reading only the header
// and the line after it. An absent column yields a marker string, so the EXPECT_EQ that follows
// prints it instead of failing on an index.
std::string column_of(const std::string &csv, const std::string &column)
{
    std::istringstream lines(csv);
    std::string header;
    std::string row;
    std::getline(lines, header);
    std::getline(lines, row);
    // The header holds no quotes; the row is split honouring them.
    std::vector<std::string> names;
    std::stringstream names_in(header);
    for (std::string name; std::getline(names_in, name, ',');)
        names.push_back(name);
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    // Walks the row one character at a time: a quote toggles quoted mode, and inside quotes a
    // doubled quote gives one literal quote. For example, "Tea, ""Green""" becomes Tea, "Green",
    // and its comma does not split the cell.
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (c == '"') {
            if (quoted && i + 1 < row.size() && row[i + 1] == '"') {
                cell += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The row has no trailing separator, so the last cell is still pending when the loop ends.
    cells.push_back(cell);
    // Pairs names with cells only up to the shorter list, so a short row cannot index past its
    // cells.
    for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) {
        if (names[i] == column)
            return cells[i];
    }
    return "<no column " + column + ">";
}

// Wraps the value in quotes and doubles any quote inside, so commas and quotes survive the import;
// for example, Tea, "Green" becomes "Tea, ""Green""". Every value is quoted, numbers too, so the
// import must accept quoted numbers.
std::string csv_quoted(const std::string &value)
{
    std::string text = "\"";
    for (char c : value)
        text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

TEST_P(Field, LandsAtItsOffsetAndExportsInCanonicalForm)
{
    const FieldCase &c = GetParam();
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    // The store must be initialised before any import can write to it.
    ASSERT_EQ(tillstore(dir, with_store(store, {"init"})).code, 0);
    const std::string kind = store::kind_name(c.kind);
    // A one-column CSV: the header is the column's name and the single row is the quoted value.
    const std::string csv = std::string(c.column) + "\n" + csv_quoted(c.value) + "\n";
    // "-" makes the import read standard input, which is fed the csv text.
    const Result imported = tillstore(dir, with_store(store, {"import", kind, "-"}), csv);
    ASSERT_EQ(imported.code, 0) << imported.err;

    const std::string raw = tillstore(dir, with_store(store, {"export", "--raw", kind})).out;
    const std::string bytes = c.bytes;
    // export --raw writes each record as a line of two hex digits per byte, so the field starts at
    // twice its byte offset; for PluNewFields5 that is 2 * (plu::new_fields + 16) digits in, and
    // its eight digits follow.
    ASSERT_GE(raw.size(), static_cast<std::size_t>(c.offset) * 2 + bytes.size());
    EXPECT_EQ(raw.substr(static_cast<std::size_t>(c.offset) * 2, bytes.size()), bytes);
    // Nothing else was set.
    std::string rest = raw.substr(0, static_cast<std::size_t>(c.offset) * 2) +
                       raw.substr(static_cast<std::size_t>(c.offset) * 2 + bytes.size());
    rest.erase(std::remove(rest.begin(), rest.end(), '\n'), rest.end());
    // Every other digit must be 0, which shows that columns left out of the CSV are stored as zero
    // bytes and that the record holds nothing but the one field.
    EXPECT_EQ(rest.find_first_not_of('0'), std::string::npos) << raw;

    // The plain export must give back the canonical form, which may differ from the input:
    // "offer|lqd" comes back as OFFER|LQD.
    const std::string exported = tillstore(dir, with_store(store, {"export", kind})).out;
    EXPECT_EQ(column_of(exported, c.column), c.canonical) << exported;
}

INSTANTIATE_TEST_SUITE_P(Csv, Field, ::testing::ValuesIn(field_cases), tt::ByName());

// ---- round trips ------------------------------------------------------------

// Random records with distinct keys; every byte random, text fields too.
std::vector<Bytes> random_records(store::Kind kind, int count, unsigned seed)
{
    // A fixed seed makes every run produce the same records, so a failure can be repeated.
    std::mt19937 random(seed);
    const int size = store::record_size(kind);
    std::vector<Bytes> records;
    for (int n = 0; n < count; ++n) {
        Bytes record(static_cast<std::size_t>(size));
        for (unsigned char &byte : record)
            byte = static_cast<unsigned char>(random());
        // Only PLUs get a forced key byte, so duplicate keys cannot make the import fail; n is
        // below 256 for the counts used here, so each value is distinct. Promotions stay fully
        // random.
        if (kind == store::Kind::plu)
            record[6] = static_cast<unsigned char>(n); // distinct keys
        records.push_back(record);
    }
    return records;
}

// Two hex digits per byte, in lower or upper case; pair has room for the two digits and snprintf's
// terminator.
std::string hex_line(const Bytes &record, bool lower)
{
    std::string line;
    char pair[3];
    for (unsigned char byte : record) {
        std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", byte);
        line += pair;
    }
    return line;
}

// Selects the record kind for each round-trip test.
struct RoundTripCase {
    const char *name;
    store::Kind kind;
};

const RoundTripCase round_trip_cases[] = {{"Plu", store::Kind::plu}, {"Promotions", store::Kind::promotion}};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Raw import followed by raw export must return every byte, including the ones that no CSV column
// names.
TEST_P(RoundTrip, RawKeepsEveryByte)
{
    const store::Kind kind = GetParam().kind;
    const std::string name = store::kind_name(kind);
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    ASSERT_EQ(tillstore(dir, with_store(store, {"init"})).code, 0);
    // 40 records from seed 1; their text fields hold arbitrary bytes, not just printable ones.
    std::vector<Bytes> records = random_records(kind, 40, 1);
    // Comments, blank lines, lower case and CRLF line ends are all read.
    std::string input = "# exported by hand\r\n\r\n";
    for (const Bytes &record : records)
        input += hex_line(record, true) + "\r\n\n";
    tt::write_file(dir.file("in.hex"), input);
    const Result imported = tillstore(dir, with_store(store, {"import", "--raw", name, dir.file("in.hex")}));
    ASSERT_EQ(imported.code, 0) << imported.err;

    // PLUs are expected back ordered by a bytewise memcmp of their first plu::key_size bytes;
    // promotions are expected back in the order of the file.
    if (kind == store::Kind::plu) { // exported in key order
        std::sort(records.begin(), records.end(), [](const Bytes &a, const Bytes &b) {
            return std::memcmp(a.data(), b.data(), plu::key_size) < 0;
        });
    }
    // The export writes upper-case digits and a bare '\n' after each record, whatever the input
    // used.
    std::string expected;
    for (const Bytes &record : records)
        expected += hex_line(record, false) + "\n";
    // The option comes after the kind here, unlike the other exports, so --raw must be accepted in
    // either place.
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", name, "--raw"})).out, expected);
}

// CSV carries only the named fields, so two stores filled from the same CSV must match field by
// field, but not in the bytes no column covers.
TEST_P(RoundTrip, CsvKeepsEveryNamedField)
{
    const store::Kind kind = GetParam().kind;
    const std::string name = store::kind_name(kind);
    tt::TempDir dir;
    const std::string first = dir.file("first.db");
    const std::string second = dir.file("second.db");
    ASSERT_EQ(tillstore(dir, with_store(first, {"init"})).code, 0);
    ASSERT_EQ(tillstore(dir, with_store(second, {"init"})).code, 0);
    std::string raw;
    // 60 random records from seed 2, written in upper case, unlike the lower-case input of
    // RawKeepsEveryByte.
    for (const Bytes &record : random_records(kind, 60, 2))
        raw += hex_line(record, false) + "\n";
    ASSERT_EQ(tillstore(dir, with_store(first, {"import", "--raw", name, "-"}), raw).code, 0);

    const Result exported = tillstore(dir, with_store(first, {"export", name}));
    ASSERT_EQ(exported.code, 0);
    // The CSV export of the first store is imported as it stands into the empty second store.
    const Result imported = tillstore(dir, with_store(second, {"import", name, "-"}), exported.out);
    ASSERT_EQ(imported.code, 0) << imported.err;
    // The second store's export must equal the first's text exactly, so random text with quotes,
    // separators and line breaks has to survive quoting.
    EXPECT_EQ(tillstore(dir, with_store(second, {"export", name})).out, exported.out);

    // Named fields are the same bytes in both stores.
    std::vector<store::Record> a;
    std::vector<store::Record> b;
    store::ParseError error;
    // Parsing both exports with the library's own CSV reader leaves the unnamed bytes zero in
    // both, so comparing the parsed records compares the named fields alone.
    ASSERT_TRUE(records::parse_csv(kind, exported.out, &a, &error)) << error.what;
    ASSERT_TRUE(records::parse_csv(kind, tillstore(dir, with_store(second, {"export", name})).out, &b, &error));
    // Every one of the 60 records must come through; the distinct PLU keys mean none is dropped as
    // a duplicate.
    ASSERT_EQ(a.size(), 60u);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].bytes, b[i].bytes) << "record " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, RoundTrip, ::testing::ValuesIn(round_trip_cases), tt::ByName());

TEST(Import, ColumnsInAnyOrderLeftOutColumnsAreZero)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    ASSERT_EQ(tillstore(dir, with_store(store, {"init"})).code, 0);
    // A header that leaves columns out and puts them in its own order, with CRLF line ends, an
    // empty line between the rows and a quoted field that holds a line break.
    const std::string csv = "\xEF\xBB\xBF" // a spreadsheet's byte order mark
                            "price,name_in_pos,plu_number\r\n"
                            "129,\"BANANAS, KG\",4011\r\n"
                            "\r\n"
                            "-5,\"TWO\nLINES\",123\r\n";
    const Result imported = tillstore(dir, with_store(store, {"import", "plu", "-"}), csv);
    ASSERT_EQ(imported.code, 0) << imported.err;
    // The export lists plu_number 123 before 4011 because it is sorted by key, and pads keys to 14
    // digits. Columns the file left out come back as zero: department 0000, an empty name, and 0
    // for every number.
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", "plu"})).out,
              records::csv_header(store::Kind::plu) +
                  "00000000000123,0000,,\"TWO\nLINES\",-5,0,0,0,0,0,0,0,0,0,0,0,0\n"
                  "00000000004011,0000,,\"BANANAS, KG\",129,0,0,0,0,0,0,0,0,0,0,0,0\n");
}

TEST(Import, PromotionsGoAfterTheOnesStored)
{
    tt::TempDir dir;
    // The seeded store already holds one promotion, whose description is "Seed" in the expected
    // list below.
    const std::string store = seeded_store(dir);
    // A one-column promotions import: two records with only their descriptions set.
    ASSERT_EQ(tillstore(dir, with_store(store, {"import", "promotions", "-"}), "description\nSecond\nThird\n").code, 0);
    const std::string exported = tillstore(dir, with_store(store, {"export", "promotions"})).out;
    std::vector<store::Record> records;
    store::ParseError error;
    ASSERT_TRUE(records::parse_csv(store::Kind::promotion, exported, &records, &error));
    ASSERT_EQ(records.size(), 3u);
    const char *const expected[] = {"Seed", "Second", "Third"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_STREQ(reinterpret_cast<const char *>(records[i].bytes.data()) + promo::description, expected[i]);
}

// ---- bad input ----------------------------------------------------------------

struct BadInputCase {
    const char *name;
    // Placed between "import" and the file name, so --raw, --update, --dry-run and --separator
    // reach the import unchanged.
    std::vector<std::string> options; // the import's arguments before FILE
    std::string content;
    // The 1-based line the error must name; lines inside a quoted field count too.
    int line;
    // A substring of the error message, not the whole of it.
    const char *says;
};

// 14 + 1 + 1009 = 1024 hex digits, the length a raw PLU line needs; written twice in a file, it
// repeats a key.
const std::string good_plu_line = std::string(14, '0') + "2" + std::string(1009, 'A');

std::string far_apart_duplicate()
{
    std::string text = "plu_number,price\n7,1\n";
    for (int n = 100; n < 20100; ++n)
        text += std::to_string(n) + ",1\n";
    return text + "7,2\n";
}

// A price file of `count` new PLUs (100 on) after its header, then `tail`.
std::string many_new_plus(int count, const std::string &tail)
{
    std::string text = "plu_number,price\n";
    for (int n = 100; n < 100 + count; ++n)
        text += std::to_string(n) + ",1\n";
    return text + tail;
}

const BadInputCase bad_input_cases[] = {
    {"RawBadHexDigit", {"--raw", "plu"}, "# header\n" + good_plu_line + "\n" + std::string(1023, '0') + "z\n", 3,
     "'z' at column 1024 is not a hexadecimal digit"},
    {"RawLineTooShort", {"--raw", "plu"}, std::string(1022, '0') + "\n", 1, "expected 1024 hexadecimal digits"},
    {"RawPluLineAsPromotion", {"--raw", "promotions"}, "\n\n" + good_plu_line + "\n", 3,
     "expected 256 hexadecimal digits"},
    {"RawDuplicateKey", {"--raw", "plu"}, good_plu_line + "\n" + good_plu_line + "\n", 2, "appears twice"},
    {"UnknownColumn", {"plu"}, "plu_number,colour\n5,red\n", 1, "unknown column 'colour'"},
    {"PromotionColumnForPlu", {"plu"}, "plu_number,item_number\n", 1, "unknown column 'item_number'"},
    {"RepeatedColumn", {"plu"}, "price,plu_number,price\n", 1, "column 'price' appears twice"},
    {"DuplicateKeyInFile", {"plu"}, "plu_number\n7\n8\n0000000000007\n", 4,
     "plu_number 00000000000007 appears twice (first on line 2)"},
    {"DuplicateKeyAgainstStore", {"plu"}, "plu_number\n7\n1\n", 3, "00000000000001 is already in the store"},
    // Records are stored as they are read: a key met again 20,000 lines on
    // is still explained with both lines.
    {"DuplicateKeyFarApart", {"plu"}, far_apart_duplicate(), 20003,
     "plu_number 00000000000007 appears twice (first on line 2)"},
    // Records sent to a server in bulk still fail at the first bad one in
    // file order, named by its line, however far in.
    {"BadLineAfterManyGood", {"plu"}, many_new_plus(20000, "5,12x\n"), 20002, "price: '12x' is not a whole number"},
    {"StoredKeyFarIntoTheFile", {"plu"}, many_new_plus(20000, "1,5\n"), 20002,
     "00000000000001 is already in the store"},
    {"StoredKeyBeforeAKeyTwice", {"plu"}, many_new_plus(10000, "1,5\n150,2\n"), 10002,
     "00000000000001 is already in the store"},
    {"KeyTwiceBeforeAStoredKey", {"plu"}, many_new_plus(10000, "150,2\n1,5\n"), 10002,
     "plu_number 00000000000150 appears twice (first on line 52)"},
    {"StoredKeyBeforeABadLine", {"plu"}, many_new_plus(10000, "1,5\n2,x\n"), 10002,
     "00000000000001 is already in the store"},
    {"BadTypeFlagsName", {"promotions"}, "description,type_flags\nA,PROMOTION\nB,REDUCTION|BOGUS\n", 3,
     "type_flags: 'BOGUS' is neither a type name"},
    {"TypeFlagsTooLarge", {"promotions"}, "type_flags\n256\n", 2, "type_flags: '256'"},
    {"PackedDigitNotHex", {"plu"}, "plu_number\n12G\n", 2, "plu_number: '12G' holds 'G'"},
    {"PackedTooManyDigits", {"promotions"}, "start_date\n2612011\n", 2, "start_date: '2612011' has 7 digits"},
    {"NotANumber", {"plu"}, "plu_number,price\n1,12x\n", 2, "price: '12x' is not a whole number"},
    {"SignedOutOfRange", {"plu"}, "plu_number,price\n1,2147483648\n", 2, "price: '2147483648' is out of range"},
    {"UnsignedNegative", {"promotions"}, "amount\n-1\n", 2, "amount: '-1' is out of range"},
    {"OfferNumberOutOfRange", {"promotions"}, "offer_number\n40000\n", 2, "offer_number: '40000' is out of range"},
    {"PosNameTooLong", {"plu"}, "plu_number,name_in_pos\n1,ABCDEFGHIJKLMNOPQRSTU\n", 2,
     "name_in_pos: text of 21 bytes, at most 20"},
    {"DisplayMarkTooLong", {"promotions"}, "display_mark\n11\n", 2, "display_mark: text of 2 bytes, at most 1"},
    {"TooFewFields", {"plu"}, "plu_number,price\n2,3\n4\n", 3, "1 fields, but the header names 2"},
    {"QuoteNotClosed", {"plu"}, "plu_number,name\n2,\"open\n3,x\n", 2, "quoted field is not closed"},
    // A stray quote fails where its field began, without reading the rest
    // of the file; so does one after a field that spans lines.
    {"StrayQuoteFarFromTheEnd", {"plu"}, "plu_number,name\n1,\"Stray quote\n" + many_new_plus(20000, ""), 2,
     "a quoted field is not closed"},
    {"QuoteLeftOpenAfterALineBreak", {"plu"}, "plu_number,name,name_in_pos\n2,\"a\nb\",\"open\n3,x,y\n", 3,
     "a quoted field is not closed"},
    {"TextAfterQuote", {"plu"}, "plu_number,name\n2,\"a\"b\n", 2, "text after the closing quote"},
    {"LineCountsQuotedLineBreaks", {"plu"}, "plu_number,name\n2,\"two\nlines\"\n3,x\"y\n", 4, "a quote inside"},
    {"EmptyFile", {"plu"}, "", 1, "no header row"},
    // A dry run fails as the import would.
    {"DryRunKeyInTheStore", {"--dry-run", "plu"}, "plu_number\n7\n1\n", 3, "00000000000001 is already in the store"},
    {"DryRunBadValue", {"--dry-run", "promotions"}, "amount\n1\n-1\n", 3, "amount: '-1' is out of range"},
    // An update, real or tried, stops at a bad line in the middle.
    {"UpdateBadValue", {"--update", "plu"}, "plu_number,price\n1,130\n7,12x\n8,1\n", 3,
     "price: '12x' is not a whole number"},
    {"UpdateDryRunBadValue", {"--update", "--dry-run", "plu"}, "plu_number,price\n1,130\n7,12x\n", 3,
     "price: '12x' is not a whole number"},
    {"UpdateKeyTwice", {"--update", "plu"}, "plu_number,price\n1,5\n8,1\n0001,6\n", 4,
     "plu_number 00000000000001 appears twice (first on line 2)"},
    // An update goes to a server a batch at a time: a bad line or a key
    // twice batches on still fails it whole, at its line.
    {"UpdateBadLineAfterManyGood", {"--update", "plu"}, many_new_plus(25000, "1,12x\n"), 25002,
     "price: '12x' is not a whole number"},
    {"UpdateKeyTwiceFarApart", {"--update", "plu"}, far_apart_duplicate(), 20003,
     "plu_number 00000000000007 appears twice (first on line 2)"},
    // Semicolons and tabs, as spreadsheets save CSV.
    {"SemicolonBadValue", {"plu"}, "plu_number;price\n7;5\n8;12x\n", 3, "price: '12x' is not a whole number"},
    {"TabQuoteLeftOpen", {"plu"}, "plu_number\tname\n7\t\"open\n8\tx\n", 2, "a quoted field is not closed"},
    {"HeaderOfNoSeparator", {"plu"}, "plu_number|price\n", 1,
     "unknown column 'plu_number|price' for plu (the header was tried with ',', ';' and tab as the separator)"},
    {"SemicolonHeaderWithAnUnknownColumn", {"plu"}, "plu_number;prcie\n", 1, "unknown column 'prcie'"},
    {"SeparatorGivenDoesNotFit", {"--separator", ";", "plu"}, "plu_number,price\n", 1,
     "unknown column 'plu_number,price' for plu\n"},
    {"UpdateWithoutPluNumber", {"--update", "plu"}, "price\n5\n", 1, "--update needs a plu_number column"},
    {"UpdateRawBadLine", {"--update", "--raw", "plu"}, good_plu_line + "\n" + std::string(1000, '0') + "\n", 2,
     "expected 1024 hexadecimal digits"},
};

// Parameterised by BadInputCase; each entry becomes one test that runs twice, once from a file and
// once from standard input.
class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, StopsWithFileAndLineAndLeavesTheStoreUnchanged)
{
    const BadInputCase &c = GetParam();
    tt::TempDir dir;
    // A store with known contents, so the duplicate-against-store cases have a stored key to hit.
    const std::string store = seeded_store(dir);
    // The raw dump taken now is compared at the end to show that a failed import stores nothing,
    // not even the good lines before the bad one.
    const std::string before = raw_dump(dir, store);
    const std::string file = dir.file("input.txt");
    tt::write_file(file, c.content);

    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file);
    const Result result = tillstore(dir, with_store(store, args));
    // Exit code 1 marks bad input; usage errors such as --update on promotions give 2 instead.
    EXPECT_EQ(result.code, 1);
    const std::string where = file + ":" + std::to_string(c.line) + ": ";
    // rfind starting at position 0 can only match at the start, so this checks that the message
    // begins with "path:line: ".
    EXPECT_EQ(result.err.rfind(where, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // Exactly one line: the first fault stops the run, with no further messages after it.
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(raw_dump(dir, store), before);

    // The same from standard input names it <stdin>.
    args.back() = "-";
    const Result piped = tillstore(dir, with_store(store, args), c.content);
    EXPECT_EQ(piped.code, 1);
    // The message must then name <stdin> in place of the path, with the same line.
    EXPECT_EQ(piped.err.rfind("<stdin>:" + std::to_string(c.line) + ": ", 0), 0u) << piped.err;
}

INSTANTIATE_TEST_SUITE_P(Import, BadInput, ::testing::ValuesIn(bad_input_cases), tt::ByName());

// ---- import --update and --dry-run -------------------------------------------


TEST(Update, DryRunListsEveryChangeAndStoresNothing)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string before = raw_dump(dir, store);
    // price_file changes two prices of three stored PLUs and adds a new PLU 99, as the expected
    // output shows.
    const Result tried = tillstore(dir, with_store(store, {"import", "--update", "--dry-run", "plu", "-"}), price_file);
    EXPECT_EQ(tried.code, 0) << tried.err;
    // Every changed field is listed as old -> new under its padded key, new PLUs are listed as
    // added, and a summary line counts the fields, the records and the additions.
    EXPECT_EQ(tried.out, "00000000004011 price 129 -> 139\n"
                         "00000000004011 second_price 119 -> 109\n"
                         "00000000004048 price 35 -> 36\n"
                         "00000000004048 second_price 30 -> 31\n"
                         "00000000005000 price 250 -> 255\n"
                         "00000000005000 second_price 240 -> 245\n"
                         "00000000000099 added\n"
                         "would change 6 fields of 3 plu records and add 1; nothing was stored (dry run)\n");
    // A dry run must leave every byte of the store as it was.
    EXPECT_EQ(raw_dump(dir, store), before);
}

TEST(Update, SetsTheNamedColumnsKeepsEveryOtherByteAndAddsNewPlus)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    // The same price file without --dry-run, so its summary reports what was actually stored.
    const Result done = tillstore(dir, with_store(store, {"import", "--update", "plu", "-"}), price_file);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, "changed 6 fields of 3 plu records and added 1\n");
    // PLU 99 has only the price it was given, and every other column is zero. The existing PLUs
    // keep their names, quantities and revenues, and only price and second_price change.
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", "plu"})).out,
              records::csv_header(store::Kind::plu) +
                  "00000000000099,0000,,,5,0,0,0,0,0,0,0,0,0,0,0,0\n"
                  "00000000004011,0301,\"Bananas, loose\",BANANAS,139,1,109,0,5,645,1292,166668,0,0,0,0,0\n"
                  "00000000004048,0301,Limes,LIMES,36,0,31,0,8,280,2331,81585,0,0,0,0,0\n"
                  "00000000005000,0402,Bread,BREAD,255,0,245,0,2,500,40,10000,0,0,0,0,0\n");

    // Applying the same file again changes nothing, and says so.
    const Result again = tillstore(dir, with_store(store, {"import", "--update", "--dry-run", "plu", "-"}),
                                   "plu_number,price\n4011,139\n");
    EXPECT_EQ(again.out, "would change 0 fields of 0 plu records and add 0; nothing was stored (dry run)\n");
}

TEST(Update, RawLinesReplaceWholeRecords)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    // A complete PLU record built for key 4048, which the full store already holds.
    Bytes record = tt::make_plu("00000000004048");
    const Result done = tillstore(dir, with_store(store, {"import", "--update", "--raw", "plu", "-"}),
                                  records::raw_line(store::Kind::plu, record.data()));
    EXPECT_EQ(done.code, 0) << done.err;
    // The stored bytes must equal the new record exactly, so none of the old record's bytes
    // survive.
    EXPECT_EQ(tt::read_store(store).plus.at("00000000004048"), record);
}

// A store of format 1 (PLUs keyed by their bytes) takes every bulk write
// as it is, without an upgrade.
TEST(Update, AStoreOfFormat1TakesEveryBulkWrite)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    // Turns the new store into the format 1 layout before any command runs on it.
    make_format1_store(store);
    // Runs a command that must succeed, with its input on standard input.
    const auto run = [&](std::vector<std::string> args, const std::string &input) {
        const Result result = tillstore(dir, with_store(store, args), input);
        EXPECT_EQ(result.code, 0) << result.err;
    };
    run({"import", "plu", "-"}, "plu_number,price\n4048,35\n");
    run({"import", "--update", "plu", "-"}, "plu_number,price\n4011,139\n99,5\n");
    run({"delete", "plu", "-"}, "plu_number\n1\n");
    const Result stored = tillstore(dir, with_store(store, {"import", "plu", "-"}), "plu_number\n7\n4048\n");
    EXPECT_EQ(stored.err, "<stdin>:3: plu_number 00000000004048 is already in the store\n");

    // Reads the four price bytes of a stored PLU straight from its record.
    const auto price_of = [&](const std::string &key) {
        const Bytes record = tt::read_store(store).plus.at(key);
        std::int32_t price = 0;
        std::memcpy(&price, record.data() + plu::price, sizeof price);
        return price;
    };
    EXPECT_EQ(price_of("00000000004048"), 35);
    EXPECT_EQ(price_of("00000000004011"), 139);
    EXPECT_EQ(price_of("00000000000099"), 5);
    EXPECT_EQ(tt::read_store(store).plus.count("00000000000001"), 0u);
    // check must still report format 1, so none of the writes above upgraded the store.
    EXPECT_NE(tillstore(dir, with_store(store, {"check"})).out.find("sound, format 1, 7 PLU records"),
              std::string::npos);
}

// A spreadsheet saves CSV with semicolons in locales with a decimal comma,
// and copies tab-separated text: each imports, updates and deletes exactly
// as the comma file does, found from the header or given.
struct SeparatorCase {
    const char *name;
    // Inserted after the command's first word, so --separator reaches import and delete alike.
    std::vector<std::string> options; // before the command's words
    const char *records;              // three PLUs, a byte order mark and CRLF line ends
    const char *prices;               // changes one, adds one
    const char *deletions;
};

// The first entry is the comma file that every other entry is compared with. "Lime;s" needs quotes
// only where ';' separates; in the comma and tab files it stands bare. SemicolonGiven has no byte
// order mark and uses '\n' line ends, though its quoted field still holds "\r\n".
const SeparatorCase separator_cases[] = {
    {"Comma", {},
     "\xEF\xBB\xBFplu_number,name,price\r\n4011,\"Tea, \"\"Green\"\"\",129\r\n4048,Lime;s,35\r\n"
     "5000,\"Two\r\nlines\",250\r\n",
     "plu_number,price\n4011,139\n99,5\n", "plu_number,name\n4048,x\n"},
    {"Semicolon", {},
     "\xEF\xBB\xBFplu_number;name;price\r\n4011;\"Tea, \"\"Green\"\"\";129\r\n4048;\"Lime;s\";35\r\n"
     "5000;\"Two\r\nlines\";250\r\n",
     "plu_number;price\n4011;139\n99;5\n", "plu_number;name\n4048;x\n"},
    {"Tab", {},
     "\xEF\xBB\xBFplu_number\tname\tprice\r\n4011\t\"Tea, \"\"Green\"\"\"\t129\r\n4048\tLime;s\t35\r\n"
     "5000\t\"Two\r\nlines\"\t250\r\n",
     "plu_number\tprice\n4011\t139\n99\t5\n", "plu_number\tname\n4048\tx\n"},
    {"SemicolonGiven", {"--separator", ";"},
     "plu_number;name;price\n4011;\"Tea, \"\"Green\"\"\";129\n4048;\"Lime;s\";35\n5000;\"Two\r\nlines\";250\n",
     "plu_number;price\n4011;139\n99;5\n", "plu_number;name\n4048;x\n"},
};

class Separator : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(Separator, GivesTheRecordsTheCommaFileGives)
{
    const SeparatorCase &c = GetParam();
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    // Runs one command with the case's options, checks that it succeeded, and returns the raw
    // export taken right after it, so each stage can be compared with the comma file's.
    const auto step = [&](std::vector<std::string> command, const std::string &input) {
        std::vector<std::string> args = command;
        // Options go after "import" or "delete", ahead of the kind and any other flags.
        args.insert(args.begin() + 1, c.options.begin(), c.options.end());
        const Result result = tillstore(dir, with_store(store, args), input);
        EXPECT_EQ(result.code, 0) << result.err;
        return tillstore(dir, with_store(store, {"export", "--raw", "plu"})).out;
    };
    const std::string imported = step({"import", "plu", "-"}, c.records);
    const std::string updated = step({"import", "--update", "plu", "-"}, c.prices);
    const std::string deleted = step({"delete", "plu", "-"}, c.deletions);

    // The comma file's stores, made the same way.
    const SeparatorCase &comma = separator_cases[0];
    tt::TempDir comma_dir;
    const std::string comma_store = tt::new_store(comma_dir);
    tt::create_store(comma_store, {});
    // Replays import, update and delete on a second empty store from the comma file, and checks
    // each raw export against the stage of the same step above.
    for (const auto &[command, input, expected] :
         {std::tuple{std::vector<std::string>{"import", "plu", "-"}, comma.records, imported},
          std::tuple{std::vector<std::string>{"import", "--update", "plu", "-"}, comma.prices, updated},
          std::tuple{std::vector<std::string>{"delete", "plu", "-"}, comma.deletions, deleted}}) {
        ASSERT_EQ(tillstore(comma_dir, with_store(comma_store, command), input).code, 0);
        EXPECT_EQ(tillstore(comma_dir, with_store(comma_store, {"export", "--raw", "plu"})).out, expected);
    }
    // The name must be decoded with its doubled quotes undone, not just match the comma store's.
    const Bytes tea = tt::read_store(store).plus.at("00000000004011");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tea.data() + plu::name)), "Tea, \"Green\"");
}

INSTANTIATE_TEST_SUITE_P(Import, Separator, ::testing::ValuesIn(separator_cases), tt::ByName());

// Export and the history's CSV write the separator given; what export
// writes imports back to the same bytes.
TEST(Export, WritesTheSeparatorGivenAndImportsBackTheSame)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string raw = tillstore(dir, with_store(store, {"export", "--raw", "plu"})).out;
    // "tab" stands for a tab character, as the header check below shows.
    for (const char *separator : {";", "tab"}) {
        const Result exported = tillstore(dir, with_store(store, {"export", "--separator", separator, "plu"}));
        EXPECT_EQ(exported.code, 0) << exported.err;
        const std::string shown = std::string(separator) == "tab" ? "\t" : separator;
        // The header's first line lists every PLU column, in the export's order, joined by the
        // chosen separator.
        EXPECT_EQ(exported.out.substr(0, exported.out.find('\n')),
                  "plu_number" + shown + "department" + shown + "name" + shown + "name_in_pos" + shown + "price" +
                      shown + "insert_flag" + shown + "second_price" + shown + "new_field" + shown + "day_qty" +
                      shown + "day_revenue" + shown + "year_qty" + shown + "year_revenue" + shown + "new_fields_1" +
                      shown + "new_fields_2" + shown + "new_fields_3" + shown + "new_fields_4" + shown +
                      "new_fields_5");
        tt::TempDir other_dir;
        const std::string other = tt::new_store(other_dir);
        tt::create_store(other, {});
        // Imported with no --separator, so the reader must find ';' or tab from the header on its
        // own.
        const Result imported = tillstore(other_dir, with_store(other, {"import", "plu", "-"}), exported.out);
        EXPECT_EQ(imported.code, 0) << imported.err;
        // The new store's raw export must equal the original's, so the separated text carries
        // every byte of the full store.
        EXPECT_EQ(tillstore(other_dir, with_store(other, {"export", "--raw", "plu"})).out, raw);
    }
    // The history's CSV takes --separator too.
    const std::string history = tillstore(dir, with_store(store, {"history", "--csv", "--separator", ";"})).out;
    EXPECT_EQ(history.substr(0, history.find('\n')),
              "time;source;kind;plu_number;position;item_number;change;field;old;new");
    // An added PLU's history row leaves position, item_number, field, old and new empty.
    EXPECT_NE(history.find(";plu;00000000004011;;;added;;;\n"), std::string::npos) << history;
}

TEST(Import, DryRunListsTheRecordsItWouldAdd)
{
    tt::TempDir dir;
    const std::string store = seeded_store(dir);
    const std::string before = raw_dump(dir, store);
    // Two keys the seeded store lacks, so the dry run has nothing to reject.
    const Result plus = tillstore(dir, with_store(store, {"import", "--dry-run", "plu", "-"}), "plu_number\n7\n8\n");
    EXPECT_EQ(plus.code, 0) << plus.err;
    EXPECT_EQ(plus.out, "00000000000007 added\n00000000000008 added\n"
                        "would import 2 plu records; nothing was stored (dry run)\n");
    const Result promotions =
        tillstore(dir, with_store(store, {"import", "--dry-run", "promotions", "-"}), "item_number\n42\n");
    // Promotion lines are prefixed "promotion " and use the padded item_number.
    EXPECT_EQ(promotions.out, "promotion 00000000000042 added\n"
                              "would import 1 promotions records; nothing was stored (dry run)\n");
    // Neither dry run may store anything.
    EXPECT_EQ(raw_dump(dir, store), before);
}

TEST(Update, AppliesToPluOnly)
{
    tt::TempDir dir;
    const std::string store = seeded_store(dir);
    const Result refused = tillstore(dir, with_store(store, {"import", "--update", "promotions", "-"}), "amount\n1\n");
    // Code 2, not the 1 of a bad line: the option is refused before any input is read.
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--update applies to plu"), std::string::npos) << refused.err;
}

// ---- delete ------------------------------------------------------------------

TEST(Delete, RemovesTheListedPlusFromCsvOrNumbers)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    // A CSV delete takes only its plu_number column and ignores the others.
    const Result listed = tillstore(dir, with_store(store, {"delete", "plu", "-"}), "price,plu_number\n1,4011\n");
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "deleted 1 plu records\n");
    // A plain list of numbers is also read: comment lines and empty lines are skipped, and spaces
    // around a number are trimmed.
    const Result numbers = tillstore(dir, with_store(store, {"delete", "plu", "-"}), "# old bread\n\n 5000 \n");
    EXPECT_EQ(numbers.code, 0) << numbers.err;
    const tt::Contents left = tt::read_store(store);
    // The full store held 4011, 4048 and 5000; after both deletes only 4048 remains.
    ASSERT_EQ(left.plus.size(), 1u);
    EXPECT_EQ(left.plus.begin()->first, "00000000004048");
}

TEST(Delete, DryRunListsThePlusAndDeletesNothing)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string before = raw_dump(dir, store);
    const Result tried = tillstore(dir, with_store(store, {"delete", "--dry-run", "plu", "-"}), "4048\n4011\n");
    EXPECT_EQ(tried.code, 0) << tried.err;
    // The PLUs are listed in the order of the file, 4048 before 4011, not sorted by key.
    EXPECT_EQ(tried.out, "00000000004048 deleted\n00000000004011 deleted\n"
                         "would delete 2 plu records; nothing was stored (dry run)\n");
    EXPECT_EQ(raw_dump(dir, store), before);
}

struct BadDeleteCase {
    const char *name;
    const char *content;
    int line;
    const char *says;
};

const BadDeleteCase bad_delete_cases[] = {
    {"NotStored", "4011\n4012\n5000\n", 2, "plu_number 00000000004012 is not in the store"},
    {"ListedTwice", "4011\n5000\n004011\n", 3, "plu_number 00000000004011 appears twice (first on line 1)"},
    {"NotANumber", "4011\n40x1\n", 2, "plu_number: '40x1' holds 'x'"},
    {"CsvNotStored", "plu_number\n4011\n1\n", 3, "plu_number 00000000000001 is not in the store"},
    // The first failure in file order, whichever kind it is.
    {"NotStoredBeforeABadLine", "4011\n1\n40x1\n", 2, "plu_number 00000000000001 is not in the store"},
    {"NotStoredBeforeAKeyTwice", "4011\n2\n4011\n", 2, "plu_number 00000000000002 is not in the store"},
    {"KeyTwiceBeforeANotStored", "4011\n4011\n2\n", 2, "plu_number 00000000004011 appears twice (first on line 1)"},
};

class BadDelete : public ::testing::TestWithParam<BadDeleteCase> {};

TEST_P(BadDelete, NamesTheLineAndDeletesNothing)
{
    tt::TempDir dir;
    const std::string store = full_store(dir);
    const std::string before = raw_dump(dir, store);
    // The same input must fail the same way with and without --dry-run.
    for (const char *dry_run : {"", "--dry-run"}) {
        std::vector<std::string> args = {"delete", "plu", "-"};
        // The empty string stands for no option, so nothing is inserted.
        if (*dry_run)
            args.insert(args.begin() + 1, dry_run);
        const Result result = tillstore(dir, with_store(store, args), GetParam().content);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.err.rfind("<stdin>:" + std::to_string(GetParam().line) + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // Each failed run, real or dry, must leave the store byte for byte as it was.
        EXPECT_EQ(raw_dump(dir, store), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BadDelete, ::testing::ValuesIn(bad_delete_cases), tt::ByName());

// ---- import --replace ---------------------------------------------------------------

TEST(ReplacePromotions, TheFileBecomesThePromotionsFileMarksAsGiven)
{
    tt::TempDir dir;
    const std::string store = seeded_store(dir);
    // display_mark is given as 1 for one promotion and 0 for the other.
    const char promotions[] = "item_number,description,display_mark\n7,Seven,1\n8,Eight,0\n";
    const Result replaced = tillstore(dir, with_store(store, {"import", "--replace", "promotions", "-"}), promotions);
    EXPECT_EQ(replaced.code, 0) << replaced.err;
    EXPECT_EQ(replaced.out, "imported 2 promotions records, replacing the stored ones\n");
    // The seeded "Seed" promotion is gone: the file's two records are the whole promotions list,
    // in the order of the file.
    const std::string exported = tillstore(dir, with_store(store, {"export", "promotions"})).out;
    // Columns the file left out export as zeros and empty text, and display_mark keeps the value
    // given, 1 or 0.
    EXPECT_EQ(exported, records::csv_header(store::Kind::promotion) +
                            "00000000000007,000000,000000,0,Seven,,0000,0000,0,0,0,1,0,0\n"
                            "00000000000008,000000,000000,0,Eight,,0000,0000,0,0,0,0,0,0\n");

    // A bad line leaves the promotions as they were; so does a dry run.
    const Result bad = tillstore(dir, with_store(store, {"import", "--replace", "promotions", "-"}),
                                 "item_number,amount\n9,1\n10,-1\n");
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err.rfind("<stdin>:3: ", 0), 0u) << bad.err;
    const Result tried = tillstore(dir, with_store(store, {"import", "--replace", "--dry-run", "promotions", "-"}),
                                   "item_number\n9\n");
    EXPECT_EQ(tried.code, 0) << tried.err;
    // Neither the failed replace nor the dry run may change what the first replace stored.
    EXPECT_EQ(tillstore(dir, with_store(store, {"export", "promotions"})).out, exported);
}

TEST(ReplacePromotions, AppliesToPromotionsOnly)
{
    tt::TempDir dir;
    const std::string store = seeded_store(dir);
    const std::string before = raw_dump(dir, store);
    const Result refused = tillstore(dir, with_store(store, {"import", "--replace", "plu", "-"}), "plu_number\n5\n");
    // Refused as a usage error with code 2, leaving the store as it was.
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--replace applies to promotions"), std::string::npos) << refused.err;
    EXPECT_EQ(raw_dump(dir, store), before);
}

TEST(Import, UnreadableFileFails)
{
    tt::TempDir dir;
    const std::string store = seeded_store(dir);
    // A path that does not exist inside the temporary directory.
    const Result result = tillstore(dir, with_store(store, {"import", "plu", dir.file("missing.csv")}));
    EXPECT_EQ(result.code, 1);
    // The message must name the file that could not be read.
    EXPECT_NE(result.err.find("missing.csv"), std::string::npos) << result.err;
}

// ---- check --------------------------------------------------------------------

TEST(Check, SoundStorePasses)
{
    tt::TempDir dir;
    const std::string store = tt::new_store(dir);
    // --demo fills the new store with demonstration records, so check has contents to inspect.
    ASSERT_EQ(tillstore(dir, with_store(store, {"init", "--demo"})).code, 0);
    const Result result = tillstore(dir, with_store(store, {"check"}));
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    // The report must contain "sound" for a store that passes.
    EXPECT_NE(result.out.find("sound"), std::string::npos) << result.out;
}

} // namespace
