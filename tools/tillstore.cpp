// tillstore: the store's admin tool.  Creates a store, imports records
// into it, exports them, checks the file and shows the journal.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#include "record_csv.h"
#include "fields.h"
#include "import_reader.h"
#include "read_ahead.h"
#include "plu_record.h"
#include "record_raw.h"
#include "csv.h"
#include "iso_time.h"
#include "store.h"
#include "store_map.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using store::Kind;

enum Option : unsigned {
    option_demo = 1,
    option_raw = 2,
    option_update = 4,
    option_dry_run = 8,
    option_replace = 16,
    option_csv = 32,
    option_since = 64,  // options that take a value: the TIME
    option_until = 128,
    option_before = 256,
};

struct Invocation {
    std::string store_path;
    bool store_given = false;
    int pc = -1; // --pc N: the store PC number N reaches
    unsigned options = 0;
    std::string since, until, before; // the TIMEs of --since, --until and --before
    bool help = false;
    bool version = false;
    std::vector<std::string> args; // the command, then its arguments
};

struct Command {
    const char *name;
    const char *synopsis;
    const char *description;
    unsigned options;
    std::size_t arg_count; // or any_count
    int (*run)(const Invocation &);
};

constexpr std::size_t any_count = std::numeric_limits<std::size_t>::max();

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

const char general_help[] =
    "Usage: tillstore [--store STORE | --pc N] COMMAND [OPTIONS] ARGS\n"
    "\n"
    "Creates, fills, exports, checks and copies a till store: the PLU file and\n"
    "the promotions file, in one SQLite database file or in a PostgreSQL\n"
    "database.\n"
    "\n"
    "Commands:\n"
    "  init [--demo]                       create a new store\n"
    "  import [--raw] [--update | --replace] [--dry-run] plu|promotions FILE\n"
    "                                      add records from FILE (- for standard input);\n"
    "                                      --update changes stored PLUs, --replace\n"
    "                                      replaces the promotions file\n"
    "  delete [--dry-run] plu FILE         delete the PLUs FILE lists\n"
    "  export [--raw] plu|promotions       write records to standard output\n"
    "  check                               verify the store\n"
    "  upgrade                             convert the store to the newest format\n"
    "  copy TO                             copy the store into a new store TO\n"
    "  history [plu [KEY...] | promotions] [--since TIME] [--until TIME] [--csv | --raw]\n"
    "                                      show the journal of changes, oldest first\n"
    "  prune --before TIME                 remove journal entries older than TIME\n"
    "  map                                 show the PC-number map and its stores\n"
    "\n"
    "Options (before or after the arguments):\n"
    "  --store STORE  the store: a file, or a postgresql:// URI; default\n"
    "                 $TILLLINK_STORE, else $XDG_DATA_HOME/tilllink/store.db\n"
    "                 (~/.local/share/tilllink/store.db)\n"
    "  --pc N         the store PC number N reaches in the PC-number map\n"
    "                 ($TILLLINK_MAP, else $XDG_CONFIG_HOME/tilllink/map)\n"
    "  -h, --help     show this help; after a command, that command's help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

void print_command_help(const Command &command);

// ---- helpers ------------------------------------------------------------

int usage_error(const std::string &what, const char *command = nullptr)
{
    std::fprintf(stderr, "tillstore: %s\nTry 'tillstore %s%s--help'.\n", what.c_str(), command ? command : "",
                 command ? " " : "");
    return exit_usage;
}

int failure(const std::string &what)
{
    std::fprintf(stderr, "tillstore: %s\n", what.c_str());
    return exit_failure;
}

std::string store_path(const Invocation &invocation)
{
    if (invocation.store_given)
        return invocation.store_path;
    const char *named = std::getenv("TILLLINK_STORE");
    if (named && named[0])
        return named;
    return store::default_path();
}

bool parse_kind(const std::string &text, Kind *kind)
{
    if (text == "plu")
        *kind = Kind::plu;
    else if (text == "promotions")
        *kind = Kind::promotion;
    else
        return false;
    return true;
}

// An import file as a stream that can be read again (to explain a key met
// twice): a file as it is; standard input copied to a temporary file
// first.  Either way memory holds a line at a time, not the file.
class ImportFile {
public:
    ImportFile() = default;
    ImportFile(const ImportFile &) = delete;
    ImportFile &operator=(const ImportFile &) = delete;
    ~ImportFile()
    {
        if (file_)
            std::fclose(file_);
    }

