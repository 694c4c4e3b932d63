// TILLLINK_FAULT (fault injection) and TILLLINK_TRACE (the call trace).
#include "test_support.h"

#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

using tt::Bytes;
using Operation = Status (*)(RequestBlock *, void *);

// The key every fault case puts in its buffer; it is also in the fixture store, so a call that is
// not faulted finds a record.
const std::string stored_key = "00000000000123";

// One library call in a case and the status it must return, in the case's order.
struct Call {
    Operation op;
    Status expected;
};

// One case: the TILLLINK_FAULT value, whether a store is made first, the calls to make, and
// whether stderr must carry a message.
struct FaultCase {
    const char *name;
    const char *value;
    bool store_exists;
    std::vector<Call> calls;
    bool reported; // a message on stderr about the value
};

// Taken together the cases show the rule syntax: op=status faults every call of op, op#n=status
// only its nth call counted per operation, rules are comma-separated, the first matching rule
// wins, and statuses must fit in int16 (-32768..32767). A single malformed rule voids the whole
// value, so OneBadRuleVoidsAll expects epluread to run normally. EveryCallNeedsNoStore shows
// faulted calls return their status with no store at all, while the unfaulted eplustart gets
// TL_NOT_LOADED.
const FaultCase fault_cases[] = {
    {"EveryCall", "epluread=6", true, {{epluread, 6}, {epluread, 6}, {eplustart, TL_OK}}, false},
    {"EveryCallNeedsNoStore", "epluread=6,promstart=-1", false,
     {{epluread, 6}, {promstart, -1}, {eplustart, TL_NOT_LOADED}}, false},
    {"NthCallOnly", "epluread#2=-3", true, {{epluread, TL_OK}, {epluread, -3}, {epluread, TL_OK}}, false},
    {"NthCountsPerOperation", "eplureadnext#2=256", true,
     {{epluread, TL_OK}, {eplureadnext, TL_OK}, {epluread, TL_OK}, {eplureadnext, 256}}, false},
    {"Int16Limits", "eplureadnext=32767,promstart#1=-32768", true,
     {{eplureadnext, 32767}, {promstart, -32768}, {promstart, TL_OK}}, false},
    {"FirstMatchingRuleWins", "epluinsert#1=5,epluinsert=7", true, {{epluinsert, 5}, {epluinsert, 7}}, false},
    {"StatusZeroSkipsTheWork", "epludelete=0", true, {{epludelete, TL_OK}, {epluread, TL_OK}}, false},
    {"EmptyValue", "", true, {{epluread, TL_OK}}, false},
    {"MissingStatus", "epluread=", true, {{epluread, TL_OK}, {epluread, TL_OK}}, true},
    {"StatusTooLarge", "epluread=32768", true, {{epluread, TL_OK}}, true},
    {"StatusTooSmall", "epluread=-32769", true, {{epluread, TL_OK}}, true},
    {"StatusNotDecimal", "epluread=0x10", true, {{epluread, TL_OK}}, true},
    {"UnknownOperation", "eplufly=1", true, {{epluread, TL_OK}}, true},
    {"OperationNameCase", "EPLUREAD=1", true, {{epluread, TL_OK}}, true},
    {"CallNumberZero", "epluread#0=1", true, {{epluread, TL_OK}}, true},
    {"CallNumberNotANumber", "epluread#x=1", true, {{epluread, TL_OK}}, true},
    {"NoEqualsSign", "epluread", true, {{epluread, TL_OK}}, true},
    {"TrailingComma", "epluread=1,", true, {{epluread, TL_OK}}, true},
    {"SpaceInside", "epluread= 1", true, {{epluread, TL_OK}}, true},
    {"OneBadRuleVoidsAll", "epluread=6,bogus=1", true, {{epluread, TL_OK}, {epluread, TL_OK}}, true},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

// Each call gets a fresh block and buffer, so one call's changes never feed the next.
TEST_P(Fault, FaultedCallsReturnTheStatusAndTouchNothing)
{
    const FaultCase &c = GetParam();
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    if (c.store_exists)
        tt::create_store(path, {tt::make_plu(stored_key), tt::make_plu("00000000000456")},
                         {tt::make_promotion("00000000000123", "Deal")});
    const std::string errors = dir.file("stderr.txt");
    tt::in_child(
        dir.path(), {{"TILLLINK_STORE", path}, {"TILLLINK_FAULT", c.value}},
        [&] {
            for (const Call &call : c.calls) {
                RequestBlock block = tt::plu_block();
                Bytes buffer = tt::make_plu(stored_key);
                // A real read would overwrite this byte with the stored one, so the
                // unchanged-buffer check below can tell a skipped call from one that did its work.
                buffer[100] ^= 0xFF; // differs from the stored record
                const Bytes sent = buffer;
                const RequestBlock block_sent = block;
                const Status status = call.op(&block, buffer.data());
                EXPECT_EQ(status, call.expected);
                // Statuses TL_OK and TL_NOT_LOADED are left out of the check because a real call
                // may legitimately change the buffer. That includes the result of epludelete=0,
                // which the store size check covers instead.
                const bool faulted = status != TL_OK && status != TL_NOT_LOADED;
                if (faulted) {
                    EXPECT_EQ(buffer, sent);
                    EXPECT_EQ(std::memcmp(block.bytes, block_sent.bytes, sizeof block.bytes), 0);
                }
            }
        },
        errors);
    // For reported cases there is exactly one line even when several calls are made, as in
    // MissingStatus, so a bad value is reported once per process, not per call.
    const std::string message = tt::read_file(errors);
    if (c.reported) {
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_NE(message.find("TILLLINK_FAULT"), std::string::npos) << message;
    } else {
        EXPECT_EQ(message.find("TILLLINK_FAULT"), std::string::npos) << message;
    }
    // Two records left shows that no faulted insert or delete, and no "=0" rule, touched the
    // store.
    if (c.store_exists) {
        EXPECT_EQ(tt::read_store(path).plus.size(), 2u) << "a faulted write changed the store";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, Fault, ::testing::ValuesIn(fault_cases),
                         tt::ByName());

// ---- trace ------------------------------------------------------------------

// Whether `line` matches `pattern`, in which each # stands for one or
// more decimal digits and every other character for itself.
bool matches(const std::string &line, const std::string &pattern)
{
    // Each pattern character is checked against the line in turn. A literal must equal the next
    // line character, while # consumes the longest run of digits and fails if there is none. For
    // example, "us=#" matches "us=1042" but not "us=". Because # is greedy, a pattern digit
    // straight after # could never match. The line must be used up at the end, so trailing text
    // fails.
    std::size_t at = 0;
    for (char wanted : pattern) {
        if (wanted != '#') {
            if (at >= line.size() || line[at] != wanted)
                return false;
            ++at;
            continue;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9')
            ++at;
        if (at == start)
            return false;
    }
    return at == line.size();
}

// getline drops the final newline, so text ending in "\n" gives no empty last entry, and a last
// line without a newline is still kept.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Trace, WritesOneLinePerCallWithTheBlockKeyStatusAndTime)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    const std::string trace = dir.file("trace.log");
    tt::create_store(path, {tt::make_plu(stored_key)}, {tt::make_promotion("00000000000123", "Deal")});
    tt::write_file(trace, "earlier line\n");
    tt::in_child(dir.path(), {{"TILLLINK_STORE", path}, {"TILLLINK_TRACE", trace}, {"TILLLINK_FAULT", "epluinsert=-5"}},
                 [&] {
                     RequestBlock block = tt::plu_block();
                     // PC 7 then appears as pc=7 in every PLU line.
                     block.bytes[RB_PC_NUMBER] = 7;
                     Bytes buffer = tt::make_plu(stored_key);
                     EXPECT_EQ(epluread(&block, buffer.data()), TL_OK);
                     // Offset and length stay in the block after this call, which is why the later
                     // eplureadnext and epluinsert lines also show off=49 len=20.
                     request_set16(&block, RB_PART_OFFSET, 49);
                     request_set16(&block, RB_PART_LENGTH, 20);
                     EXPECT_EQ(epluwritepart(&block, buffer.data()), TL_OK);
                     // This key is not in the store, so eplureadnext gets TL_NOT_FOUND. The insert
                     // is then cut short by the epluinsert=-5 rule, and its line shows store=-
                     // instead of a store name.
                     buffer = tt::make_plu("ABCDEF01234567");
                     EXPECT_EQ(eplureadnext(&block, buffer.data()), TL_NOT_FOUND);
                     EXPECT_EQ(epluinsert(&block, buffer.data()), -5);
                     // A zeroed block gives mode=0 pc=0 sel=0 in the promotion lines, which show
                     // pos= rather than a PLU key.
                     RequestBlock walk{};
                     Bytes record(promo::record_size, 0);
                     EXPECT_EQ(promstart(&walk, record.data()), TL_OK);
                     EXPECT_EQ(promreadnext(&walk, record.data()), TL_NOT_FOUND);
                 });
    const std::vector<std::string> lines = lines_of(tt::read_file(trace));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "earlier line");
    const char *const expected[] = {
        "epluread pid=# mode=1 pc=7 sel=52 off=0 len=0 key=00000000000123 status=0 us=# store=@",
        "epluwritepart pid=# mode=1 pc=7 sel=52 off=49 len=20 key=00000000000123 status=0 us=# store=@",
        "eplureadnext pid=# mode=1 pc=7 sel=52 off=49 len=20 key=ABCDEF01234567 status=1 us=# store=@",
        "epluinsert pid=# mode=1 pc=7 sel=52 off=49 len=20 key=ABCDEF01234567 status=-5 us=# store=-",
        "promstart pid=# mode=0 pc=0 sel=0 off=0 len=0 pos=1 status=0 us=# store=@",
        "promreadnext pid=# mode=0 pc=0 sel=0 off=0 len=0 pos=1 status=1 us=# store=@",
    };
    // @ stands for the store's name.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        std::string pattern = expected[i];
        // Only a trailing @ is replaced with the store path. The faulted insert's pattern ends in
        // '-' and is matched literally.
        if (pattern.back() == '@')
            pattern = pattern.substr(0, pattern.size() - 1) + path;
        EXPECT_TRUE(matches(lines[i + 1], pattern)) << lines[i + 1];
    }
}

