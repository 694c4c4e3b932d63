// The import formats (record_csv.h, record_raw.h) read a record at a time
// from a stream, so that an import of any size needs memory for one record
// and one line, not for the file.
#pragma once

#include "fields.h"
#include "records.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace records {

// The lines of an import text, each with its line end: from a stream when
// `file` is set, else from `text`.
struct LineSource {
    std::FILE *file = nullptr;
    std::string_view text;
    std::size_t pos = 0;
    bool line_ended = true; // the last line read ended with a line break
    bool failed = false;    // the stream could not be read
    int error = 0;       // and why (an errno value)
    char *buffer = nullptr; // getline's
    std::size_t capacity = 0;

    LineSource() = default;
    LineSource(const LineSource &) = delete;
    LineSource &operator=(const LineSource &) = delete;
    ~LineSource();

    // The next line; false at the end or when the stream fails.
    bool next(std::string_view *line);
};

// csv: a header row, then a record a row.  raw: a record a line in hex.
// keys (PLUs only): a PLU number a line, as plu_number takes it; the
// record is zero but for its key.  Blank lines and lines starting with #
// are skipped in raw and keys.
enum class Format { csv, raw, keys };

// Reads the records of an import text one at a time.
struct ImportReader {
    store::Kind kind;
    Format format;
    LineSource *lines;
    int lines_read = 0;
    bool header_read = false;
    char separator = 0; // csv: ',', ';' or '\t'; 0 to find it from the header row
    std::vector<const fields::Field *> columns{};
    std::vector<std::string> values{};
    std::string row{};

    // 1 with the next record in *record, 0 at the end, -1 on a fault (in
    // *error: the line it is on and what is wrong).
    int next(store::Record *record, store::ParseError *error);
};

// A list of PLU numbers (delete's) is CSV when its first line names a
// plu_number column, else one number a line.  `start` is the list's first
// line, or as much of it as was read.
Format key_list_format(std::string_view start);

// What an update stores for a CSV row: the stored record with the fields of
// `columns` (the header's) as the row gave them in `row`.  Every other byte
// is the stored one.
void merge_columns(const std::vector<const fields::Field *> &columns, const unsigned char *stored,
                   store::Record *row);

// Reads a whole text held in memory into `out`.  Stops at the first fault.
// `separator` as ImportReader takes it.
bool read_all(store::Kind kind, Format format, std::string_view text, std::vector<store::Record> *out,
              store::ParseError *error, char separator = 0);

} // namespace records