    bool open(const std::string &name, std::string *why)
    {
        if (name != "-") {
            file_ = std::fopen(name.c_str(), "rb");
            if (!file_)
                *why = "cannot open " + name + ": " + std::strerror(errno);
            return file_ != nullptr;
        }
        file_ = std::tmpfile();
        if (!file_) {
            *why = std::string("cannot make a temporary file for standard input: ") + std::strerror(errno);
            return false;
        }
        char chunk[65536];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
            if (std::fwrite(chunk, 1, got, file_) != got) {
                *why = std::string("cannot copy standard input: ") + std::strerror(errno);
                return false;
            }
        }
        if (std::ferror(stdin)) {
            *why = std::string("cannot read -: ") + std::strerror(errno);
            return false;
        }
        std::rewind(file_);
        return true;
    }

    std::FILE *file() const { return file_; }

private:
    std::FILE *file_ = nullptr;
};

// The line on which the key of `failed` first appears in the import, before
// the line of `failed`; 0 when it does not (the key was in the store).
int first_line_of_key(const ImportFile &input, Kind kind, records::Format format, const store::Record &failed)
{
    std::rewind(input.file());
    records::LineSource lines;
    lines.file = input.file();
    records::ImportReader reader{kind, format, &lines};
    store::Record record;
    store::ParseError error;
    while (reader.next(&record, &error) > 0 && record.line < failed.line) {
        if (std::equal(record.bytes.begin(), record.bytes.begin() + plu::key_size, failed.bytes.begin()))
            return record.line;
    }
    return 0;
}

// Where a command's changes come from, for the store's journal: the
// command as given, without --dry-run (a dry run is never journaled).
std::string source_of(const Invocation &invocation)
{
    std::string source = "tillstore " + invocation.args[0];
    for (const auto &[name, bit] : {std::pair{"--raw", option_raw}, std::pair{"--update", option_update},
                                    std::pair{"--replace", option_replace}}) {
        if (invocation.options & bit)
            source += std::string(" ") + name;
    }
    for (std::size_t i = 1; i < invocation.args.size(); ++i)
        source += " " + invocation.args[i];
    return source;
}

int open_store(const Invocation &invocation, store::Store *opened)
{
    const std::string path = store_path(invocation);
    std::string why;
    const store::OpenFailure failed = store::open_existing(path, opened, &why);
    if (failed == store::OpenFailure::none)
        return 0;
    if (failed == store::OpenFailure::missing)
        why += " (tillstore init creates one)";
    return failure(why);
}

// ---- commands -----------------------------------------------------------

int run_init(const Invocation &invocation)
{
    const std::string path = store_path(invocation);
    std::string why;
    // Only the default store's folders are made: a mistyped --store path
    // should fail, not grow directories.
    if (path == store::default_path() && !store::make_parent_dirs(path, &why))
        return failure(why);
    const bool demo = invocation.options & option_demo;
    if (!store::create_new(path, demo, &why))
        return failure(why);
    std::printf("created %s store %s\n", demo ? "demo" : "empty", store::shown_name(path).c_str());
    return 0;
}

// The PLU number of a PLU record, as text.
std::string plu_number(const unsigned char *record)
{
    return fields::get(*fields::named(Kind::plu, "plu_number"), record);
}

// Calls changed(field, old value, new value) for each named field that
// differs between two records of a kind; gives how many did.
template <typename Changed>
int each_changed_field(Kind kind, const unsigned char *before, const unsigned char *after, Changed changed)
{
    int count = 0;
    for (const fields::Field &field : fields::of(kind)) {
        const std::string old_value = fields::get(field, before);
        const std::string new_value = fields::get(field, after);
        if (old_value != new_value) {
            ++count;
            changed(field, old_value, new_value);
        }
    }
    return count;
}

// What an import changed or, in a dry run, would change: a line a change
// (kept in a temporary file, so that memory does not grow with them and
// nothing is shown when the import fails), and the counts.
class ChangeReport {
public:
    explicit ChangeReport(bool listed) : listed_(listed), file_(listed ? std::tmpfile() : nullptr) {}
    ChangeReport(const ChangeReport &) = delete;
    ChangeReport &operator=(const ChangeReport &) = delete;
    ~ChangeReport()
    {
        if (file_)
            std::fclose(file_);
    }
    // False when the lines were asked for but have nowhere to go.
    bool usable() const { return !listed_ || file_; }

    // A record added.
    void added(Kind kind, const unsigned char *record)
    {
        ++added_;
        if (file_ && kind == Kind::plu)
            std::fprintf(file_, "%s added\n", plu_number(record).c_str());
        else if (file_)
            std::fprintf(file_, "promotion %s added\n",
                         fields::get(*fields::named(kind, "item_number"), record).c_str());
    }

