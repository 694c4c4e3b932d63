// The journal as tillstore history shows it: a text line a changed field
// under a heading a transaction, CSV rows a changed field, or CSV rows with
// both records whole in hexadecimal.  Each entry is checked before it is
// shown: a damaged record image stops the history, it is never diffed.
#pragma once

#include "store.h"

#include <cstdint>
#include <string>

namespace store {

// What is wrong with an entry's record images (sizes its kind does not
// have, or none at all), or empty when they can be shown.
std::string entry_damage(const JournalEntry &entry);

// Adds an entry to a running hash of a journal's history: two journals
// that tell the same history, whatever their layouts, hash the same.
void add_to_digest(std::uint64_t *hash, const JournalEntry &entry);
constexpr std::uint64_t empty_digest = 14695981039346656037ULL;

enum class HistoryForm { text, csv, raw };

// Writes entries in one of the forms.  The text form puts a heading over
// each transaction (its time and source), so entries go through one writer
// in order.
class HistoryWriter {
public:
    HistoryWriter(HistoryForm form, char separator) : form_(form), separator_(separator) {}

    // The header row of the CSV forms; empty for text.
    std::string header() const;
    // The lines for one whole entry, each ending with a newline.
    std::string lines(const JournalEntry &entry);

private:
    std::string text_lines(const JournalEntry &entry);
    std::string csv_rows(const JournalEntry &entry) const;
    std::string raw_row(const JournalEntry &entry) const;

    HistoryForm form_;
    char separator_;
    Micros at_ = earliest_time - 1;
    std::string source_;
};

} // namespace store
