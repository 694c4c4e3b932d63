// Four processes on one store at once, each mixing reads, walks, inserts,
// epluwritepart and epludelete calls over keys they share.
//
// Every record carries its own check: the record is eight 64-byte cells,
// and each cell holds a tag (the writer and its operation's number) and
// filler computed from the key, the cell and the tag.  A cell that is not
// exactly what its tag says is damage.
//
// The ledger: each process owns some keys, which only it changes, so it
// knows their exact state and every status it must get for them; all
// processes read and walk every key.  Shared keys are changed by everyone;
// for them each process logs what it was told, and at the end the store
// must agree with the logs (see check_shared_key).
#include "stress_support.h"
#include "test_support.h"

#include "plu_record.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace {

using tt::Bytes;

constexpr int processes = 4;
constexpr auto run_time = std::chrono::seconds(3);
constexpr int key_count = 60;         // keys 0..59; key i is shared when i % 5 == 4
constexpr int cell_size = 64;
constexpr int cells = plu::record_size / cell_size;
constexpr std::uint8_t initial_writer = 9; // tag of the records the store starts with

// ---- keys and records ---------------------------------------------------

bool is_shared(int key) { return key % 5 == processes; }
int owner(int key) { return key % 5; }

// Keys 10 apart, so walks also start from keys between them.
std::string key_text(int key, int plus = 0)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%014d", 1000 + key * 10 + plus);
    return digits;
}

int key_index(const unsigned char *record)
{
    const std::string digits = tt::key_digits(record);
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || (value - 1000) % 10 != 0 || value < 1000 ||
        value >= 1000 + key_count * 10)
        return -1;
    return static_cast<int>((value - 1000) / 10);
}

struct Tag {
    std::uint8_t writer = 0;
    std::uint32_t seq = 0;
    auto operator<=>(const Tag &) const = default;
};

// Cell 0 starts after the key; each cell's tag is its first five bytes.
int cell_start(int cell) { return cell == 0 ? plu::key_size : cell * cell_size; }

unsigned char filler(int key, int cell, Tag tag, int at)
{
    std::uint32_t h = 2166136261u;
    for (std::uint32_t part : {static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(cell),
                               static_cast<std::uint32_t>(tag.writer), tag.seq, static_cast<std::uint32_t>(at)})
        h = (h ^ part) * 16777619u;
    return static_cast<unsigned char>(h >> 13);
}

void put_cell(unsigned char *record, int key, int cell, Tag tag)
{
    unsigned char *at = record + cell_start(cell);
    at[0] = tag.writer;
    std::memcpy(at + 1, &tag.seq, 4);
    for (int i = cell_start(cell) + 5; i < (cell + 1) * cell_size; ++i)
        record[i] = filler(key, cell, tag, i);
}

Tag get_tag(const unsigned char *record, int cell)
{
    Tag tag;
    tag.writer = record[cell_start(cell)];
    std::memcpy(&tag.seq, record + cell_start(cell) + 1, 4);
    return tag;
}

Bytes make_record(int key, const std::array<Tag, cells> &tags)
{
    Bytes record(plu::record_size, 0);
    const Bytes digits = tt::key_bytes(key_text(key));
    std::copy(digits.begin(), digits.end(), record.begin());
    for (int cell = 0; cell < cells; ++cell)
        put_cell(record.data(), key, cell, tags[static_cast<std::size_t>(cell)]);
    return record;
}

std::array<Tag, cells> same_tags(Tag tag)
{
    std::array<Tag, cells> tags;
    tags.fill(tag);
    return tags;
}

// The record's cell tags when every cell is whole, else nothing.
std::optional<std::array<Tag, cells>> check_record(const unsigned char *record)
{
    const int key = key_index(record);
    if (key < 0)
        return std::nullopt;
    std::array<Tag, cells> tags;
    for (int cell = 0; cell < cells; ++cell)
        tags[static_cast<std::size_t>(cell)] = get_tag(record, cell);
    if (Bytes(record, record + plu::record_size) != make_record(key, tags))
        return std::nullopt;
    return tags;
}

bool initially_present(int key) { return key % 2 == 0; }
Tag initial_tag(int key) { return {initial_writer, static_cast<std::uint32_t>(key)}; }

// ---- the log each process leaves ----------------------------------------

enum class EventKind : std::uint8_t { inserted, deleted, written, seen };

