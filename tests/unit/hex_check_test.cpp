// The look over a HEX file before "Upg" and "Vrf": which lines it reports for each kind of
// finding, how it words them, and that it leaves the file where the command starts reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base.h"
#include "hex.h"
#include "test_files.h"

namespace {

const std::uint8_t four[4] = {0x11, 0x22, 0x33, 0x44};

std::string data_record(std::uint16_t offset) {
    return hex_record(0x00, offset, four);
}

hex_check_result check(const std::string& content) {
    const std::string path = test_files::write("check.hex", content);
    const file_ptr file(std::fopen(path.c_str(), "rb"));
    return check_hex_lines(file.get());
}

// The line numbers of one kind, as far as they are kept.
std::vector<std::size_t> lines_of(const hex_check_result& result, hex_finding_kind kind) {
    const hex_finding& finding = result.found[kind];
    const std::size_t kept = std::min(finding.count, finding.first_lines.size());
    return {finding.first_lines.begin(), finding.first_lines.begin() + kept};
}

struct check_case {
    const char* name;
    std::string content;
    hex_finding_kind kind;
    std::vector<std::size_t> lines;
};

const std::string good_start = linear_record(0x1D00) + data_record(0x0000);

const std::vector<check_case> check_cases = {
    // Line 3: a whole record whose checksum byte should be 0x42.
    {"wrong checksum", good_start + ":04001000112233442E\n" + end_record(), hex_bad_checksum, {3}},
    {"lower-case digits and CR LF are sound",
     good_start + ":0400600011223344f2\r\n" + end_record(),
     hex_bad_checksum,
     {}},
    {"comment and junk lines",
     "; built by the linker\n" + good_start + "\n  \nS00600004844521B\n" + end_record(),
     hex_not_record,
     {1, 6}},
    // A firmware file's header line: hex digits alone, first line only.
    {"header line", "2F5A3C\n" + good_start + end_record(), hex_not_record, {}},
    {"hex digits past the first line", good_start + "2F5A3C\n" + end_record(), hex_not_record, {3}},
    {"malformed records",
     good_start + ":0400300011223344\n" +  // no checksum: one byte short
         ":04004000112233G4D5\n" +         // a character that is no digit
         ":0400500011223344D\n" +          // an odd count
         end_record(),
     hex_malformed,
     {3, 4, 5}},
    {"data outside the window",
     good_start + linear_record(0x1FC0) + data_record(0x2FF0) +  // boot flash, at 0x9FC02FF0
         segment_record(0x1000) + data_record(0x0010) +          // below the window
         linear_record(0x1D10) + data_record(0x0000) +           // just past its end
         end_record(),
     hex_outside_window,
     {4, 6, 8}},
    {"data across the window's end",
     good_start + linear_record(0x1D0F) + data_record(0xFFFE) + end_record(),
     hex_cut_at_edge,
     {4}},
    {"records after the end",
     good_start + end_record() + data_record(0x0010) + end_record(),
     hex_after_end,
     {4, 5}},
};

TEST(hex_check, finds_each_kind_on_its_lines) {
    for (const check_case& c : check_cases) {
        SCOPED_TRACE(c.name);
        const hex_check_result result = check(c.content);
        EXPECT_EQ(lines_of(result, c.kind), c.lines);
        // Nothing of any other kind: each case shows one fault.
        for (std::size_t kind = 0; kind < hex_finding_kinds; ++kind) {
            if (kind == c.kind) continue;
            EXPECT_EQ(result.found[kind].count, 0u) << "kind " << kind;
        }
        EXPECT_TRUE(result.end_seen);
    }
}

TEST(hex_check, a_sound_file_says_nothing) {
    std::string content = good_start;
    for (std::uint16_t offset = 0x10; offset < 0x400; offset += 0x10)
        content += data_record(offset);
    content += end_record();

    testing::internal::CaptureStderr();
    report_hex_check(check(content), "Upg", "sound.hex");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(hex_check, names_the_first_five_lines_then_a_count) {
    std::string content = linear_record(0x1D00);
    for (int i = 0; i < 8; ++i)
        content += ":0400000011223344FF\n";  // lines 2 to 9, every checksum wrong
    content += "garbage\n";                  // line 10

    testing::internal::CaptureStderr();
    report_hex_check(check(content), "Vrf", "app.hex");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "flashlink: Vrf: app.hex: wrong checksum on 8 lines: 2, 3, 4, 5, 6 and 3 more (the "
              "device may reject them, and Vrf would then fail)\n"
              "flashlink: Vrf: app.hex: no record on 1 line: 10 (skipped)\n"
              "flashlink: Vrf: app.hex: no end-of-file record\n");
}

// "Vrf" checks while it lays the file, in one pass: the findings must be those of the look of its
// own, and the image and range those of a plain lay, for every kind of line, including a short
// record after a long one (the strict decoder leaves the long one's bytes behind it).
TEST(hex_check, the_check_inside_the_lay_finds_and_lays_the_same) {
    std::vector<std::string> contents;
    for (const check_case& c : check_cases)
        contents.push_back(c.content);
    contents.push_back(good_start + hex_record(0x00, 0x0100, std::vector<std::uint8_t>(32, 0xAB)) +
                       ":0200200011\n" +
                       hex_record(0x00, 0x0040, std::vector<std::uint8_t>(2, 0x5A)) + end_record());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string path = test_files::write("one_pass.hex", contents[i]);
        std::vector<std::uint8_t> plain(image_size), checked(image_size);
        const file_ptr first(std::fopen(path.c_str(), "rb"));
        const covered_range plain_range = lay_hex_file(first.get(), image_span(plain));
        const file_ptr second(std::fopen(path.c_str(), "rb"));
        hex_checker checker;
        const covered_range checked_range =
            lay_hex_file(second.get(), image_span(checked), &checker);

        EXPECT_EQ(checked_range.lowest, plain_range.lowest);
        EXPECT_EQ(checked_range.highest, plain_range.highest);
        EXPECT_TRUE(checked == plain);
        const hex_check_result alone = check(contents[i]);
        for (std::size_t kind = 0; kind < hex_finding_kinds; ++kind) {
            EXPECT_EQ(lines_of(checker.result, static_cast<hex_finding_kind>(kind)),
                      lines_of(alone, static_cast<hex_finding_kind>(kind)))
                << "kind " << kind;
            EXPECT_EQ(checker.result.found[kind].count, alone.found[kind].count);
        }
        EXPECT_EQ(checker.result.end_seen, alone.end_seen);
    }
}

TEST(hex_check, an_empty_file_lacks_its_end_record) {
    const hex_check_result result = check("");
    EXPECT_FALSE(result.end_seen);
    for (const hex_finding& finding : result.found)
        EXPECT_EQ(finding.count, 0u);
}

}  // namespace
