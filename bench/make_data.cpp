// bench_make_data: writes the benchmarks' input files.
//
//   bench_make_data plu-raw N FILE        N PLU records, tillstore's raw form
//   bench_make_data plu-csv N FILE        the same records as CSV
//   bench_make_data plu-prices N FILE     a price file for the same N PLUs:
//                                         plu_number,price, each price one
//                                         more than stored
//   bench_make_data plu-prices-stray N FILE  the same with a stray quote on
//                                         line 2 (00000000000001,"Stray quote,100)
//   bench_make_data plu-numbers N FILE    the same PLUs' numbers, for delete
//   bench_make_data plu-copy N PLUS JOURNAL SOURCE
//                                         the same PLUs as COPY text for the
//                                         plu table (key, record), and their
//                                         journal entries (source, kind, key,
//                                         after) as an import makes them
//   bench_make_data promo-raw N FILE      N promotions, raw form
//   bench_make_data plutest N COUNT FILE  a plutest script: COUNT reads of
//                                         random PLUs of a store of N
#include "bench_data.h"

#include "plu_record.h"
#include "fields.h"
#include "promo_record.h"
#include "records.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Output {
public:
    explicit Output(const char *path) : file_(std::fopen(path, "wb"))
    {
        if (!file_) {
            std::perror(path);
            std::exit(1);
        }
    }
    ~Output() { std::fclose(file_); }
    void put(const std::string &text) { std::fwrite(text.data(), 1, text.size(), file_); }

private:
    FILE *file_;
};

void write_plu_raw(std::uint64_t count, const char *path)
{
    Output out(path);
    unsigned char record[plu::record_size];
    for (std::uint64_t i = 0; i < count; ++i) {
        bench::make_plu(i, record);
        out.put(bench::raw_line(record, plu::record_size));
    }
}

void write_plu_csv(std::uint64_t count, const char *path)
{
    Output out(path);
    out.put(bench::plu_csv_header());
    for (std::uint64_t i = 0; i < count; ++i)
        out.put(bench::plu_csv_row(i));
}

void write_plu_prices(std::uint64_t count, const char *path, bool stray_quote)
{
    Output out(path);
    out.put("plu_number,price\n");
    if (stray_quote)
        out.put("00000000000001,\"Stray quote,100\n");
    unsigned char record[plu::record_size];
    for (std::uint64_t i = stray_quote ? 1 : 0; i < count; ++i) {
        bench::make_plu(i, record);
        const long long price = std::atoll(fields::get(*fields::named(store::Kind::plu, "price"), record).c_str());
        out.put(fields::get(*fields::named(store::Kind::plu, "plu_number"), record) + "," +
                std::to_string(price + 1) + "\n");
    }
}

void write_plu_numbers(std::uint64_t count, const char *path)
{
    Output out(path);
    out.put("plu_number\n");
    for (std::uint64_t i = 0; i < count; ++i)
        out.put(std::to_string(bench::stored_number(i)) + "\n");
}

// COPY's text form: a bytea as \x and its hex digits, the backslash
// itself escaped.
void write_plu_copy(std::uint64_t count, const char *plus_path, const char *journal_path, const std::string &source)
{
    Output plus(plus_path);
    Output journal(journal_path);
    unsigned char record[plu::record_size];
    for (std::uint64_t i = 0; i < count; ++i) {
        bench::make_plu(i, record);
        std::string hex = bench::raw_line(record, plu::record_size);
        hex.pop_back(); // its newline
        const std::string key = std::to_string(store::plu_key_number(record));
        plus.put(key + "\t\\\\x" + hex + "\n");
        journal.put(source + "\tplu\t" + key + "\t\\\\x" + hex + "\n");
    }
}

void write_promo_raw(std::uint64_t count, const char *path)
{
    Output out(path);
    unsigned char record[promo::record_size];
    for (std::uint64_t i = 0; i < count; ++i) {
        bench::make_promotion(i, record);
        out.put(bench::raw_line(record, promo::record_size));
    }
}

// PC number 0, then "20 <number>" per read, then -1 to leave.
void write_plutest_script(std::uint64_t store_size, std::size_t reads, const char *path)
{
    Output out(path);
    out.put("0\n");
    for (std::uint64_t index : bench::random_indexes(store_size, reads, 7))
        out.put("20\n" + std::to_string(bench::stored_number(index)) + "\n");
    out.put("-1\n");
}

int usage()
{
    std::fputs("usage: bench_make_data plu-raw|plu-csv|plu-prices|plu-prices-stray|plu-numbers|promo-raw N FILE\n"
               "       bench_make_data plu-copy N PLUS JOURNAL SOURCE\n"
               "       bench_make_data plutest N COUNT FILE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const std::string what = argv[1];
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    if (what == "plu-raw")
        write_plu_raw(count, argv[3]);
    else if (what == "plu-csv")
        write_plu_csv(count, argv[3]);
    else if (what == "plu-prices")
        write_plu_prices(count, argv[3], false);
    else if (what == "plu-prices-stray")
        write_plu_prices(count, argv[3], true);
    else if (what == "plu-numbers")
        write_plu_numbers(count, argv[3]);
    else if (what == "plu-copy" && argc == 6)
        write_plu_copy(count, argv[3], argv[4], argv[5]);
    else if (what == "promo-raw")
        write_promo_raw(count, argv[3]);
    else if (what == "plutest" && argc == 5)
        write_plutest_script(count, std::strtoull(argv[3], nullptr, 10), argv[4]);
    else
        return usage();
    return 0;
}
