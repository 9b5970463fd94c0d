// The terminal line of a long command: what a person reads while "Upg" runs.
#include <gtest/gtest.h>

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
}  // namespace
