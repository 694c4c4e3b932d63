// tillstore: the store's admin tool.  Creates a store, imports records
// into it, exports them, checks the file and shows the journal.
//
// This file holds the command table and the command line; each command
// family has a file of its own (tillstore.h lists them).
//
// Exit status: 0 success, 1 failure, 2 usage error.
#include "tillstore.h"

#include "record_csv.h"
#include "store_map.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

namespace tillstore {

namespace {

// One row of the command table: the flag spelling users type, the help text shown for it, the mask
// of Option bits it accepts, how many arguments follow its name, and the function run() hands the
// parsed command line to.
struct Command {
    const char *name;
    const char *synopsis;
    const char *description;
    unsigned options;
    // Counts only the arguments after the command's name: run() compares it with args.size() - 1,
    // since args[0] is the name itself; copy's 1 matches "copy TO", args of size 2.
    std::size_t arg_count; // or any_count
    // Its return value becomes the process's exit status, through run() and main().
    int (*run)(const Invocation &);
};

// No real argument count can reach the size_t maximum, so run() takes this value as "skip the
// count check"; history uses it for its varying plu KEY... list.
constexpr std::size_t any_count = std::numeric_limits<std::size_t>::max();

// Printed by -h or --help when no command is named or the first argument names none in the table;
// a known command's help comes from its own row instead.
const char general_help[] =
    "Usage: tillstore [--store STORE | --pc N] COMMAND [OPTIONS] ARGS\n"
    "\n"
    "Creates, fills, exports, checks and copies a till store: the PLU file and\n"
    "the promotions file, in one SQLite database file or in a PostgreSQL\n"
    "database.\n"
    "\n"
    "Commands:\n"
    "  init [--demo]                       create a new store\n"
    "  import [--raw] [--update | --replace] [--dry-run] [--separator SEP]\n"
    "         plu|promotions FILE\n"
    "                                      add records from FILE (- for standard input);\n"
    "                                      --update changes stored PLUs, --replace\n"
    "                                      replaces the promotions file\n"
    "  delete [--dry-run] [--separator SEP] plu FILE\n"
    "                                      delete the PLUs FILE lists\n"
    "  export [--raw | --separator SEP] plu|promotions\n"
    "                                      write records to standard output\n"
    "  check                               verify the store\n"
    "  upgrade                             convert the store to the newest format\n"
    "  copy TO                             copy the store into a new store TO\n"
    "  history [plu [KEY...] | promotions] [--since TIME] [--until TIME] [--csv | --raw]\n"
    "          [--separator SEP]\n"
    "                                      show the journal of changes, oldest first\n"
    "  history plu KEY... --svg [--since TIME] [--until TIME]\n"
    "                                      draw the PLUs' prices over time as SVG\n"
    "  prune --before TIME                 remove journal entries older than TIME\n"
    "  map                                 show the PC-number map and its stores\n"
    "\n"
    "Options (before or after the arguments):\n"
    "  --store STORE  the store: a file, or a postgresql:// URI; default\n"
    "                 $TILLLINK_STORE, else $XDG_DATA_HOME/tilllink/store.db\n"
    "                 (~/.local/share/tilllink/store.db)\n"
    "  --pc N         the store PC number N reaches in the PC-number map\n"
    "                 ($TILLLINK_MAP, else $XDG_CONFIG_HOME/tilllink/map)\n"
    "  --progress, --no-progress\n"
    "                 show the progress of a long job on standard error, or\n"
    "                 not; by default it is shown when standard error is a\n"
    "                 terminal (and, for export and history, standard output\n"
    "                 is not)\n"
    "  --separator SEP  the CSV files' separator: ',', ';' or tab; import and\n"
    "                 delete find it from the header row, export and history\n"
    "                 write commas, unless it is given\n"
    "  -h, --help     show this help; after a command, that command's help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Searched in order by find_command(); each row's options mask is what run() checks the given
// options against, so an option missing from a row is a usage error for that command, apart from
// --progress and --no-progress.
const Command commands[] = {
    {"init", "init [--demo]",
     "Creates a new store, empty or, with --demo, filled with the demo data.\n"
     "An existing file is never overwritten.\n",
     option_demo, 0, run_init},
    {"import", "import [--raw] [--update | --replace] [--dry-run] [--separator SEP] plu|promotions FILE",
     "Adds the records in FILE (- for standard input) to an existing store,\n"
     "all or none.  New PLU numbers only; promotions go after the last one.\n"
     "\n"
     "With --update (plu only), a PLU already in the store has the columns the\n"
     "file names set and keeps every other byte; a new one is added as above.\n"
     "So a file of plu_number,price changes prices and nothing else.  A PLU\n"
     "number listed twice is an error.\n"
     "\n"
     "With --replace (promotions only), the file's records replace the whole\n"
     "promotions file, display marks as the file gives them.\n"
     "\n"
     "With --dry-run, nothing is stored: the import is tried, and what it would\n"
     "do is shown, a line for each field it would change (PLU number, field,\n"
     "old value -> new value) and for each record it would add, then a count.\n"
     "It exits 0 when the import would succeed, 1 with the errors it would give.\n"
     "\n"
     "FILE is CSV (RFC 4180 quoting) with a header row naming the columns, in any\n"
     "order; a column left out is zero.  Its separator is a comma, a semicolon or\n"
     "a tab, as spreadsheets save them: the one that splits the header row into\n"
     "column names, or the one --separator (',', ';' or tab) gives.  Text is\n"
     "stored byte for byte, whatever its character set.  Packed-digit fields (plu_number,\n"
     "department, item_number, dates, quantities) take hex digits, shorter values\n"
     "padded with zeros on the left; type_flags takes names joined by | or a number.\n"
     "With --raw, FILE has one record a line as hexadecimal digits (1024 for a\n"
     "PLU, 256 for a promotion); blank lines and lines starting with # are skipped.\n",
     option_raw | option_update | option_dry_run | option_replace | option_separator, 2, run_import},
    {"delete", "delete [--dry-run] [--separator SEP] plu FILE",
     "Deletes the PLUs FILE lists (- for standard input), all or none: FILE is\n"
     "CSV with a plu_number column (other columns are read and ignored; the\n"
     "separator found as import finds it, or given with --separator), or one\n"
     "PLU number a line.  A listed PLU that is not in the store, or one listed\n"
     "twice, is an error naming its line.  With --dry-run, nothing is deleted:\n"
     "the PLUs that would be are listed, then a count.\n",
     option_dry_run | option_separator, 2, run_delete},
    {"export", "export [--raw | --separator SEP] plu|promotions",
     "Writes every record to standard output, in the form import reads: CSV with\n"
     "commas, or with the separator --separator gives (';' or tab, for a\n"
     "spreadsheet of a locale with a decimal comma).\n",
     option_raw | option_separator, 1, run_export},
    {"check", "check",
     "Verifies the store: its tables and format (and, for a file, SQLite's\n"
     "integrity check), that every record is whole and that every PLU's key is\n"
     "its record's first bytes.  Exits 0 when the store is sound (and says its\n"
     "format and how many records it holds), 1 with what is wrong otherwise.\n",
     0, 0, run_check},
    {"upgrade", "upgrade",
     "Converts a store made by an earlier release (format 1) to the newest\n"
     "format (2), in place and all or nothing.  For a file, the new file is made\n"
     "beside the old one, checked against it record by record and then moved\n"
     "over it, so that if the upgrade stops at any point the store is the old\n"
     "file or the new one, whole.  On a server it is one transaction.  Every\n"
     "record and display mark is kept byte for byte.  Refused while a till\n"
     "program or another tillstore has the store open.  A store of the newest\n"
     "format is left as it is.  The library reads and writes format-1 stores as\n"
     "they are; format 2 keeps PLU reads fast in large stores.\n",
     0, 0, run_upgrade},
    {"copy", "copy TO",
     "Copies every PLU and promotion, display marks included, into a new store\n"
     "TO (a file or a postgresql:// URI), made as init makes it; all or nothing.\n"
     "This is how a store moves from a file onto a server and back.\n",
     0, 1, run_copy},
    {"history", "history [plu [KEY...] | promotions] [--since TIME] [--until TIME] [--csv | --raw] "
                "[--separator SEP]\n       tillstore [--store STORE | --pc N] history plu KEY... --svg "
                "[--since TIME] [--until TIME]",
     "Shows the journal: every change made to the store's records, oldest first,\n"
     "by the till programs (the library operation and the PC number, such as\n"
     "epluwritepart pc 3) and by tillstore (the command).  Each change comes under\n"
     "its time (UTC) and source, a line for each field it changed (PLU number,\n"
     "field, old value -> new value) or for each record added or deleted.\n"
     "\n"
     "With plu, only PLU changes are shown, and with KEYs only those of the PLU\n"
     "numbers given; with promotions, only promotion changes.  --since TIME shows\n"
     "changes made at or after TIME, --until TIME those made before it.\n"
     "\n"
     "--csv writes a CSV row for each changed field (and for each record added\n"
     "or deleted): time,source,kind,plu_number,position,item_number,change,\n"
     "field,old,new.  --raw writes a CSV row for each change with the whole\n"
     "records before and after, in hexadecimal as export --raw writes them:\n"
     "time,source,kind,plu_number,position,item_number,before,after.  Their\n"
     "separator is a comma, or the one --separator gives.\n"
     "\n"
     "--svg draws the prices of the PLUs given (up to 8) as an SVG picture on\n"
     "standard output: price as a solid line and second_price as a dashed one,\n"
     "as steps over time, with dated axes and a legend of PLU numbers and\n"
     "names.  Without --until the window ends now; without --since it starts\n"
     "just before the first change.  The same journal and window give the same\n"
     "bytes.\n"
     "\n"
     "TIME is ISO 8601: a date (2026-12-12, its midnight) or a date and time\n"
     "(2026-12-12T10:30:00, seconds and their fraction optional), UTC unless it\n"
     "ends with Z or an offset (+01:00, -0500).\n",
     option_since | option_until | option_csv | option_raw | option_separator | option_svg, any_count, run_history},
    {"prune", "prune --before TIME",
     "Removes the journal's entries from before TIME (ISO 8601, as history\n"
     "takes it), so that the journal keeps only as much history as the shop\n"
     "wants.  Nothing else ever removes entries.\n",
     option_before, 0, run_prune},
    {"map", "map",
     "Shows the PC-number map as the library resolves it: each PC number, the\n"
     "store it reaches and whether that store can be opened.  PC number 0 without\n"
     "an entry, and every PC number when there is no map, reach the default store.\n"
     "Exits 1 when the map cannot be read or a store cannot be opened.\n",
     0, 0, run_map},
};

// A linear scan with exact, case-sensitive matching; nullptr for an unknown name, which run()
// turns into the general help under --help and into a usage error otherwise.
const Command *find_command(const std::string &name)
{
    for (const Command &command : commands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

// Import and export are recognised by their run function, not their name, and only they get the
// lists of CSV columns, since they are the commands whose files use them.
void print_command_help(const Command &command)
{
    std::printf("Usage: tillstore [--store STORE | --pc N] %s\n\n%s", command.synopsis, command.description);
    if (command.run == run_import || command.run == run_export) {
        std::printf("\nCSV columns for plu:\n  %s", records::csv_header(Kind::plu).c_str());
        std::printf("CSV columns for promotions:\n  %s", records::csv_header(Kind::promotion).c_str());
    }
}

// Maps an option's spelling to its Option bit; the same table drives parsing and run()'s "does not
// apply" check, so an option the parser should accept needs a row here.
struct OptionName {
    const char *name;
    unsigned bit;
};

// The row order sets which option run() names first when several given options do not apply to a
// command.
constexpr OptionName option_names[] = {
    {"--demo", option_demo},       {"--raw", option_raw},         {"--update", option_update},
    {"--dry-run", option_dry_run}, {"--replace", option_replace}, {"--csv", option_csv},
    {"--since", option_since},     {"--until", option_until},     {"--before", option_before},
    {"--separator", option_separator}, {"--svg", option_svg},       {"--progress", option_progress},
    {"--no-progress", option_no_progress}};

// The options that take a value, where it goes and what it is.
struct ValueOption {
    unsigned bit;
    // A pointer to a member of Invocation, so parse_args() can store the option's value into the
    // right string with out->*valued->value without a branch for each option.
    std::string Invocation::*value;
    // Completes the message "NAME needs ...", as in "--since needs a TIME".
    const char *what;
};

// Only these four bits take a value; for any other option, a "=value" makes the whole argument an
// unknown option, so "--raw=1" is refused.
constexpr ValueOption value_options[] = {{option_since, &Invocation::since, "a TIME"},
                                         {option_until, &Invocation::until, "a TIME"},
                                         {option_before, &Invocation::before, "a TIME"},
                                         {option_separator, &Invocation::separator_given, "',', ';' or tab"}};

// The separators --separator takes, as given and as read.
struct SeparatorName {
    const char *given;
    char separator;
};

// Both the word "tab" and a literal tab character give '\t'; matching is exact, so " ," or "TAB"
// matches no row.
constexpr SeparatorName separator_names[] = {{",", ','}, {";", ';'}, {"tab", '\t'}, {"\t", '\t'}};

// Reads --separator's value; false when it is none of them.
bool read_separator(Invocation *invocation)
{
    // The loop does not stop at a match; the given texts are all different, so at most one row
    // sets the separator.
    for (const SeparatorName &name : separator_names) {
        if (invocation->separator_given == name.given)
            invocation->separator = name.separator;
    }
    // Relies on separator starting at 0, as Invocation's default makes it: "|" matches no row,
    // leaves 0 and gives false.
    return invocation->separator != 0;
}

// Splits the command line into options and arguments; options may come
// anywhere, and "--" ends them.
bool parse_args(int argc, char **argv, Invocation *out, std::string *why)
{
    // Set by "--"; from then on every word is an argument, even one like "--raw".
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" (standard input, as in "import plu -") and an empty word are arguments, not
        // options.
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            out->args.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            out->help = true;
        } else if (arg == "--version") {
            out->version = true;
        } else if (arg == "--store" || arg.starts_with("--store=")) {
            // Only the spaced form needs a following word; argv[++i] then takes that word whatever
            // it is, even one starting with '-'.
            if (arg == "--store" && i + 1 >= argc) {
                *why = "--store needs a store name";
                return false;
            }
            // substr(8) drops the eight characters of "--store=".
            out->store_path = arg == "--store" ? argv[++i] : arg.substr(8);
            out->store_given = true;
        } else if (arg == "--pc" || arg.starts_with("--pc=")) {
            if (arg == "--pc" && i + 1 >= argc) {
                *why = "--pc needs a PC number";
                return false;
            }
            // substr(5) drops the five characters of "--pc=".
            const std::string number = arg == "--pc" ? argv[++i] : arg.substr(5);
            int pc = -1;
            // from_chars reads a plain decimal int: a leading '+', spaces or a hex prefix stop it
            // and make an error.
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pc);
            // The end check refuses trailing text: for "3x", from_chars reads 3 and stops at 'x',
            // so end is short of the string's end and the number is refused.
            if (error != std::errc() || end != number.data() + number.size() || pc < 0 || pc >= store::pc_numbers) {
                *why = "'" + number + "' is not a PC number 0-255";
                return false;
            }
            out->pc = pc;
        } else {
            // --name VALUE or --name=VALUE for an option that takes a value.
            const std::size_t equals = arg.find('=');
            // With no '=', equals is npos and substr keeps the whole word as the name.
            const std::string name = arg.substr(0, equals);
            unsigned bit = 0;
            // bit stays 0 when no row matches, and 0 is no Option bit, so the test below can treat
            // 0 as "unknown".
            for (const OptionName &option : option_names) {
                if (name == option.name)
                    bit = option.bit;
            }
            const ValueOption *valued = nullptr;
            for (const ValueOption &option : value_options) {
                if (option.bit == bit)
                    valued = &option;
            }
            // Refuses an unknown name, and a "=value" given to an option that takes none.
            if (!bit || (equals != std::string::npos && !valued)) {
                *why = "unknown option '" + arg + "'";
                return false;
            }
            // Only the spaced form of a valued option needs a following word; "--since=" with
            // nothing after it stores an empty value.
            if (valued && equals == std::string::npos && i + 1 >= argc) {
                *why = name + " needs " + valued->what;
                return false;
            }
            // "--since=2026-01-01" keeps the text after '='; "--since X" consumes the next word.
            if (valued)
                out->*valued->value = equals == std::string::npos ? argv[++i] : arg.substr(equals + 1);
            // Bits are ORed, so an option given twice is not an error; a valued one keeps the last
            // value given.
            out->options |= bit;
        }
    }
    // Checked after the loop, so only the last --separator given is read; a value no row matches
    // ends parsing with a usage error.
    if ((out->options & option_separator) && !read_separator(out)) {
        *why = "--separator takes ',', ';' or tab, not '" + out->separator_given + "'";
        return false;
    }
    return true;
}

// Runs the command the command line names.
int run(int argc, char **argv)
{
    Invocation invocation;
    std::string why;
    // Parsing errors come before --version and --help, so "--version --bogus" is still a usage
    // error with status 2.
    if (!parse_args(argc, argv, &invocation, &why))
        return usage_error(why);
    // --version wins over --help and over any command or argument.
    if (invocation.version) {
        std::printf("tillstore (tilltools) %s\n", TILL_VERSION);
        return 0;
    }
    const Command *command = invocation.args.empty() ? nullptr : find_command(invocation.args[0]);
    // Help comes before the option, argument and store checks, so "import --help" works without
    // plu or FILE; with an unknown command name it prints the general help and exits 0.
    if (invocation.help) {
        if (command)
            print_command_help(*command);
        else
            std::fputs(general_help, stdout);
        return 0;
    }
    if (invocation.args.empty())
        return usage_error("no command given");
    if (!command)
        return usage_error("unknown command '" + invocation.args[0] + "'");
    // Both flags may pass parsing, since neither excludes the other there; giving both is refused
    // here.
    if ((invocation.options & option_progress) && (invocation.options & option_no_progress))
        return usage_error("--progress and --no-progress contradict each other: give one", command->name);
    // The two progress bits are masked out, as they apply to every command; each other given bit
    // must be in the command's mask, and the first failing row in option_names is reported.
    for (const OptionName &option : option_names) {
        const unsigned everywhere = option_progress | option_no_progress;
        if ((invocation.options & option.bit & ~everywhere) && !(command->options & option.bit))
            return usage_error(std::string(option.name) + " does not apply to " + command->name, command->name);
    }
    // The +1 is for args[0], the command's own name: "export plu" has size 2 against export's
    // count of 1.
    if (command->arg_count != any_count && invocation.args.size() != command->arg_count + 1)
        return usage_error(std::string("usage: tillstore ") + command->synopsis, command->name);
    // Catches "--store=" given with an empty value.
    if (invocation.store_given && invocation.store_path.empty())
        return usage_error("--store needs a store name");
    // pc is -1 unless --pc gave a number, so pc >= 0 means --pc was given.
    if (invocation.store_given && invocation.pc >= 0)
        return usage_error("--store and --pc both name the store: give one");
    if (command->run == run_map && (invocation.store_given || invocation.pc >= 0))
        return usage_error("map shows every store: it takes no --store or --pc", command->name);
    // resolve() writes the store that PC number reaches into store_path; store_given is then set
    // so the command treats it as if --store had named it, and made_on_first_use is not used
    // further.
    if (invocation.pc >= 0) {
        const store::StoreMap map = store::load_map();
        bool made_on_first_use = false;
        if (!store::resolve(map, invocation.pc, &invocation.store_path, &made_on_first_use, &why))
            return failure(why);
        invocation.store_given = true;
    }
    // The command's return value is the exit status; each later check is made by the command
    // itself.
    return command->run(invocation);
}

} // namespace

} // namespace tillstore

int main(int argc, char **argv)
{
    return tillstore::run(argc, argv);
}
