// Shared pieces of the dealview tests: promotion records built field by
// field, the blocks they are expected to print, scripts for the test
// double, and one run of the program.
#pragma once

#include "console_run.h"
#include "double_log.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Record = std::array<unsigned char, 128>;

// Field offsets and type bits, written out here on their own so that the
// tests do not borrow the program's layout header.
namespace rec {
constexpr int type_flags = 42;
constexpr int display_mark = 49;
constexpr unsigned char REDUCTION = 0x80, OFFER = 0x40, PROMOTION = 0x20, PERCENT = 0x10, LQD = 0x04;
} // namespace rec

// A record's fields; packed-digit fields are given as their hex digits.
struct Fields {
    unsigned char type = rec::PROMOTION;
    std::string item_number = "05045678000039";
    std::string start_date = "260601";
    std::string end_date = "260831";
    std::uint32_t amount = 159;
    std::string description = "Cola Summer Deal";  // 16 bytes, no zero byte
    std::string promo_id = "P001";
    std::string std_price_qty = "0001";
    std::string msu_qty = "0002";
    std::string offer_number = "0007";             // two bytes, high first
    unsigned char active = 1;
    unsigned char display_mark = 0;
    std::int32_t min_purch_amt = 0;
    unsigned char min_purch_cc = 0;
};

Record make_record(const Fields &fields);

// What a block shows, as text; the defaults are what Fields{} shows.
struct Shown {
    std::string state = "(Active)";
    std::string item_number = "05045678000039";
    std::string start_date = "260601";
    std::string end_date = "260831";
    std::string amount = "$1.59";  // the price line's or the amount line's value
    std::string description = "Cola Summer Deal";
    std::string promo_id = "P001";
    std::string offer_number = "7";
    std::string std_price_qty = "1";
    std::string msu_qty = "2";
    std::string min_purch_amt = "$0.00";
    std::string min_purch_cc = "0";
};

// Each block up to and including its "Min purch CC" line.
std::string promotion_block(const Shown &shown);
std::string reduction_block(const Shown &shown);
std::string offer_block(const Shown &shown);
std::string lqd_offer_block(const Shown &shown);

inline const std::string question = "Continue - Y or N\n\n";

inline const std::string usage =
    "DEAL VIEW : C Interface Demo Program (02/12/01)\n"
    "dealview /type\n"
    "where: type = /r = reductions\n"
    "            = /o = offers\n"
    "            = /p = promotions\n"
    "            = /a = all\n";

// One script line: the operation answers `status` and leaves `record` in
// the buffer.
std::string answer_with(const std::string &op, int status, const Record &record);

// promstart then promreadnext handing out the records in order, all with
// status 0; after them the script runs out and every call answers 1.
std::string walk_script(const std::vector<Record> &records);

struct DealviewSession {
    std::vector<std::string> args;
    std::string script;                  // for the test double
    std::vector<KeyAction> keys;
    std::string default_key = "y";       // typed once `keys` runs out
    bool terminal = true;
};

struct DealviewRun {
    ConsoleResult result;
    std::vector<DoubleCall> calls;       // as the double received them
};

// Runs dealview with the test double in place of the library.
DealviewRun run_dealview(const DealviewSession &session);

// The title of each block printed, in order ("Promotion: " ...).
std::vector<std::string> block_titles(const std::string &out);
