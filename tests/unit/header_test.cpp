// The firmware header: "Rdf"'s check over a table of files, the field printer, the encoder and
// the writer's round trip. Header lines are built with scramble_header, whose output is pinned
// by a hand-worked example first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "build_config.h"
#include "header.h"
#include "test_files.h"

namespace {

// The same end-of-file record is repeated n times. That is no useful HEX file, but the check only
// counts lines, so their content does not matter.
std::string records(int n, const char* end = "\n") {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += std::string(":00000001FF") + end;
    return text;
}

std::string firmware(std::string_view header_text, const std::string& body) {
    // Only the header line is scrambled; the body follows as plain text after one LF.
    return scramble_header(header_text, header_key) + "\n" + body;
}

std::string check(const std::string& content) {
    const std::string path = test_files::write("firmware.hex", content);
    testing::internal::CaptureStdout();
    check_header(path.c_str());
    return testing::internal::GetCapturedStdout();
}

TEST(scramble_header, hand_worked_example) {
    // '1' 0x31, '2' 0x32, '/' 0x2F, 'X' 0x58, '\' 0x5C, each XOR 0x5A.
    EXPECT_EQ(scramble_header("12/X\\", 0x5A), "6B68750206");
    // With a key of 0 the XOR changes nothing, so the output is simply the text's bytes as hex
    // digits.
    EXPECT_EQ(scramble_header("12/X\\", 0x00), "31322F585C");
    EXPECT_EQ(scramble_header("", 0x5A), "");
    // The explicit length keeps the zero byte in the text: A5 XOR 0F is AA, and 00 XOR 0F is 0F.
    EXPECT_EQ(scramble_header(std::string_view("\xA5\x00", 2), 0x0F), "AA0F");
}

TEST(unscramble_header, inverts_the_scrambler_over_the_whole_buffer) {
    std::array<std::uint8_t, header_buffer_bytes> decoded;
    decoded.fill(0xEE);  // stale content from an earlier use of the buffer
    unscramble_header("6B68750206\n", decoded, 0x5A);
    const std::string_view text = "12/X\\";
    EXPECT_TRUE(std::equal(text.begin(), text.end(), decoded.begin()));
    // The bytes behind the text were zeros, and are unscrambled like the rest.
    EXPECT_TRUE(std::all_of(decoded.begin() + static_cast<std::ptrdiff_t>(text.size()),
                            decoded.end(), [](std::uint8_t b) { return b == 0x5A; }));

    // The longest text allowed must still leave a byte behind it in the buffer. That byte was
    // zero, so after the XOR it equals the key itself.
    const std::string long_text(max_header_text, 'q');
    const std::string line = scramble_header(long_text, header_key) + "\n";
    unscramble_header(line.c_str(), decoded, header_key);
    EXPECT_TRUE(std::equal(long_text.begin(), long_text.end(), decoded.begin()));
    EXPECT_EQ(decoded[long_text.size()], header_key);
}

struct check_case {
    const char* name;
    std::string content;
    std::string output;
};

TEST(check_header, answers_for_a_table_of_files) {
    const std::string five = "Rdf|l|120\nRdf|p|alpha\nRdf|f|beta\nRdf|d|gamma\nRdf|c|delta\n";
    const std::string long_field(300, 'w');
    // Header text longer than one line of 1023 characters: cut there, its tail is a line.
    const std::string long_line = scramble_header("3/abc\\" + std::string(600, 'x'), header_key);
    ASSERT_GT(long_line.size(), 1023u);
    // The output has up to five field lines, then the number of lines counted after the header,
    // then the verdict. The expected count is the leading number of the first field, or 0 if there
    // is none. Without an end marker, or with a zero byte ahead of it, no field is printed and 0
    // is expected, though the lines are still counted. The percent signs must come out as plain
    // text; used as a format string, they would make printf look for arguments.
    const check_case cases[] = {
        {"five fields, count matches", firmware("120/alpha/beta/gamma/delta\\", records(120)),
         five + "120\nData size match\n"},
        {"one record more", firmware("120/alpha/beta/gamma/delta\\", records(121)),
         five + "121\nData size missmatch\n"},
        {"three fields", firmware("2/p/f\\", records(2)),
         "Rdf|l|2\nRdf|p|p\nRdf|f|f\n2\nData size match\n"},
        {"seven fields: the sixth and seventh are ignored", firmware("1/a/b/c/d/e/f\\", records(1)),
         "Rdf|l|1\nRdf|p|a\nRdf|f|b\nRdf|d|c\nRdf|c|d\n1\nData size match\n"},
        {"runs of slashes separate like one", firmware("12//X\\", records(12)),
         "Rdf|l|12\nRdf|p|X\n12\nData size match\n"},
        {"slashes at either end make no field", firmware("///12/X///\\", records(12)),
         "Rdf|l|12\nRdf|p|X\n12\nData size match\n"},
        {"non-numeric first field expects 0", firmware("abc/x\\", ""),
         "Rdf|l|abc\nRdf|p|x\n0\nData size match\n"},
        {"non-numeric first field, one line", firmware("abc/x\\", records(1)),
         "Rdf|l|abc\nRdf|p|x\n1\nData size missmatch\n"},
        {"digits then letters", firmware("12abc/x\\", records(12)),
         "Rdf|l|12abc\nRdf|p|x\n12\nData size match\n"},
        {"CR LF records count once each", firmware("3/x\\", records(3, "\r\n")),
         "Rdf|l|3\nRdf|p|x\n3\nData size match\n"},
        {"a last record without newline is no line", firmware("3/x\\", records(3) + ":00000001FF"),
         "Rdf|l|3\nRdf|p|x\n3\nData size match\n"},
        {"text after the end marker is ignored", firmware("2/x\\junk/more", records(2)),
         "Rdf|l|2\nRdf|p|x\n2\nData size match\n"},
        {"first line over 1023 characters", long_line + "\n" + records(2),
         "Rdf|l|3\nRdf|p|abc\n3\nData size match\n"},
        {"empty file", "", "No header available\n"},
        {"HEX file without header", records(5), "No header available\n"},
        {"no end marker: no field, expects 0", firmware("5/alpha/beta", ""),
         "0\nData size match\n"},
        {"zero byte before the end marker: no field",
         firmware(std::string_view("5/al\0pha\\", 9), records(5)), "5\nData size missmatch\n"},
        {"field over 192 characters printed whole", firmware("1/" + long_field + "\\", records(1)),
         "Rdf|l|1\nRdf|p|" + long_field + "\n1\nData size match\n"},
        {"percent signs stay", firmware("1/100%s%n%d/%%\\", records(1)),
         "Rdf|l|1\nRdf|p|100%s%n%d\nRdf|f|%%\n1\nData size match\n"},
        {"empty first line is a header with no bytes", "\n" + records(2),
         "2\nData size missmatch\n"},
        {"zero byte then a non-zero byte first", std::string("\0A\n", 3) + records(1),
         "1\nData size missmatch\n"},
        {"signed count", firmware(" -4/x\\", ""), "Rdf|l| -4\nRdf|p|x\n0\nData size missmatch\n"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.content), c.output);
    }
}

