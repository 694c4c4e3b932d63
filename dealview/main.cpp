// dealview: lists the records of the promotions file through the interface
// library.  The command line picks the record types; each selected record
// is shown as a labelled block, with a yes-or-no pause after it.
#include "show_promotion.h"
#include "tilllink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Zero at start and never written here: the lister asks with mode,
// pc_number and selector at 0, and each call gets the block as the
// previous call left it.
RequestBlock request;

// A switch is recognised by the first two characters of its argument.
struct SwitchEntry {
    char text[3];
    bool *flag;
};

const SwitchEntry switch_table[] = {
    {"/p", &switches.promotions},
    {"/r", &switches.reductions},
    {"/o", &switches.offers},
    {"/a", &switches.all},
};

const char usage_text[] =
    "DEAL VIEW : C Interface Demo Program (02/12/01)\n"
    "dealview /type\n"
    "where: type = /r = reductions\n"
    "            = /o = offers\n"
    "            = /p = promotions\n"
    "            = /a = all\n";

// Only A-Z are folded, whatever the locale.
char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The second character is read only once the first has matched, so no
// argument is read past its end; "/" alone ends there and matches nothing.
bool starts_with_switch(const char *arg, const char *text)
{
    return lower_ascii(arg[0]) == text[0] && lower_ascii(arg[1]) == text[1];
}

void parse_switches(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        for (const SwitchEntry &entry : switch_table)
            if (starts_with_switch(argv[i], entry.text))
                *entry.flag = true;
}

bool any_switch_set()
{
    return switches.reductions || switches.offers || switches.promotions || switches.all;
}

// Walks the file from its first record; any non-zero status, end of file
// or error alike, ends the walk without a word.
void list_promotions()
{
    std::memset(promo_buffer, 0, sizeof promo_buffer);
    if (promstart(&request, promo_buffer) != 0)
        return;
    do
        show_promotion();
    while (promreadnext(&request, promo_buffer) == 0);
}

} // namespace

int main(int argc, char **argv)
{
    parse_switches(argc, argv);
    if (!any_switch_set()) {
        std::fputs(usage_text, stdout);
        std::exit(0);
    }
    list_promotions();
    std::exit(0);
}