    // A PLU deleted.
    void deleted(const unsigned char *record)
    {
        ++deleted_;
        if (file_)
            std::fprintf(file_, "%s deleted\n", plu_number(record).c_str());
    }

    // A stored PLU and what it becomes.
    void updated(const unsigned char *stored, const unsigned char *record)
    {
        const int changed = each_changed_field(Kind::plu, stored, record, [&](const fields::Field &field,
                                                                            const std::string &before,
                                                                            const std::string &after) {
            if (file_)
                std::fprintf(file_, "%s %s %s -> %s\n", plu_number(record).c_str(), field.name, before.c_str(),
                             after.c_str());
        });
        fields_changed_ += changed;
        records_changed_ += changed > 0 ? 1 : 0;
    }

    // Copies the lines to standard output.
    void show()
    {
        if (!file_)
            return;
        std::rewind(file_);
        char chunk[65536];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
            std::fwrite(chunk, 1, got, stdout);
    }

    long added_count() const { return added_; }
    long deleted_count() const { return deleted_; }
    long fields_changed() const { return fields_changed_; }
    long records_changed() const { return records_changed_; }

private:
    bool listed_;
    std::FILE *file_;
    long added_ = 0;
    long deleted_ = 0;
    long fields_changed_ = 0;
    long records_changed_ = 0;
};

// What an import or delete that failed left to tell.
struct FailedWrite {
    Status status;
    const records::LineSource &lines;
    const store::ParseError &error;
    const store::Record &failed;
    std::string why;
};

// Says why a write from an input file failed, `FILE:LINE:` first where a
// line is at fault, and gives the exit status; 0 when it did not fail.
int tell_failure(FailedWrite f, const ImportFile &input, const std::string &file, Kind kind, records::Format format)
{
    const std::string shown = file == "-" ? "<stdin>" : file;
    if (f.status == TL_OK)
        return 0;
    if (f.status == store::source_failed && f.lines.failed)
        return failure("cannot read " + file + ": " + std::strerror(f.lines.error));
    if (f.status == store::source_failed) {
        std::fprintf(stderr, "%s:%d: %s\n", shown.c_str(), f.error.line, f.error.what.c_str());
        return exit_failure;
    }
    if (f.status == TL_ALREADY_EXISTS)
        f.why = store::duplicate_reason(f.failed.bytes.data(), first_line_of_key(input, kind, format, f.failed));
    if (f.status == TL_NOT_FOUND && kind == Kind::plu)
        f.why = "plu_number " + fields::get(*fields::named(Kind::plu, "plu_number"), f.failed.bytes.data()) +
                " is not in the store";
    if (f.failed.line > 0) {
        std::fprintf(stderr, "%s:%d: %s\n", shown.c_str(), f.failed.line, f.why.c_str());
        return exit_failure;
    }
    return failure(f.why);
}

// Opens the store and the input file of a write from a file: 0, or the
// exit status once it has said why they cannot be opened.
int open_write(const Invocation &invocation, const std::string &file, store::Store *opened, ImportFile *input,
               const ChangeReport &report)
{
    if (const int status = open_store(invocation, opened))
        return status;
    std::string why;
    if (input->open(file, &why) && report.usable())
        return 0;
    store::close(opened);
    return failure(why.empty() ? std::string("cannot make a temporary file: ") + std::strerror(errno) : why);
}

