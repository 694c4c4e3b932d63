// plutest: the PLU file console.  Asks for a PC number, then offers the
// extended PLU operations of the interface library from a numbered menu,
// prints each request's status and the record that came back.
#include "plutest.h"

#include "console_key.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char banner[] =
    "PLUTEST : C Interface Demo Program V2.00 (02/12/01) \r\n"
    "plutest: PLU file console of the store's interface library\n"
    " ";

const char menu[] =
    "\n\nEnter function:\n===================\n   V7 Extended plu functions \n"
    "    20=read_plu    21=start_plu   22=read_next_plu   23=read_previous_plu\n"
    "    24=update_plu  25=delete_plu  26=insert_plu\n"
    "    27=read last   28=write_part                     \n"
    "    -1=exit to DOS  \n";

[[noreturn]] void exit_to_dos()
{
    std::exit(0);
}

struct Command {
    int choice;
    const char *title;
    void (*run)();
    bool uses_library;  // stores the selector before its title
};

const Command commands[] = {
    {20, " extended READ ", read_plu, true},
    {21, " V7 extented START ", start_plu, true},
    {22, "V7  extented READ NEXT ", read_next_plu, true},
    {23, "V7  extended READ PREV ", read_previous_plu, true},
    {24, "V7  extended UPDTATE PLU name and price ", update_plu, true},
    {25, "V7  extended DELETE PLU ", delete_plu, true},
    {26, "V7  extended INSERT PLU ", insert_plu, true},
    {27, "V7  extented READ LAST ", read_last_plu, true},
    {28, " WRITE PART - changing plu POS name to '*write part*' ", write_part, true},
    {-1, " EXIT to DOS  ", exit_to_dos, false},
};

// Any choice not in the table.
const Command illegal_choice = {0, " Illegal choice ", nullptr, false};

const Command *find_command(int choice)
{
    for (const Command &command : commands)
        if (command.choice == choice)
            return &command;
    return &illegal_choice;
}

void start_up()
{
    std::fputs(banner, stdout);

    std::memset(&request_block, 0, sizeof request_block);
    request_block.bytes[RB_MODE] = 1;

    std::fputs("enter PC number (0=default map ):", stdout);
    // Only the low 8 bits fit the block's field.
    const unsigned pc_number = static_cast<std::uint32_t>(ask_decimal()) & 0xFFu;
    request_block.bytes[RB_PC_NUMBER] = static_cast<unsigned char>(pc_number);
    std::printf("PC number set to %u\n", pc_number);

    store_selector();
}

void run_choice(int choice)
{
    const Command *command = find_command(choice);
    if (command->uses_library)
        store_selector();
    std::puts(command->title);
    if (command->run)
        command->run();
}

} // namespace

int main()
{
    // The buffer is static storage, so it starts as zeros.
    start_up();
    for (;;) {
        std::puts(menu);
        run_choice(ask_decimal());
        std::fputs("Hit any key...", stdout);
        wait_for_key();  // flushes first; which key does not matter
    }
}
