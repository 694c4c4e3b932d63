// The status line after a read: message, code in hex, and the bell rule.
#include "plutest_session.h"

#include <gtest/gtest.h>

namespace {

struct StatusCase {
    int status;
    std::string message;
    std::string hex;
    bool bell;
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.status;
}

// What a read of PLU 1 shows when the library leaves the buffer untouched.
std::string key_one_record()
{
    ShownPlu plu;
    plu.key = "00000000000001";
    plu.department = "0000";
    return record_text(plu);
}

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, ReadPrintsMessageCodeAndBellAndShowsTheRecordOnlyOnZero)
{
    const StatusCase &c = GetParam();
    const PluRun run = run_with_double("0\n20 1\n-1\n", {script_line("epluread", c.status)});
    const std::string shown = c.status == 0 ? key_one_record() : "";
    EXPECT_EQ(run.result.out,
              session_text(0, {line(" extended READ ") + plu_prompt + status_line(c.message, c.hex, c.bell) + shown}));
    EXPECT_EQ(run.result.exit_code, 0);
    ASSERT_EQ(run.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLine,
    ::testing::Values(StatusCase{0, "OK ", "0", false}, StatusCase{1, "NOT FOUND  ", "1", true},
                      StatusCase{2, "CANT START ", "2", true}, StatusCase{3, "CANT READD INDEX ", "3", true},
                      StatusCase{4, "DELETED PLU ", "4", true}, StatusCase{5, "ALREADY EXISTS PLU ", "5", true},
                      StatusCase{6, "DISK READ ERROR ", "6", true}, StatusCase{7, "DISK WRITE ERROR ", "7", true},
                      StatusCase{8, "PLU INDEX NOT LOADED ", "8", true},
                      StatusCase{9, "CANT WRITE INDEX ", "9", true},
                      StatusCase{10, "NO-MATCH MEMORY-DISK ", "a", true},
                      StatusCase{15, "TIME-OUT (comm error) ", "f", true},
                      StatusCase{32, "BAD FUNCTION FOR THIS FILE TYPE ERROR ", "20", true},
                      StatusCase{33, "FILE FULL-cant split ", "21", true},
                      StatusCase{34, "RECORD OVERFLOW  ", "22", true},
                      StatusCase{35, "EXPANSION REC NOT FOUNF ", "23", true},
                      StatusCase{36, "EXPANSION REC ERROR  ", "24", true},
                      StatusCase{37, "EXPANSION FILE FULL ", "25", true},
                      StatusCase{40, "SUPER INDEX ERROR   ", "28", true},
                      StatusCase{128, "GENERAL ERROR  ", "80", true}, StatusCase{253, "MAPPING ERROR ", "fd", true},
                      StatusCase{254, "LINEIO_ERROR ", "fe", true},
                      StatusCase{255, "BAD FUNCTION Number ", "ff", true},
                      StatusCase{256, "DRIVER BUSY", "100", true},
                      StatusCase{274, "TERMNET-IB failed ", "112", true},
                      StatusCase{300, "MAINT BATCH not started ", "12c", true},
                      StatusCase{301, "MAINT BATCH BUSY  ", "12d", true},
                      StatusCase{302, "MAINT BATCH started already ", "12e", true},
                      StatusCase{303, "KEYIX_ERROR  ", "12f", true},
                      StatusCase{304, "MAINT BUFF FULL (must execute batch) ", "130", true},
                      StatusCase{305, "NO MASTER ON HSI LINES ", "131", true},
                      StatusCase{306, "NOT ALL POSs UPDATED ", "132", true},
                      // 308 rings no bell, yet shows no record either.
                      StatusCase{308, "OK, More Mix & Match to update", "134", false},
                      StatusCase{-1, "Other RTC ", "ffffffff", true}, StatusCase{11, "Other RTC ", "b", true},
                      StatusCase{38, "Other RTC ", "26", true}, StatusCase{307, "Other RTC ", "133", true},
                      StatusCase{-99, "Other RTC ", "ffffff9d", true},
                      StatusCase{-32768, "Other RTC ", "ffff8000", true},
                      StatusCase{32767, "Other RTC ", "7fff", true}));

TEST(StatusLine, SpacingOfNotFoundAndDriverBusyIsExact)
{
    EXPECT_EQ(status_line("NOT FOUND  ", "1", true), " NOT FOUND   (rtc=1H) \n\a");
    EXPECT_EQ(status_line("DRIVER BUSY", "100", true), " DRIVER BUSY (rtc=100H) \n\a");
}

} // namespace