int run_import(const Invocation &invocation)
{
    Kind kind;
    if (!parse_kind(invocation.args[1], &kind))
        return usage_error("unknown file '" + invocation.args[1] + "': plu or promotions", "import");
    const bool updating = invocation.options & option_update;
    const bool dry_run = invocation.options & option_dry_run;
    const bool replacing = invocation.options & option_replace;
    if (updating && kind != Kind::plu)
        return usage_error("--update applies to plu: promotions have no key to match", "import");
    if (replacing && kind != Kind::promotion)
        return usage_error("--replace applies to promotions: PLUs are changed with --update and delete", "import");
    const std::string &file = invocation.args[2];

    store::Store opened;
    ImportFile input;
    ChangeReport report(dry_run);
    if (const int status = open_write(invocation, file, &opened, &input, report))
        return status;
    std::string why;
    // Records are parsed and stored as they are read.
    const records::Format format = invocation.options & option_raw ? records::Format::raw : records::Format::csv;
    records::LineSource lines;
    lines.file = input.file();
    records::ImportReader reader{kind, format, &lines};
    store::ParseError error;
    // The fields an update sets: the columns the header names.  A raw
    // file's lines are whole records, and replace the stored ones.
    const bool whole_records = format == records::Format::raw;
    std::vector<const fields::Field *> columns;
    const store::RecordSource next = [&](store::Record *record) {
        const int got = reader.next(record, &error);
        if (got > 0 && updating && !whole_records && columns.empty()) { // the header has been read
            columns = reader.columns;
            if (std::find(columns.begin(), columns.end(), fields::named(Kind::plu, "plu_number")) == columns.end()) {
                error = {1, "--update needs a plu_number column to find each PLU by"};
                return -1;
            }
        }
        return got;
    };
    const store::Merge merge = [&](const unsigned char *stored, store::Record *record) {
        if (!stored) {
            report.added(kind, record->bytes.data());
            return;
        }
        if (whole_records) {
            report.updated(stored, record->bytes.data());
            return;
        }
        std::vector<unsigned char> merged(stored, stored + plu::record_size);
        for (const fields::Field *field : columns)
            std::copy_n(record->bytes.begin() + field->offset, fields::byte_size(*field), merged.begin() + field->offset);
        report.updated(stored, merged.data());
        record->bytes.swap(merged);
    };
    store::Record failed;
    Status status;
    {
        // The file is read and parsed on a thread of its own while the
        // records already read are stored; the reader has stopped once
        // this block ends, and what it left (error, columns) can be read.
        store::ReadAhead ahead(next);
        const store::RecordSource read = [&ahead](store::Record *record) { return ahead.next(record); };
        if (updating) {
            const store::Writing how{.keep = !dry_run, .replace = false, .source = source_of(invocation)};
            status = store::update_plus(opened, read, merge, how, &failed, &why);
        } else {
            const store::RecordSource added = [&](store::Record *record) {
                const int got = read(record);
                if (got > 0)
                    report.added(kind, record->bytes.data());
                return got;
            };
            const store::Writing how{.keep = !dry_run, .replace = replacing, .source = source_of(invocation)};
            status = store::append_records(opened, kind, added, how, &failed, &why);
        }
    }
    store::close(&opened);
    if (const int failed_status = tell_failure({status, lines, error, failed, why}, input, file, kind, format))
        return failed_status;
    report.show();
    const char *kind_name = store::kind_name(kind);
    if (updating)
        std::printf("%s %ld fields of %ld plu records and %s %ld%s\n", dry_run ? "would change" : "changed",
                    report.fields_changed(), report.records_changed(), dry_run ? "add" : "added",
                    report.added_count(), dry_run ? "; nothing was stored (dry run)" : "");
    else
        std::printf("%s %ld %s records%s%s\n", dry_run ? "would import" : "imported", report.added_count(), kind_name,
                    replacing ? ", replacing the stored ones" : "", dry_run ? "; nothing was stored (dry run)" : "");
    return 0;
}

// A file of PLU numbers is CSV when its first line names a plu_number
// column, else one number a line.
records::Format key_file_format(std::FILE *file)
{
    char first[4096] = "";
    const bool read = std::fgets(first, sizeof first, file) != nullptr;
    std::rewind(file);
    return read && std::strstr(first, "plu_number") ? records::Format::csv : records::Format::keys;
}

int run_delete(const Invocation &invocation)
{
    Kind kind;
    if (!parse_kind(invocation.args[1], &kind))
        return usage_error("unknown file '" + invocation.args[1] + "': plu", "delete");
    if (kind != Kind::plu)
        return usage_error("delete takes plu: promotions are replaced as a whole (import --replace)", "delete");
    const bool dry_run = invocation.options & option_dry_run;
    const std::string &file = invocation.args[2];

    store::Store opened;
    ImportFile input;
    ChangeReport report(dry_run);
    if (const int status = open_write(invocation, file, &opened, &input, report))
        return status;
    std::string why;
    const records::Format format = key_file_format(input.file());
    records::LineSource lines;
    lines.file = input.file();
    records::ImportReader reader{Kind::plu, format, &lines};
    store::ParseError error;
    const store::RecordSource next = [&](store::Record *record) {
        const int got = reader.next(record, &error);
        if (got > 0)
            report.deleted(record->bytes.data());
        return got;
    };
    store::Record failed;
    const store::Writing how{.keep = !dry_run, .replace = false, .source = source_of(invocation)};
    const Status status = store::remove_plus(opened, next, how, &failed, &why);
    store::close(&opened);
    if (const int failed_status = tell_failure({status, lines, error, failed, why}, input, file, Kind::plu, format))
        return failed_status;
    report.show();
    std::printf("%s %ld plu records%s\n", dry_run ? "would delete" : "deleted", report.deleted_count(),
                dry_run ? "; nothing was stored (dry run)" : "");
    return 0;
}