// A change that returned 0 (cells first..last with `tag`), or a cell tag
// seen in a record that was read.
struct Event {
    EventKind kind;
    std::uint8_t first_cell;
    std::uint8_t last_cell;
    std::uint8_t key;
    Tag tag;
};

enum OpKind { op_read, op_start, op_next, op_prev, op_last, op_insert, op_delete, op_write_part, op_kinds };
const char *const op_names[op_kinds] = {"read", "start", "next", "prev", "last", "insert", "delete", "write part"};

// Statuses each operation may return when several processes share a store.
const std::set<Status> allowed[op_kinds] = {
    {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},      {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},
    {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},      {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},
    {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},      {TL_OK, TL_ALREADY_EXISTS, TL_DRIVER_BUSY},
    {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},      {TL_OK, TL_NOT_FOUND, TL_DRIVER_BUSY},
};

struct Counts {
    long calls[op_kinds] = {};
    long ok[op_kinds] = {};
    long busy = 0;
};

// ---- one process ---------------------------------------------------------

class Worker {
public:
    explicit Worker(int id, unsigned seed) : id_(id), random_(seed)
    {
        for (int key = 0; key < key_count; ++key) {
            if (!is_shared(key) && owner(key) == id && initially_present(key))
                own_[key] = same_tags(initial_tag(key));
        }
    }

