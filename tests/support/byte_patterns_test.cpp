// The made-up bytes: what the tests that use them rely on.
#include <gtest/gtest.h>

#include <algorithm>

#include "byte_patterns.h"

namespace {

TEST(pattern_bytes, repeats_every_256_bytes_and_never_zero_keeps_the_rest) {
    // 600 bytes hold two whole periods of 256 and part of a third.
    const auto plain = pattern_bytes(600);
    const auto never_zero = pattern_bytes(600, true);
    ASSERT_EQ(plain.size(), 600u);
    EXPECT_EQ(plain[0], 3);
    EXPECT_EQ(plain[1], 10);
    // A shift by less than 256 never lines the pattern up with itself.
    for (std::size_t shift = 1; shift < 256; ++shift)
        EXPECT_NE(plain[0], plain[shift]) << shift;
    // The 344 bytes compared are all that have a partner 256 places on: 600 - 256.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 344, plain.begin() + 256));
    // One period holds each byte value once, hence a single zero.
    EXPECT_EQ(std::count(plain.begin(), plain.begin() + 256, 0), 1);
    EXPECT_EQ(std::count(never_zero.begin(), never_zero.end(), 0), 0);
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(never_zero[i], plain[i] | 1) << i;
}

TEST(random_bytes, the_seed_alone_decides) {
    EXPECT_EQ(random_bytes(1000, 7), random_bytes(1000, 7));
    EXPECT_NE(random_bytes(1000, 7), random_bytes(1000, 8));
    const auto longer = random_bytes(2000, 7);
    // Each byte takes one draw from the generator, so a shorter request is the start of a longer
    // one with the same seed.
    EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 1000, random_bytes(1000, 7).begin()));
}

TEST(split_into_reports, cuts_at_64_bytes_and_pads_the_last_with_zeros) {
    struct split_case {
        std::size_t size;
        std::size_t reports;
    };
    // The sizes sit around the cut: nothing, a lone byte, an exact fit that must not add an empty
    // report, one byte over, and 200 bytes, which need 4 reports with 56 bytes of padding.
    for (const split_case c : {split_case{0, 0}, {1, 1}, {64, 1}, {65, 2}, {200, 4}}) {
        SCOPED_TRACE(c.size);
        // Data without zero bytes keeps the padding distinct: a zero in the joined reports can
        // only come from the fill.
        const auto bytes = pattern_bytes(c.size, true);
        const auto reports = split_into_reports(bytes);
        ASSERT_EQ(reports.size(), c.reports);
        std::vector<std::uint8_t> joined;
        for (const report64& report : reports)
            joined.insert(joined.end(), report.begin(), report.end());
        ASSERT_EQ(joined.size(), 64 * c.reports);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), joined.begin()));
        EXPECT_TRUE(std::all_of(joined.begin() + static_cast<std::ptrdiff_t>(c.size), joined.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(report_of("AB"), (report64{'A', 'B'}));
    EXPECT_EQ(report_of(std::string(70, 'x'))[63], 'x');  // longer heads are cut at 64
}

}  // namespace