// Ends a command that writes what it reads from the store to standard
// output: closes the store, and gives the exit status, having said why the
// read failed or `what` could not be written.
int end_output(store::Store *opened, Status status, const std::string &why, const char *what)
{
    store::close(opened);
    if (status != TL_OK)
        return failure(why);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return failure(std::string("cannot write ") + what + ": " + std::strerror(errno));
    return 0;
}

int run_export(const Invocation &invocation)
{
    Kind kind;
    if (!parse_kind(invocation.args[1], &kind))
        return usage_error("unknown file '" + invocation.args[1] + "': plu or promotions", "export");
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    const bool raw = invocation.options & option_raw;
    if (!raw)
        std::fputs(records::csv_header(kind).c_str(), stdout);
    std::string why;
    const Status status = store::for_each_record(opened, kind, [&](const unsigned char *record) {
        const std::string line = raw ? records::raw_line(kind, record) : records::csv_row(kind, record);
        std::fwrite(line.data(), 1, line.size(), stdout);
    }, &why);
    return end_output(&opened, status, why, "the export");
}

int run_check(const Invocation &invocation)
{
    const std::string path = store_path(invocation);
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    const int format = store::format(opened);
    std::vector<std::string> problems = store::check(opened);
    long counts[2] = {0, 0};
    if (problems.empty()) {
        for (Kind kind : {Kind::plu, Kind::promotion}) {
            std::string why;
            long &count = counts[kind == Kind::plu ? 0 : 1];
            if (store::for_each_record(opened, kind, [&](const unsigned char *) { ++count; }, &why) != TL_OK)
                problems.push_back(why);
        }
    }
    store::close(&opened);
    const std::string shown = store::shown_name(path);
    for (const std::string &problem : problems)
        std::printf("%s: %s\n", shown.c_str(), problem.c_str());
    if (!problems.empty())
        return exit_failure;
    std::printf("%s: sound, format %d, %ld PLU records, %ld promotions\n", shown.c_str(), format, counts[0],
                counts[1]);
    return 0;
}

int run_upgrade(const Invocation &invocation)
{
    const std::string path = store_path(invocation);
    store::Store opened;
    if (const int status = open_store(invocation, &opened)) // says why a store cannot be opened
        return status;
    store::close(&opened);
    std::string why;
    const store::Upgrade upgraded = store::upgrade(path, &why);
    if (upgraded == store::Upgrade::failed)
        return failure(why);
    if (const int status = open_store(invocation, &opened))
        return status;
    const int format = store::format(opened);
    store::close(&opened);
    const std::string shown = store::shown_name(path);
    if (upgraded == store::Upgrade::already)
        std::printf("%s: format %d already, nothing to do\n", shown.c_str(), format);
    else
        std::printf("%s: upgraded to format %d\n", shown.c_str(), format);
    return 0;
}

int run_copy(const Invocation &invocation)
{
    const std::string &to = invocation.args[1];
    store::Store from;
    if (const int status = open_store(invocation, &from))
        return status;
    std::string why;
    const bool copied = store::create_copy(from, to, &why);
    store::close(&from);
    if (!copied)
        return failure(why);
    std::printf("copied %s to %s\n", store::shown_name(store_path(invocation)).c_str(),
                store::shown_name(to).c_str());
    return 0;
}

// ---- the journal ----------------------------------------------------------

// Reads the TIME an option gives: 0, or the exit status once it has said
// why it cannot.
int read_time(const char *option, const std::string &text, store::Micros *at, const char *command)
{
    std::string why;
    if (store::parse_time(text, at, &why))
        return 0;
    return usage_error(std::string(option) + ": " + why, command);
}

// A journal entry's record as it is after the change, or as it was before
// a removal.
const unsigned char *last_image(const store::JournalEntry &entry)
{
    return entry.after.empty() ? entry.before.data() : entry.after.data();
}

// How a history line names an entry's record: a PLU's number; a
// promotion's position and item number.
std::string record_named(const store::JournalEntry &entry)
{
    if (entry.kind == Kind::plu)
        return plu_number(last_image(entry));
    return "promotion " + std::to_string(entry.key) + " item " +
           fields::get(*fields::named(Kind::promotion, "item_number"), last_image(entry));
}