    void run(std::chrono::steady_clock::time_point until)
    {
        while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure())
            step();
    }

    void save(const std::string &log_file, const std::string &counts_file) const
    {
        std::vector<Event> events = log_;
        for (const auto &[key, cell, tag] : seen_)
            events.push_back({EventKind::seen, static_cast<std::uint8_t>(cell), static_cast<std::uint8_t>(cell),
                              static_cast<std::uint8_t>(key), tag});
        tt::write_file(log_file, std::string(reinterpret_cast<const char *>(events.data()),
                                              events.size() * sizeof(Event)));
        tt::write_file(counts_file, std::string(reinterpret_cast<const char *>(&counts_), sizeof counts_));
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    bool mine(int key) const { return !is_shared(key) && owner(key) == id_; }

    // A key this process may change: one of its own or a shared one.
    int writable_key()
    {
        const int key = pick(0, key_count / 5 - 1) * 5;
        return pick(0, 1) ? key + id_ : key + processes;
    }

    Status call(OpKind op, Status (*function)(RequestBlock *, void *), RequestBlock *block, Bytes *buffer)
    {
        const Status status = function(block, buffer->data());
        ++counts_.calls[op];
        counts_.ok[op] += status == TL_OK;
        counts_.busy += status == TL_DRIVER_BUSY;
        EXPECT_TRUE(allowed[op].count(status)) << op_names[op] << " returned " << status;
        return status;
    }

    Bytes request(int key, int plus = 0) const
    {
        Bytes buffer(plu::record_size, 0xA5);
        const Bytes digits = tt::key_bytes(key_text(key, plus));
        std::copy(digits.begin(), digits.end(), buffer.begin());
        return buffer;
    }

    // Checks a record handed back by a read; returns its key.
    int accept(const Bytes &record)
    {
        const auto tags = check_record(record.data());
        const int key = key_index(record.data());
        EXPECT_TRUE(tags) << "damaged record, key " << tt::key_digits(record.data());
        if (!tags)
            return -1;
        for (int cell = 0; cell < cells; ++cell)
            seen_.insert({key, cell, (*tags)[static_cast<std::size_t>(cell)]});
        if (mine(key)) {
            EXPECT_TRUE(own_.count(key)) << "own key " << key << " found, but it was deleted";
            if (own_.count(key)) {
                EXPECT_TRUE(*tags == own_.at(key)) << "own key " << key << " differs";
            }
        }
        return key;
    }

    // No own record may lie strictly between two keys a walk went from
    // and to (`to` is key_count or -1 at the ends).
    void expect_no_own_key_between(int from_value, int to_value)
    {
        for (const auto &entry : own_) {
            const int value = entry.first * 10;
            EXPECT_FALSE(value > std::min(from_value, to_value) && value < std::max(from_value, to_value))
                << "a walk from " << from_value << " to " << to_value << " skipped own key " << entry.first;
        }
    }

    void read_one()
    {
        const int key = pick(0, key_count - 1);
        RequestBlock block = tt::plu_block();
        Bytes buffer = request(key);
        const Status status = call(op_read, epluread, &block, &buffer);
        if (status == TL_OK) {
            EXPECT_EQ(accept(buffer), key);
        }
        if (mine(key) && status != TL_DRIVER_BUSY) {
            EXPECT_EQ(status, own_.count(key) ? TL_OK : TL_NOT_FOUND) << "read of own key " << key;
        }
    }

    // start, then a few steps of next or prev.  Positions are key*10 (+ an
    // offset for the keys between records).
    void walk()
    {
        const int from_key = pick(0, key_count - 1);
        const int plus = pick(0, 1) ? 0 : pick(1, 9);
        const bool forward = pick(0, 1);
        RequestBlock block = tt::plu_block();
        Bytes buffer = request(from_key, plus);
        int position = from_key * 10 + plus;
        OpKind op = forward ? (pick(0, 1) ? op_start : op_next) : op_prev;
        const int steps = pick(1, 8);
        for (int step = 0; step < steps; ++step) {
            const auto function = op == op_start ? eplustart : op == op_next ? eplureadnext : eplureadprev;
            const Status status = call(op, function, &block, &buffer);
            if (status == TL_DRIVER_BUSY)
                return;
            if (status == TL_NOT_FOUND) {
                expect_no_own_key_between(position + (op == op_start ? -1 : 0), forward ? key_count * 10 : -1);
                return;
            }
            const int key = accept(buffer);
            if (key < 0)
                return;
            if (op == op_start)
                EXPECT_GE(key * 10, position);
            else if (forward)
                EXPECT_GT(key * 10, position);
            else
                EXPECT_LT(key * 10, position);
            expect_no_own_key_between(position + (op == op_start ? -1 : 0), key * 10);
            position = key * 10;
            op = forward ? op_next : op_prev;
        }
    }

    void read_last()
    {
        RequestBlock block = tt::plu_block();
        Bytes buffer = request(pick(0, key_count - 1));
        const Status status = call(op_last, eplureadlast, &block, &buffer);
        if (status == TL_OK) {
            const int key = accept(buffer);
            if (key >= 0)
                expect_no_own_key_between(key * 10, key_count * 10);
        } else if (status == TL_NOT_FOUND) {
            EXPECT_TRUE(own_.empty());
        }
    }

    Tag next_tag() { return {static_cast<std::uint8_t>(id_), ++seq_}; }

    void insert()
    {
        const int key = writable_key();
        const Tag tag = next_tag();
        Bytes buffer = make_record(key, same_tags(tag));
        const Bytes sent = buffer;
        RequestBlock block = tt::plu_block();
        const Status status = call(op_insert, epluinsert, &block, &buffer);
        EXPECT_EQ(buffer, sent) << "insert changed the buffer";
        if (mine(key) && status != TL_DRIVER_BUSY) {
            EXPECT_EQ(status, own_.count(key) ? TL_ALREADY_EXISTS : TL_OK) << "insert of own key " << key;
        }
        if (status == TL_OK) {
            log_.push_back({EventKind::inserted, 0, cells - 1, static_cast<std::uint8_t>(key), tag});
            if (mine(key))
                own_[key] = same_tags(tag);
        }
    }

    void remove()
    {
        const int key = writable_key();
        RequestBlock block = tt::plu_block();
        Bytes buffer = request(key);
        const Status status = call(op_delete, epludelete, &block, &buffer);
        if (mine(key) && status != TL_DRIVER_BUSY) {
            EXPECT_EQ(status, own_.count(key) ? TL_OK : TL_NOT_FOUND) << "delete of own key " << key;
        }
        if (status == TL_OK) {
            log_.push_back({EventKind::deleted, 0, 0, static_cast<std::uint8_t>(key), next_tag()});
            own_.erase(key);
        }
    }

    // Writes whole cells first..last; from cell 0 the range starts at byte
    // 0 and so includes the key.
    void write_part()
    {
        const int key = writable_key();
        const int first = pick(0, cells - 1);
        const int last = pick(first, cells - 1);
        const Tag tag = next_tag();
        Bytes buffer = request(key);
        for (int cell = first; cell <= last; ++cell)
            put_cell(buffer.data(), key, cell, tag);
        RequestBlock block = tt::plu_block();
        request_set16(&block, RB_PART_OFFSET, static_cast<unsigned>(first * cell_size));
        request_set16(&block, RB_PART_LENGTH, static_cast<unsigned>((last - first + 1) * cell_size));
        const Status status = call(op_write_part, epluwritepart, &block, &buffer);
        if (mine(key) && status != TL_DRIVER_BUSY) {
            EXPECT_EQ(status, own_.count(key) ? TL_OK : TL_NOT_FOUND) << "write part of own key " << key;
        }
        if (status != TL_OK)
            return;
        log_.push_back({EventKind::written, static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last),
                        static_cast<std::uint8_t>(key), tag});
        if (mine(key)) {
            for (int cell = first; cell <= last; ++cell)
                own_[key][static_cast<std::size_t>(cell)] = tag;
        }
        // The record handed back is the stored one: whole, with the new cells.
        const auto tags = check_record(buffer.data());
        ASSERT_TRUE(tags) << "write part handed back a damaged record";
        for (int cell = first; cell <= last; ++cell)
            EXPECT_EQ((*tags)[static_cast<std::size_t>(cell)], tag);
        accept(buffer);
    }

    void step()
    {
        switch (pick(0, 9)) {
        case 0:
        case 1:
            return read_one();
        case 2:
        case 3:
            return walk();
        case 4:
            return read_last();
        case 5:
            return insert();
        case 6:
            return remove();
        default:
            return write_part();
        }
    }

    int id_;
    std::mt19937 random_;
    std::uint32_t seq_ = 0;
    std::map<int, std::array<Tag, cells>> own_; // own keys now stored
    std::vector<Event> log_;
    std::set<std::tuple<int, int, Tag>> seen_; // key, cell, tag
    Counts counts_;
};

