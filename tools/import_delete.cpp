// tillstore import and delete: records from a file stored, changed or
// deleted, all or nothing, with a dry run that lists what would change.
#include "tillstore.h"

#include "fields.h"
#include "import_reader.h"
#include "plu_record.h"
#include "progress.h"
#include "read_ahead.h"
#include "record_diff.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace tillstore {

namespace {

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
        long long copied = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
            if (std::fwrite(chunk, 1, got, file_) != got) {
                *why = std::string("cannot copy standard input: ") + std::strerror(errno);
                return false;
            }
            copied += static_cast<long long>(got);
            progress_count(copied);
        }
        if (std::ferror(stdin)) {
            *why = std::string("cannot read -: ") + std::strerror(errno);
            return false;
        }
        std::rewind(file_);
        return true;
    }

    std::FILE *file() const { return file_; }

    // The file's size, or 0 when it has none (a pipe).
    long long size() const
    {
        struct stat status {};
        return fstat(fileno(file_), &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
    }

private:
    std::FILE *file_ = nullptr;
};

// The line on which the key of `failed` first appears in the import, before
// the line of `failed`; 0 when it does not (the key was in the store).
int first_line_of_key(const ImportFile &input, Kind kind, records::Format format, char separator,
                      const store::Record &failed)
{
    std::rewind(input.file());
    records::LineSource lines;
    lines.file = input.file();
    records::ImportReader reader{kind, format, &lines};
    reader.separator = separator;
    store::Record record;
    store::ParseError error;
    while (reader.next(&record, &error) > 0 && record.line < failed.line) {
        if (std::equal(record.bytes.begin(), record.bytes.begin() + plu::key_size, failed.bytes.begin()))
            return record.line;
    }
    return 0;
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
        const std::vector<store::FieldChange> changes = store::changed_fields(Kind::plu, stored, record);
        for (const store::FieldChange &change : changes) {
            if (file_)
                std::fprintf(file_, "%s %s %s -> %s\n", plu_number(record).c_str(), change.field->name,
                             change.before.c_str(), change.after.c_str());
        }
        fields_changed_ += static_cast<long>(changes.size());
        records_changed_ += changes.empty() ? 0 : 1;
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
    char separator; // the CSV separator the input was read with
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
        f.why = store::duplicate_reason(f.failed.bytes.data(),
                                        first_line_of_key(input, kind, format, f.separator, f.failed));
    if (f.status == TL_NOT_FOUND && kind == Kind::plu)
        f.why = "plu_number " + fields::get(*fields::named(Kind::plu, "plu_number"), f.failed.bytes.data()) +
                " is not in the store";
    if (f.failed.line > 0) {
        std::fprintf(stderr, "%s:%d: %s\n", shown.c_str(), f.failed.line, f.why.c_str());
        return exit_failure;
    }
    return failure(f.why);
}

// How often the reader says how far into its file it is: a position is a
// system call.
constexpr long read_position_every = 4096;

// Counts the records a write takes from the input, for its progress: the
// records, and every so often the bytes read of the input's size.
class InputProgress {
public:
    InputProgress(const ImportFile &input, bool wanted)
        : wanted_(wanted), file_(input.file()), size_(wanted ? input.size() : 0)
    {
    }

    // A record read from the file (on the thread that reads it).
    void read()
    {
        if (size_ > 0 && ++read_ % read_position_every == 0)
            progress_bytes(ftello(file_), size_);
    }
    // What the source handed the store: a record, or (0) the end of the
    // input, after which the store commits.
    void stored(int got)
    {
        if (got > 0)
            progress_count(++stored_);
        else if (got == 0 && wanted_ && !ended_) // the store may ask again
            progress_start(true, "committing", nullptr);
        ended_ = ended_ || got == 0;
    }

private:
    bool wanted_;
    bool ended_ = false;
    std::FILE *file_;
    long long size_;
    long read_ = 0;
    long long stored_ = 0;
};