// Shows entries a line a change, under a heading for each transaction (its
// time and source).
class HistoryText {
public:
    void show(const store::JournalEntry &entry)
    {
        if (entry.at != at_ || entry.source != source_) {
            std::printf("%s %s\n", store::format_time(entry.at).c_str(), entry.source.c_str());
            at_ = entry.at;
            source_ = entry.source;
        }
        const std::string named = record_named(entry);
        if (entry.before.empty() || entry.after.empty()) {
            std::printf("  %s %s\n", named.c_str(), entry.before.empty() ? "added" : "deleted");
            return;
        }
        const int changed = each_changed_field(entry.kind, entry.before.data(), entry.after.data(),
                                               [&](const fields::Field &field, const std::string &before,
                                                   const std::string &after) {
            std::printf("  %s %s %s -> %s\n", named.c_str(), field.name, before.c_str(), after.c_str());
        });
        if (changed == 0) // bytes no named field shows (history --raw has them)
            std::printf("  %s other bytes changed\n", named.c_str());
    }

private:
    store::Micros at_ = store::earliest_time - 1;
    std::string source_;
};

// The columns that say which change a CSV row is about.
std::string history_row_start(const store::JournalEntry &entry)
{
    std::string row;
    csv::append_value(&row, store::format_time(entry.at));
    row += ',';
    csv::append_value(&row, entry.source);
    const bool plu = entry.kind == Kind::plu;
    row += plu ? ",plu," : ",promotion,";
    row += plu ? plu_number(last_image(entry)) + ",," : "," + std::to_string(entry.key) + ",";
    if (!plu)
        row += fields::get(*fields::named(Kind::promotion, "item_number"), last_image(entry));
    return row;
}

constexpr const char history_csv_header[] = "time,source,kind,plu_number,position,item_number,change,field,old,new\n";
constexpr const char history_raw_header[] = "time,source,kind,plu_number,position,item_number,before,after\n";

// A row for each changed field, or one for a record added or deleted.
void show_history_csv(const store::JournalEntry &entry)
{
    const std::string start = history_row_start(entry);
    if (entry.before.empty() || entry.after.empty()) {
        std::printf("%s,%s,,,\n", start.c_str(), entry.before.empty() ? "added" : "deleted");
        return;
    }
    const int changed = each_changed_field(entry.kind, entry.before.data(), entry.after.data(),
                                           [&](const fields::Field &field, const std::string &before,
                                               const std::string &after) {
        std::string row = start + ",changed," + field.name + ",";
        csv::append_value(&row, before);
        row += ',';
        csv::append_value(&row, after);
        std::printf("%s\n", row.c_str());
    });
    if (changed == 0)
        std::printf("%s,changed,,,\n", start.c_str());
}

// A row for each entry, with both records whole in hexadecimal.
void show_history_raw(const store::JournalEntry &entry)
{
    std::string row = history_row_start(entry);
    for (const std::vector<unsigned char> *image : {&entry.before, &entry.after}) {
        row += ',';
        if (!image->empty()) {
            std::string line = records::raw_line(entry.kind, image->data());
            line.pop_back(); // the newline
            row += line;
        }
    }
    std::printf("%s\n", row.c_str());
}

// The entries the command line asks for: history [plu [KEY...] | promotions].
int read_history_filter(const Invocation &invocation, store::JournalFilter *filter)
{
    if (invocation.args.size() > 1) {
        Kind kind;
        if (!parse_kind(invocation.args[1], &kind))
            return usage_error("unknown file '" + invocation.args[1] + "': plu or promotions", "history");
        filter->plus = kind == Kind::plu;
        filter->promotions = kind == Kind::promotion;
        if (kind == Kind::promotion && invocation.args.size() > 2)
            return usage_error("history promotions takes no keys: keys are PLU numbers", "history");
    }
    for (std::size_t i = 2; i < invocation.args.size(); ++i) {
        unsigned char record[plu::record_size] = {};
        std::string why;
        if (invocation.args[i].empty() ||
            !fields::put(*fields::named(Kind::plu, "plu_number"), invocation.args[i], record, &why))
            return usage_error("'" + invocation.args[i] + "' is not a PLU number" + (why.empty() ? "" : ": " + why),
                               "history");
        filter->keys.push_back(store::plu_key_number(record));
    }
    if (invocation.options & option_since) {
        if (const int status = read_time("--since", invocation.since, &filter->since, "history"))
            return status;
    }
    if (invocation.options & option_until) {
        if (const int status = read_time("--until", invocation.until, &filter->until, "history"))
            return status;
    }
    return 0;
}