// ---- checking the end result ----------------------------------------------

std::vector<Event> load_log(const std::string &file)
{
    const std::string bytes = tt::read_file(file);
    std::vector<Event> events(bytes.size() / sizeof(Event));
    std::memcpy(events.data(), bytes.data(), events.size() * sizeof(Event));
    return events;
}

// Changes made by everyone, in each writer's own order.
struct History {
    std::vector<Event> changes[processes];
    std::vector<Event> seen;

    bool is_change(EventKind kind) const { return kind != EventKind::seen; }

    // Whether `tag` on `cell` of `key` was written by a change that returned 0.
    bool wrote(int key, int cell, Tag tag) const
    {
        if (tag.writer == initial_writer)
            return initially_present(key) && tag == initial_tag(key);
        if (tag.writer >= processes)
            return false;
        for (const Event &event : changes[tag.writer]) {
            if (event.tag == tag)
                return event.key == key && event.kind != EventKind::deleted && cell >= event.first_cell &&
                       cell <= event.last_cell;
        }
        return false;
    }
};

// Owned keys: the owner's changes, replayed from the start, give the
// exact record (or its absence).
void check_owned_key(const History &history, int key, const std::map<std::string, Bytes> &stored)
{
    std::optional<std::array<Tag, cells>> expected;
    if (initially_present(key))
        expected = same_tags(initial_tag(key));
    for (const Event &event : history.changes[owner(key)]) {
        if (event.key != key)
            continue;
        if (event.kind == EventKind::inserted)
            expected = same_tags(event.tag);
        else if (event.kind == EventKind::deleted)
            expected.reset();
        else if (expected)
            for (int cell = event.first_cell; cell <= event.last_cell; ++cell)
                (*expected)[static_cast<std::size_t>(cell)] = event.tag;
        else
            ADD_FAILURE() << "write part on absent own key " << key << " returned 0";
    }
    const auto found = stored.find(key_text(key));
    ASSERT_EQ(found != stored.end(), expected.has_value()) << "own key " << key;
    if (expected) {
        EXPECT_TRUE(found->second == make_record(key, *expected)) << "own key " << key << " differs";
    }
}