TEST(check_header, unopenable_path_prints_nothing) {
    testing::internal::CaptureStdout();
    // A missing file, an empty path and a null path all stay silent, unlike an empty file, which
    // gets "No header available".
    check_header((test_files::folder() / "absent.fw").string().c_str());
    check_header("");
    check_header(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(check_header, pauses_after_each_field_line) {
    const auto begin = std::chrono::steady_clock::now();
    // Five fields and an empty body, so nearly all the time measured comes from the pauses after
    // the field lines.
    check(firmware("0/a/b/c/d\\", ""));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Only the total is checked: at least 5 ms for five lines. The upper bound is wide so that a
    // slow machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(5));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

struct count_case {
    const char* field;
    std::int32_t expected;
};

TEST(print_header_fields, expected_count_from_the_first_field) {
    // Leading blanks and a sign are accepted, and digits are read up to the first other character.
    // "- 3" gives 0 because a blank follows the sign. Values beyond 32 bits stop at the nearest
    // limit and do not wrap around. The lowest value is written as a subtraction because
    // 2147483648 does not fit into a 32-bit int.
    const count_case cases[] = {
        {"120", 120},
        {"  +7", 7},
        {"\t-15x", -15},
        {"x15", 0},
        {"0012", 12},
        {"- 3", 0},
        {"2147483647", 2147483647},
        {"99999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999", -2147483647 - 1},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.field);
        std::array<std::uint8_t, 1024> decoded{};
        const std::string text = std::string(c.field) + "/p\\";
        std::copy(text.begin(), text.end(), decoded.begin());
        testing::internal::CaptureStdout();
        EXPECT_EQ(print_header_fields(decoded), c.expected);
        // The field is printed as it stands, not as the number read from it: "0012" stays "0012"
        // although 12 is returned.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Rdf|l|") + c.field + "\nRdf|p|p\n");
    }
}

TEST(print_header_fields, text_without_an_end_marker_prints_nothing) {
    std::array<std::uint8_t, 1024> decoded;
    decoded.fill('a');  // neither a zero byte nor a marker in all 1024 bytes
    decoded[0] = '7';
    testing::internal::CaptureStdout();
    // The text begins with 7, yet the result is 0: without an end marker the field is not read at
    // all.
    EXPECT_EQ(print_header_fields(decoded), 0);
    decoded[1023] = '\\';  // the marker in the last byte counts
    EXPECT_EQ(print_header_fields(decoded), 7);
    // The capture covers both calls, so it also proves that the first one printed nothing. With
    // the marker in byte 1023 the field is the 7 and the 1022 letters behind it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rdf|l|7" + std::string(1022, 'a') + "\n");

    // A slash separates fields but does not create an empty one, so there is nothing to print and
    // no count to read.
    decoded.fill(0);  // only slashes: no field
    decoded[0] = '/';
    decoded[1] = '\\';
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_header_fields(decoded), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- the writer -------------------------------------------------------------------------------

TEST(header_writer, field_rules) {
    EXPECT_TRUE(header_field_ok("Pump 3"));
    EXPECT_TRUE(header_field_ok("2024-05-01 100%"));
    // Each of these would spoil the header when read back: an empty field would vanish between its
    // slashes, a slash would split one in two, a backslash would end the header early, and a zero
    // byte would make the reader find no field.
    for (std::string_view bad : {std::string_view(""), std::string_view("a/b"),
                                 std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(header_field_ok(bad)) << bad;
    }
    // The writer puts the line count in front and closes with the end marker, so callers pass only
    // the four text fields.
    EXPECT_EQ(header_text(42, {"p", "f", "d", "c"}), "42/p/f/d/c\\");
    // Only LF counts: CR LF is one line end, and the "c" without an LF adds nothing. The count
    // written into the header thus agrees with the one made by check_header.
    EXPECT_EQ(count_newlines("a\nb\r\nc"), 2u);
}

TEST(header_writer, round_trip_through_the_check) {
    // Seven records ending in CR LF and two more lines make nine, the number expected in the
    // header and in the count below. The mix of line endings shows that neither is altered.
    const std::string hex = records(7, "\r\n") + ":020000041D00DD\n" + end_record();
    const header_fields fields{"Pump 3", "v1.2.0", "2024-05-01", "release 100%"};
    const std::optional<std::string> file = build_firmware_file(hex, fields, header_key);
    ASSERT_TRUE(file.has_value());
    const std::size_t newline = file->find('\n');
    // The position of the LF plus one is the length of the header line including its LF; a longer
    // line would be cut when read back.
    EXPECT_LE(newline + 1, max_header_line);
    EXPECT_EQ(file->substr(newline + 1), hex);  // the records byte for byte
    EXPECT_EQ(check(*file),
              "Rdf|l|9\nRdf|p|Pump 3\nRdf|f|v1.2.0\nRdf|d|2024-05-01\nRdf|c|release 100%\n"
              "9\nData size match\n");
}

TEST(header_writer, refuses_what_would_break_the_header) {
    const std::string hex = records(2);
    // The refusal is an empty result, so no file with a damaged header can come out. A slash, an
    // empty field and a backslash are tried in different positions to show that each field is
    // checked.
    EXPECT_FALSE(build_firmware_file(hex, {"p/q", "f", "d", "c"}, header_key));
    EXPECT_FALSE(build_firmware_file(hex, {"p", "", "d", "c"}, header_key));
    EXPECT_FALSE(build_firmware_file(hex, {"p", "f", "d\\", "c"}, header_key));
    // The longest header that still fits the line check_header reads, and one byte more.
    const std::string head = "2/p/f/d/";
    // The text is the head, this filler and one end marker, together exactly max_header_text
    // characters.
    const std::string fits(max_header_text - head.size() - 1, 'c');
    const auto file = build_firmware_file(hex, {"p", "f", "d", fits}, header_key);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->find('\n'), max_header_line - 1);
    EXPECT_EQ(check(*file),
              "Rdf|l|2\nRdf|p|p\nRdf|f|f\nRdf|d|d\nRdf|c|" + fits + "\n2\nData size match\n");
    // One character more and the writer refuses, where it could have shortened the field without a
    // word.
    EXPECT_FALSE(build_firmware_file(hex, {"p", "f", "d", fits + "c"}, header_key));
}

}  // namespace