int run_history(const Invocation &invocation)
{
    if ((invocation.options & option_csv) && (invocation.options & option_raw))
        return usage_error("--csv and --raw are two forms of the history: give one", "history");
    store::JournalFilter filter;
    if (const int status = read_history_filter(invocation, &filter))
        return status;
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    const bool raw = invocation.options & option_raw;
    const bool csv = invocation.options & option_csv;
    if (raw || csv)
        std::fputs(raw ? history_raw_header : history_csv_header, stdout);
    HistoryText text;
    std::string why;
    const Status status = store::history(opened, filter, [&](const store::JournalEntry &entry) {
        if (raw)
            show_history_raw(entry);
        else if (csv)
            show_history_csv(entry);
        else
            text.show(entry);
    }, &why);
    return end_output(&opened, status, why, "the history");
}

int run_prune(const Invocation &invocation)
{
    if (!(invocation.options & option_before))
        return usage_error("prune needs --before TIME: the entries older than TIME are removed", "prune");
    store::Micros before = 0;
    if (const int status = read_time("--before", invocation.before, &before, "prune"))
        return status;
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    long long removed = 0;
    std::string why;
    const Status status = store::prune(opened, before, &removed, &why);
    store::close(&opened);
    if (status != TL_OK)
        return failure(why);
    std::printf("removed %lld journal entries from before %s\n", removed, store::format_time(before).c_str());
    return 0;
}

// Each PC number of the map as the library resolves it, the store it
// reaches and whether that store can be opened.
int run_map(const Invocation &)
{
    const store::StoreMap map = store::load_map();
    if (!map.error.empty())
        return failure(map.error);
    if (!map.present())
        std::printf("no PC-number map ($TILLLINK_MAP, $XDG_CONFIG_HOME/tilllink/map): every PC number reaches the "
                    "default store\n");
    else
        std::printf("PC-number map %s\n", map.file.c_str());
    int status = 0;
    for (int pc = 0; pc < store::pc_numbers; ++pc) {
        if (pc > 0 && map.names[pc].empty())
            continue;
        std::string name;
        bool made_on_first_use = false;
        std::string why;
        store::resolve(map, pc, &name, &made_on_first_use, &why);
        store::Store opened;
        std::string state = "can be opened";
        const store::OpenFailure failed = store::open_existing(name, &opened, &why);
        if (failed == store::OpenFailure::missing && made_on_first_use) {
            state = "made with the demo data on first use";
        } else if (failed != store::OpenFailure::none) {
            state = "cannot be opened: " + why;
            status = exit_failure;
        }
        store::close(&opened);
        std::printf("%d %s%s: %s\n", pc, store::shown_name(name).c_str(),
                    pc == 0 && map.names[0].empty() ? " (the default store)" : "", state.c_str());
    }
    return status;
}