// Shared keys.  Inserts succeed only on absent keys and deletes only on
// present ones, so the successful ones alternate: the key is present at
// the end exactly when inserts outnumber deletes (counting the starting
// record as an insert).  A cell's final tag was written by a change that
// returned 0, and its writer made no later successful change to that
// cell.  A starting record's cell survives only if no delete succeeded.
void check_shared_key(const History &history, int key, const std::map<std::string, Bytes> &stored)
{
    int inserts = initially_present(key) ? 1 : 0;
    int deletes = 0;
    for (const auto &changes : history.changes) {
        for (const Event &event : changes) {
            inserts += event.key == key && event.kind == EventKind::inserted;
            deletes += event.key == key && event.kind == EventKind::deleted;
        }
    }
    const auto found = stored.find(key_text(key));
    const bool present = found != stored.end();
    EXPECT_EQ(inserts - deletes, present ? 1 : 0)
        << "shared key " << key << ": " << inserts << " inserts, " << deletes << " deletes";
    if (!present)
        return;
    const auto tags = check_record(found->second.data());
    ASSERT_TRUE(tags) << "shared key " << key << " is damaged";
    for (int cell = 0; cell < cells; ++cell) {
        const Tag tag = (*tags)[static_cast<std::size_t>(cell)];
        EXPECT_TRUE(history.wrote(key, cell, tag)) << "shared key " << key << " cell " << cell;
        if (tag.writer == initial_writer) {
            EXPECT_EQ(deletes, 0) << "shared key " << key << " kept a starting cell through a delete";
            continue;
        }
        if (tag.writer >= processes)
            continue;
        for (const Event &event : history.changes[tag.writer]) {
            const bool later = event.tag.seq > tag.seq && event.key == key && event.kind != EventKind::deleted;
            EXPECT_FALSE(later && cell >= event.first_cell && cell <= event.last_cell)
                << "shared key " << key << " cell " << cell << " lost a later write by process " << int{tag.writer};
        }
    }
}

TEST(FourProcesses, MixedOperationsOnSharedKeysAgreeWithWhatEachWasTold)
{
    const unsigned seed = stress::test_seed();
    SCOPED_TRACE("STRESS_SEED=" + std::to_string(seed));
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    std::vector<Bytes> start;
    for (int key = 0; key < key_count; ++key) {
        if (initially_present(key))
            start.push_back(make_record(key, same_tags(initial_tag(key))));
    }
    tt::create_store(path, start);

    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    int pids[processes];
    for (int id = 0; id < processes; ++id) {
        pids[id] = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}}, [&, id] {
            ::close(gate[1]);
            char go;
            ASSERT_EQ(read(gate[0], &go, 1), 0); // all start when the gate closes
            Worker worker(id, seed + static_cast<unsigned>(id));
            worker.run(std::chrono::steady_clock::now() + run_time);
            worker.save(dir.file("log" + std::to_string(id)), dir.file("counts" + std::to_string(id)));
        });
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (int pid : pids)
        EXPECT_TRUE(tt::child_succeeded(pid));

    History history;
    Counts total;
    for (int id = 0; id < processes; ++id) {
        for (const Event &event : load_log(dir.file("log" + std::to_string(id))))
            (event.kind == EventKind::seen ? history.seen : history.changes[id]).push_back(event);
        Counts counts;
        const std::string bytes = tt::read_file(dir.file("counts" + std::to_string(id)));
        ASSERT_EQ(bytes.size(), sizeof counts);
        std::memcpy(&counts, bytes.data(), sizeof counts);
        for (int op = 0; op < op_kinds; ++op) {
            total.calls[op] += counts.calls[op];
            total.ok[op] += counts.ok[op];
        }
        total.busy += counts.busy;
    }

    const stress::ProgramResult check = stress::run_tillstore(path, {"check"});
    EXPECT_EQ(check.code, 0) << check.output;
    const tt::Contents contents = tt::read_store(path);
    for (const auto &[digits, record] : contents.plus)
        EXPECT_GE(key_index(record.data()), 0) << "unknown key " << digits;
    for (int key = 0; key < key_count; ++key) {
        if (is_shared(key))
            check_shared_key(history, key, contents.plus);
        else
            check_owned_key(history, key, contents.plus);
    }
    for (const Event &seen : history.seen)
        EXPECT_TRUE(history.wrote(seen.key, seen.first_cell, seen.tag))
            << "a read saw key " << int{seen.key} << " cell " << int{seen.first_cell} << " from a change by "
            << int{seen.tag.writer} << " that did not return 0";

    long all = 0;
    std::printf("four processes:");
    for (int op = 0; op < op_kinds; ++op) {
        std::printf(" %s %ld (%ld ok)", op_names[op], total.calls[op], total.ok[op]);
        all += total.calls[op];
    }
    std::printf("; %ld calls, %ld busy, %zu distinct cells seen\n", all, total.busy, history.seen.size());
    for (int op = 0; op < op_kinds; ++op)
        EXPECT_GT(total.ok[op], 0) << op_names[op] << " never succeeded";
}

} // namespace
