// The terminal line of a long command: what a person reads while "Upg" runs; and the machine
// lines of --progress, written as docs/console.md spells them and read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base.h"

namespace {
struct terminal_case {
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    double seconds;
    std::string expected;
};

class progress_terminal : public ::testing::TestWithParam<terminal_case> {};

TEST_P(progress_terminal, shows_percent_counts_rate_and_time_left) {
    const terminal_case& c = GetParam();
    EXPECT_EQ(progress_terminal_text("Upg", c.done, c.total, "bytes", c.seconds), c.expected);
}

INSTANTIATE_TEST_SUITE_P(progress, progress_terminal,
                         ::testing::Values(
                             // Nothing done yet: no rate to tell, so no time left either.
                             terminal_case{"start", 0, 655360, 0.0, "Upg   0%  0/655360 bytes"},
                             // 1000 bytes a second, 3000 to go: 3 s left.
                             terminal_case{"midway", 2000, 5000, 2.0,
                                           "Upg  40%  2000/5000 bytes  1000.0 bytes/s  3 s left"},
                             terminal_case{"done", 5000, 5000, 4.0,
                                           "Upg 100%  5000/5000 bytes  1250.0 bytes/s  0 s left"},
                             // An empty command is whole at once.
                             terminal_case{"empty", 0, 0, 0.5, "Upg 100%  0/0 bytes"}),
                         [](const ::testing::TestParamInfo<terminal_case>& info) {
                             return std::string(info.param.name);
                         });

TEST(progress_machine_line, both_kinds_written_and_read_back) {
    EXPECT_EQ(encode_progress_line(progress_kind::progress, "Upg", 276480, 655360),
              "progress Upg 276480 655360\n");
    EXPECT_EQ(encode_progress_line(progress_kind::write_failed, "Upg", 440, 45104),
              "write-failed Upg 440 45104\n");
    EXPECT_EQ(encode_progress_line(progress_kind::progress, "Dow", 0, 0), "progress Dow 0 0\n");

    struct read_case {
        const char* line;
        bool read;
        progress_kind kind;
        const char* command;
        std::uint64_t done;
        std::uint64_t total;
    };
    const read_case cases[] = {
        {"progress Upg 276480 655360", true, progress_kind::progress, "Upg", 276480, 655360},
        {"write-failed Upg 440 45104", true, progress_kind::write_failed, "Upg", 440, 45104},
        {"progress Upl 18446744073709551615 1", true, progress_kind::progress, "Upl",
         18446744073709551615u, 1},
        {"progress Upl 18446744073709551616 1", false, {}, "", 0, 0},
        {"progress Upg 1 2 3", false, {}, "", 0, 0},
        {"progress Upg 1", false, {}, "", 0, 0},
        {"progress  1 2", false, {}, "", 0, 0},
        {"progress Upg -1 2", false, {}, "", 0, 0},
        {"progress Upg 1 2\n", false, {}, "", 0, 0},
        {"write-failed Upg 1 ", false, {}, "", 0, 0},
        {"write_failed Upg 1 2", false, {}, "", 0, 0},
        {"flashlink: Upg: app.hex: no end-of-file record", false, {}, "", 0, 0},
        {"", false, {}, "", 0, 0},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<progress_fields> fields = decode_progress_line(c.line);
        ASSERT_EQ(fields.has_value(), c.read);
        if (!fields) continue;
        EXPECT_EQ(fields->kind, c.kind);
        EXPECT_EQ(fields->command, c.command);
        EXPECT_EQ(fields->done, c.done);
        EXPECT_EQ(fields->total, c.total);
    }
}
}  // namespace