const Command commands[] = {
    {"init", "init [--demo]",
     "Creates a new store, empty or, with --demo, filled with the demo data.\n"
     "An existing file is never overwritten.\n",
     option_demo, 0, run_init},
    {"import", "import [--raw] [--update | --replace] [--dry-run] plu|promotions FILE",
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
     "order; a column left out is zero.  Packed-digit fields (plu_number,\n"
     "department, item_number, dates, quantities) take hex digits, shorter values\n"
     "padded with zeros on the left; type_flags takes names joined by | or a number.\n"
     "With --raw, FILE has one record a line as hexadecimal digits (1024 for a\n"
     "PLU, 256 for a promotion); blank lines and lines starting with # are skipped.\n",
     option_raw | option_update | option_dry_run | option_replace, 2, run_import},
    {"delete", "delete [--dry-run] plu FILE",
     "Deletes the PLUs FILE lists (- for standard input), all or none: FILE is\n"
     "CSV with a plu_number column (other columns are read and ignored), or one\n"
     "PLU number a line.  A listed PLU that is not in the store, or one listed\n"
     "twice, is an error naming its line.  With --dry-run, nothing is deleted:\n"
     "the PLUs that would be are listed, then a count.\n",
     option_dry_run, 2, run_delete},
    {"export", "export [--raw] plu|promotions",
     "Writes every record to standard output, in the form import reads.\n", option_raw, 1, run_export},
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
    {"history", "history [plu [KEY...] | promotions] [--since TIME] [--until TIME] [--csv | --raw]",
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
     "time,source,kind,plu_number,position,item_number,before,after.\n"
     "\n"
     "TIME is ISO 8601: a date (2026-12-12, its midnight) or a date and time\n"
     "(2026-12-12T10:30:00, seconds and their fraction optional), UTC unless it\n"
     "ends with Z or an offset (+01:00, -0500).\n",
     option_since | option_until | option_csv | option_raw, any_count, run_history},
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

const Command *find_command(const std::string &name)
{
    for (const Command &command : commands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

void print_command_help(const Command &command)
{
    std::printf("Usage: tillstore [--store STORE | --pc N] %s\n\n%s", command.synopsis, command.description);
    if (command.run == run_import || command.run == run_export) {
        std::printf("\nCSV columns for plu:\n  %s", records::csv_header(Kind::plu).c_str());
        std::printf("CSV columns for promotions:\n  %s", records::csv_header(Kind::promotion).c_str());
    }
}

struct OptionName {
    const char *name;
    unsigned bit;
};

constexpr OptionName option_names[] = {
    {"--demo", option_demo},       {"--raw", option_raw},         {"--update", option_update},
    {"--dry-run", option_dry_run}, {"--replace", option_replace}, {"--csv", option_csv},
    {"--since", option_since},     {"--until", option_until},     {"--before", option_before}};

// The options that take a value, and where it goes.
struct ValueOption {
    unsigned bit;
    std::string Invocation::*value;
};

constexpr ValueOption value_options[] = {
    {option_since, &Invocation::since}, {option_until, &Invocation::until}, {option_before, &Invocation::before}};

// Splits the command line into options and arguments; options may come
// anywhere, and "--" ends them.
bool parse_args(int argc, char **argv, Invocation *out, std::string *why)
{
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            out->args.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            out->help = true;
        } else if (arg == "--version") {
            out->version = true;
        } else if (arg == "--store" || arg.starts_with("--store=")) {
            if (arg == "--store" && i + 1 >= argc) {
                *why = "--store needs a store name";
                return false;
            }
            out->store_path = arg == "--store" ? argv[++i] : arg.substr(8);
            out->store_given = true;
        } else if (arg == "--pc" || arg.starts_with("--pc=")) {
            if (arg == "--pc" && i + 1 >= argc) {
                *why = "--pc needs a PC number";
                return false;
            }
            const std::string number = arg == "--pc" ? argv[++i] : arg.substr(5);
            int pc = -1;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pc);
            if (error != std::errc() || end != number.data() + number.size() || pc < 0 || pc >= store::pc_numbers) {
                *why = "'" + number + "' is not a PC number 0-255";
                return false;
            }
            out->pc = pc;
        } else {
            // --name VALUE or --name=VALUE for an option that takes a value.
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            unsigned bit = 0;
            for (const OptionName &option : option_names) {
                if (name == option.name)
                    bit = option.bit;
            }
            const ValueOption *valued = nullptr;
            for (const ValueOption &option : value_options) {
                if (option.bit == bit)
                    valued = &option;
            }
            if (!bit || (equals != std::string::npos && !valued)) {
                *why = "unknown option '" + arg + "'";
                return false;
            }
            if (valued && equals == std::string::npos && i + 1 >= argc) {
                *why = name + " needs a TIME";
                return false;
            }
            if (valued)
                out->*valued->value = equals == std::string::npos ? argv[++i] : arg.substr(equals + 1);
            out->options |= bit;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Invocation invocation;
    std::string why;
    if (!parse_args(argc, argv, &invocation, &why))
        return usage_error(why);
    if (invocation.version) {
        std::printf("tillstore (tilltools) %s\n", TILL_VERSION);
        return 0;
    }
    const Command *command = invocation.args.empty() ? nullptr : find_command(invocation.args[0]);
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
    for (const OptionName &option : option_names) {
        if ((invocation.options & option.bit) && !(command->options & option.bit))
            return usage_error(std::string(option.name) + " does not apply to " + command->name, command->name);
    }
    if (command->arg_count != any_count && invocation.args.size() != command->arg_count + 1)
        return usage_error(std::string("usage: tillstore ") + command->synopsis, command->name);
    if (invocation.store_given && invocation.store_path.empty())
        return usage_error("--store needs a store name");
    if (invocation.store_given && invocation.pc >= 0)
        return usage_error("--store and --pc both name the store: give one");
    if (command->run == run_map && (invocation.store_given || invocation.pc >= 0))
        return usage_error("map shows every store: it takes no --store or --pc", command->name);
    if (invocation.pc >= 0) {
        const store::StoreMap map = store::load_map();
        bool made_on_first_use = false;
        if (!store::resolve(map, invocation.pc, &invocation.store_path, &made_on_first_use, &why))
            return failure(why);
        invocation.store_given = true;
    }
    return command->run(invocation);
}
