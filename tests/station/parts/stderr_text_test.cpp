// A line for standard error: a unit's or a request's text in it stays on its line and moves no
// terminal, and what is plain stays as it is.
#include "stderr_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(station_stderr_text, escapes_control_characters_and_the_backslash_only) {
    struct text_case {
        std::string what;
        std::string text;
        std::string shown;
    };
    const std::vector<text_case> table{
        {"plain text", "the kept job app.hex is refused", "the kept job app.hex is refused"},
        {"a line break and a forged line", "a.hex\nflashlink_station: ok\r",
         "a.hex\\x0Aflashlink_station: ok\\x0D"},
        {"a terminal's escape", "\x1b[2Jx\x7f", "\\x1B[2Jx\\x7F"},
        {"a tab and a NUL", std::string("a\tb\0c", 5), "a\\x09b\\x00c"},
        {"the backslash, so an escape is never ambiguous", "C:\\x0A", "C:\\\\x0A"},
        {"C1 controls as UTF-8",
         "a\xc2\x9b"
         "2Jb\xc2\x85",
         "a\\xC2\\x9B2Jb\\xC2\\x85"},
        {"UTF-8 beyond C1 and bytes that are no UTF-8", "caf\xc3\xa9 \xc2\xa0 \xff\xc2",
         "caf\xc3\xa9 \xc2\xa0 \xff\xc2"},
    };
    for (const text_case& one : table)
        EXPECT_EQ(stderr_text(one.text), one.shown) << one.what;
}