// Two processes append to one trace file. Exactly 400 lines, each matching the whole-line pattern,
// show that no line was split or merged with another.
TEST(Trace, ProcessesSharingAFileKeepTheirLinesWhole)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    const std::string trace = dir.file("trace.log");
    tt::create_store(path, {tt::make_plu(stored_key)});
    constexpr int calls = 200;
    int pids[2];
    for (int &pid : pids) {
        pid = tt::spawn_child(dir.path(), {{"TILLLINK_STORE", path}, {"TILLLINK_TRACE", trace}}, [] {
            RequestBlock block = tt::plu_block();
            Bytes buffer = tt::make_plu(stored_key);
            for (int i = 0; i < calls; ++i)
                epluread(&block, buffer.data());
        });
    }
    for (int pid : pids)
        EXPECT_TRUE(tt::child_succeeded(pid));
    const std::vector<std::string> lines = lines_of(tt::read_file(trace));
    EXPECT_EQ(lines.size(), 2u * calls);
    const std::string whole =
        "epluread pid=# mode=1 pc=0 sel=52 off=0 len=0 key=00000000000123 status=0 us=# store=" + path;
    for (const std::string &line : lines)
        ASSERT_TRUE(matches(line, whole)) << line;
}

// A trace path whose folder does not exist leaves both reads at TL_OK and produces exactly one
// stderr line, even though two calls tried to trace.
TEST(Trace, UnwritableTraceFileIsReportedAndCallsGoOn)
{
    tt::TempDir dir;
    const std::string path = tt::new_store(dir);
    tt::create_store(path, {tt::make_plu(stored_key)});
    const std::string errors = dir.file("stderr.txt");
    tt::in_child(
        dir.path(), {{"TILLLINK_STORE", path}, {"TILLLINK_TRACE", dir.file("no/such/folder/trace.log")}},
        [&] {
            RequestBlock block = tt::plu_block();
            Bytes buffer = tt::make_plu(stored_key);
            EXPECT_EQ(epluread(&block, buffer.data()), TL_OK);
            EXPECT_EQ(epluread(&block, buffer.data()), TL_OK);
        },
        errors);
    const std::string message = tt::read_file(errors);
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

} // namespace