// Opens the store and the input file of a write from a file: 0, or the
// exit status once it has said why they cannot be opened.  Standard input
// is copied first, and its progress shown as `reading`.
int open_write(const Invocation &invocation, const std::string &file, store::Store *opened, ImportFile *input,
               const ChangeReport &report)
{
    if (const int status = open_store(invocation, opened))
        return status;
    if (file == "-")
        progress_start(progress_wanted(invocation, false), "reading standard input", "bytes");
    std::string why;
    if (input->open(file, &why) && report.usable())
        return 0;
    store::close(opened);
    return failure(why.empty() ? std::string("cannot make a temporary file: ") + std::strerror(errno) : why);
}

} // namespace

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
    if ((invocation.options & option_raw) && (invocation.options & option_separator))
        return usage_error("--separator applies to CSV: a --raw file has one record a line", "import");
    const std::string &file = invocation.args[2];

    store::Store opened;
    ImportFile input;
    ChangeReport report(dry_run);
    if (const int status = open_write(invocation, file, &opened, &input, report))
        return status;
    const bool show_progress = progress_wanted(invocation, false);
    const char *doing = updating ? "updating plu" : kind == Kind::plu ? "importing plu" : "importing promotions";
    progress_start(show_progress, doing, "records");
    InputProgress progress(input, show_progress);
    std::string why;
    // Records are parsed and stored as they are read.
    const records::Format format = invocation.options & option_raw ? records::Format::raw : records::Format::csv;
    records::LineSource lines;
    lines.file = input.file();
    records::ImportReader reader{kind, format, &lines};
    reader.separator = invocation.separator;
    store::ParseError error;
    // The fields an update sets: the columns the header names.  A raw
    // file's lines are whole records, and replace the stored ones.
    const bool whole_records = format == records::Format::raw;
    std::vector<const fields::Field *> columns;
    const store::RecordSource next = [&](store::Record *record) {
        const int got = reader.next(record, &error);
        progress.read();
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
        records::merge_columns(columns, stored, record);
        report.updated(stored, record->bytes.data());
    };
    store::Record failed;
    Status status;
    {
        // The file is read and parsed on a thread of its own while the
        // records already read are stored; the reader has stopped once
        // this block ends, and what it left (error, columns) can be read.
        store::ReadAhead ahead(next);
        const store::RecordSource read = [&](store::Record *record) {
            const int got = ahead.next(record);
            progress.stored(got);
            return got;
        };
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
    progress_stop();
    if (const int failed_status =
            tell_failure({status, lines, error, failed, reader.separator, why}, input, file, kind, format))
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

namespace {

// The form of a file of PLU numbers, from its first line.
records::Format key_file_format(std::FILE *file)
{
    char first[4096];
    const std::size_t got = std::fread(first, 1, sizeof first, file);
    std::rewind(file);
    return records::key_list_format(std::string_view(first, got));
}

} // namespace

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
    const bool show_progress = progress_wanted(invocation, false);
    progress_start(show_progress, "deleting plu", "records");
    InputProgress progress(input, show_progress);
    std::string why;
    const records::Format format = key_file_format(input.file());
    records::LineSource lines;
    lines.file = input.file();
    records::ImportReader reader{Kind::plu, format, &lines};
    reader.separator = invocation.separator;
    store::ParseError error;
    const store::RecordSource next = [&](store::Record *record) {
        const int got = reader.next(record, &error);
        progress.read();
        if (got > 0)
            report.deleted(record->bytes.data());
        progress.stored(got);
        return got;
    };
    store::Record failed;
    const store::Writing how{.keep = !dry_run, .replace = false, .source = source_of(invocation)};
    const Status status = store::remove_plus(opened, next, how, &failed, &why);
    store::close(&opened);
    progress_stop();
    if (const int failed_status =
            tell_failure({status, lines, error, failed, reader.separator, why}, input, file, Kind::plu, format))
        return failed_status;
    report.show();
    std::printf("%s %ld plu records%s\n", dry_run ? "would delete" : "deleted", report.deleted_count(),
                dry_run ? "; nothing was stored (dry run)" : "");
    return 0;
}

} // namespace tillstore
