/*
 * Builds the expected side of the dealview tests and runs the program. make_record lays Fields
 * into a zeroed 128-byte record at fixed offsets. The block builders share head, offer_lines and
 * min_purch, so equal lines stay equal across blocks. walk_script turns records into the double's
 * script. run_dealview writes that script to a temporary directory, runs dealview through
 * run_console with the double's environment, then reads back the logged calls.
 */
#include "dealview_support.h"

#include <sstream>

namespace {

// The decoded bytes go in from offset on; at() throws std::out_of_range rather than writing past
// the record.
void put_hex(Record &record, int offset, const std::string &hex)
{
    const std::vector<unsigned char> bytes = from_hex(hex);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        record.at(offset + i) = bytes[i];
}

// Raw bytes, zero bytes included, which lets a test end a description early.
void put_bytes(Record &record, int offset, const std::string &bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        record.at(offset + i) = static_cast<unsigned char>(bytes[i]);
}

// Least significant byte first: 500 (0x1F4) lands as F4 01 00 00.
void put_le32(Record &record, int offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        record.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
}

// The title with its state, then the three lines every block opens with.
std::string head(const std::string &title, const Shown &s)
{
    return title + s.state + "\n" +
           "Item number    = " + s.item_number + "\n" +
           "Start date     = " + s.start_date + "\n" +
           "End date       = " + s.end_date + "\n";
}

std::string min_purch(const Shown &s)
{
    return "Min purch amt  = " + s.min_purch_amt + "\n" +
           "Min purch CC   = " + s.min_purch_cc + "\n";
}

// The part plain and LQD offers share; callers append the limit line and the min purch lines.
std::string offer_lines(const std::string &title, const Shown &s)
{
    return head(title, s) +
           "Offer desc     = " + s.description + "\n" +
           "Offer Number   = " + s.offer_number + "\n" +
           "Reduct amt     = " + s.amount + "\n" +
           "Qty: std price = " + s.std_price_qty + "\n";
}

} // namespace

// Offsets: item number 0, start date 7, end date 11, amount 14 (four bytes), description 18 (16),
// promo ID 34 (4), std price qty 38, msu qty 40, type 42, offer number 43, active 46, display mark
// 49, min purch amount 50 (four bytes), min purch CC 54.
Record make_record(const Fields &f)
{
    // Zero-filled, so every byte not set below, and the tail of a short text field, is 0.
    Record record{};
    put_hex(record, 0, f.item_number);
    put_hex(record, 7, f.start_date);
    put_hex(record, 11, f.end_date);
    put_le32(record, 14, f.amount);
    // Longer text is cut to the field's width so it cannot run into the promo ID.
    put_bytes(record, 18, f.description.substr(0, 16));
    put_bytes(record, 34, f.promo_id.substr(0, 4));
    put_hex(record, 38, f.std_price_qty);
    put_hex(record, 40, f.msu_qty);
    record[rec::type_flags] = f.type;
    put_hex(record, 43, f.offer_number);
    record[46] = f.active;
    record[rec::display_mark] = f.display_mark;
    // Converted to unsigned, which keeps the bit pattern: -100 is stored as 9C FF FF FF.
    put_le32(record, 50, static_cast<std::uint32_t>(f.min_purch_amt));
    record[54] = f.min_purch_cc;
    return record;
}

std::string promotion_block(const Shown &s)
{
    return head("Promotion: ", s) +
           "Promo price    = " + s.amount + "\n" +
           "Promo desc     = " + s.description + "\n" +
           "Promo ID       = " + s.promo_id + "\n" +
           "Qty (msu)      = " + s.msu_qty + "\n" + min_purch(s);
}

std::string reduction_block(const Shown &s)
{
    return head("Reduction: ", s) +
           "Reduct amt     = " + s.amount + "\n" +
           "Reduct desc    = " + s.description + "\n" +
           "Reduct ID      = " + s.promo_id + "\n" +
           "Qty (msu)      = " + s.msu_qty + "\n" + min_purch(s);
}

std::string offer_block(const Shown &s)
{
    return offer_lines("Offer: ", s) + min_purch(s);
}

std::string lqd_offer_block(const Shown &s)
{
    return offer_lines("Offer - LQD: ", s) + "Limited qty    = " + s.msu_qty + "\n" + min_purch(s);
}

std::string answer_with(const std::string &op, int status, const Record &record)
{
    return op + " " + std::to_string(status) + " @0:" + to_hex(record.data(), record.size()) + "\n";
}

std::string walk_script(const std::vector<Record> &records)
{
    std::string script;
    for (std::size_t i = 0; i < records.size(); ++i)
        script += answer_with(i == 0 ? "promstart" : "promreadnext", 0, records[i]);
    return script;
}

DealviewRun run_dealview(const DealviewSession &session)
{
    TempDir dir;
    // Log and script sit in a fresh temporary directory, so runs share no files.
    const std::string log = dir.file("calls.log");
    const std::string script = dir.file("script");
    write_file(script, session.script);

    ConsoleSession console;
    console.argv = {DEALVIEW_PATH};
    console.argv.insert(console.argv.end(), session.args.begin(), session.args.end());
    console.env = double_env(DOUBLE_DIR, log, script);
    console.terminal = session.terminal;
    // Keys are typed when the question appears, one per question.
    console.key_prompt = question;
    console.keys = session.keys;
    console.default_key = session.default_key;

    DealviewRun run;
    run.result = run_console(console);
    // Read once run_console has returned, so the log holds every call the run made.
    run.calls = read_double_log(log);
    return run;
}

std::vector<std::string> block_titles(const std::string &out)
{
    std::vector<std::string> titles;
    std::istringstream lines(out);
    std::string line;
    // A line ending in a state mark is a block title; cutting the mark leaves, for example, "Offer
    // - LQD: ".
    while (std::getline(lines, line)) {
        for (const std::string suffix : {"(Active)", "(Inactive)"})
            if (line.ends_with(suffix))
                titles.push_back(line.substr(0, line.size() - suffix.size()));
    }
    return titles;
}
