// plutest: the PLU file console.  Declarations shared by its modules.
//
// The program owns one request block and one PLU record buffer for its
// whole run; every library call gets both by address.
#pragma once

#include "tilllink.h"

#include <cstddef>
#include <cstdint>

extern RequestBlock request_block;
extern unsigned char plu_buffer[PLU_RECORD_SIZE];

typedef Status (*PluOperation)(RequestBlock *block, void *record);

// plu_request.cpp: stores the PLU selector, then makes the request with the
// program's block and buffer.
void store_selector();
Status plu_request(PluOperation operation);

// prompts.cpp: reads from standard input after flushing standard output.
// At the end of standard input the program ends, with exit code 0.  A word
// that is not a number reads as 0.
std::int32_t ask_decimal();
std::uint32_t ask_unsigned();
std::uint32_t ask_hex();
// Stores the word's first capacity - 1 characters and a zero byte; returns
// how many characters were stored.
std::size_t ask_word(char *word, std::size_t capacity);

// status_report.cpp
void report_status(Status status);

// plu_entry.cpp
void enter_plu_number(unsigned char *record);
void show_plu();

// read_commands.cpp: menu choices 20-23, 25 and 27.
void read_plu();
void start_plu();
void read_next_plu();
void read_previous_plu();
void delete_plu();
void read_last_plu();

// edit_commands.cpp: menu choices 24, 26 and 28.
void update_plu();
void insert_plu();
void write_part();
