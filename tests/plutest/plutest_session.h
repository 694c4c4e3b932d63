// Running plutest end to end and spelling the console texts it must print.
//
// The texts here are written out literally, not taken from the program, so
// a changed byte in the program shows up as a failed comparison.
#pragma once

#include "console_run.h"
#include "double_log.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- expected console text ----------------------------------------------

// Banner, PC number prompt and its answer, as printed for the stored byte.
std::string startup_text(int pc_shown);
// The menu as printed before each choice.
std::string menu_text();
// " MESSAGE (rtc=HEXH) \n" and a bell when asked for.
std::string status_line(const std::string &message, const std::string &hex, bool bell);
// A title or prompt written as a line.
std::string line(const std::string &text);

extern const std::string hit_key;         // "Hit any key..."
extern const std::string exit_line;       // " EXIT to DOS  \n"
extern const std::string plu_prompt;      // "enter  plu number:\n"
extern const std::string illegal_line;    // " Illegal choice \n"

// The prompts of insert, in their order, before the PLU number prompt.
std::string insert_prompts();

struct ShownPlu {
    std::string key;        // the 14 digits as printed
    std::string name;       // name_in_pos as printed
    std::string department; // 4 digits
    long price = 0, second_price = 0, day_qty = 0, day_revenue = 0, year_qty = 0, year_revenue = 0;
};
// The three lines of a record printout.
std::string record_text(const ShownPlu &plu);

// A whole session: start-up, then for each step the menu, the step's text
// and the key prompt, then the menu and the exit line (choice -1).
std::string session_text(int pc_shown, const std::vector<std::string> &steps);

// ---- PLU record images --------------------------------------------------

using Record = std::vector<unsigned char>;

Record zero_record();
void put32(Record &record, int offset, std::uint32_t value);
std::uint32_t get32(const Record &record, int offset);
void put_text(Record &record, int offset, const std::string &text);  // no zero byte added
// Key bytes from 14 hex digits, e.g. "00000000000123".
void put_key(Record &record, const std::string &digits14);

// A script line for the double: OP STATUS, and a patch that puts the whole
// record image in the buffer when one is given.
std::string script_line(const std::string &op, int status, const Record *record = nullptr);

// ---- running ------------------------------------------------------------

struct PluRun {
    ConsoleResult result;
    std::vector<DoubleCall> calls;
};

// plutest against the test double, answering from `script`; standard input
// is `input`, a key is typed at every key prompt.
PluRun run_with_double(const std::string &input, const std::vector<std::string> &script = {});

// A session set up for plutest with `input`, a key prompt and a default key.
ConsoleSession plutest_session(const std::string &input);

// plutest against the real library on the store at `store_path`.
ConsoleResult run_with_store(const std::string &store_path, const std::string &input);
// The same with the PC-number map `map` (TILLLINK_MAP); `store_path` is the
// default store.
ConsoleResult run_with_map(const std::string &map, const std::string &store_path, const std::string &input);

// tillstore, for making stores; returns its exit code.
int tillstore(const std::vector<std::string> &args);
