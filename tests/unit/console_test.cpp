// The console's line handling: reading, splitting, the "RCo" digit, the raw pass-through report,
// the mode letter and the product-string test of discovery.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "appcmd.h"
#include "console.h"
#include "console_worker.h"

namespace {
using namespace std::string_literals;

// Feeds `input` through a temporary file, as standard input would give it.
std::vector<std::string> read_all_lines(const std::string& input) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    std::fwrite(input.data(), 1, input.size(), file);
    // Writing left the file position at the end; without the rewind the first read would find no
    // input and the result would be empty.
    std::rewind(file);
    std::vector<std::string> lines;
    // The bound ends the loop even if the reader did not report the end; 100 reads are far more
    // than the two lines the longest case holds.
    for (int guard = 0; guard < 100; ++guard) {
        std::array<char, line_buffer_size> line{};
        const std::size_t n = read_console_line(file, line);
        if (n == 0) break;
        EXPECT_EQ(line[n], '\0');  // the terminator a short read leaves behind
        // Built from the length, not as a C string, so a zero byte inside the line stays part of
        // it.
        lines.emplace_back(line.data(), n);
    }
    std::fclose(file);
    return lines;
}

TEST(read_console_line, splits_at_newlines_and_at_99_characters) {
    struct line_case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::string long_line = std::string(99, 'a') + "bcdefgh\n";  // 106 characters
    const line_case cases[] = {
        {"one line", "Ers\n", {"Ers\n"}},
        {"empty line counts its newline", "\n\n", {"\n", "\n"}},
        {"106 characters read as 99 and 7", long_line, {std::string(99, 'a'), "bcdefgh\n"}},
        {"exactly 99 without newline, then the newline alone",
         std::string(99, 'x') + "\n",
         {std::string(99, 'x'), "\n"}},
        {"zero bytes are counted, not taken as the end",
         "ab\0cdef\nRbt\n"s,
         {"ab\0cdef\n"s, "Rbt\n"}},
        {"last line without newline", "Ers\n666", {"Ers\n", "666"}},
        {"no input at all", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all_lines(c.input), c.lines);
    }
}

using line_buffer = std::array<char, line_buffer_size>;

// `text` in a zero-filled line buffer, as read_console_line leaves a line.
line_buffer buffer_of(std::string_view text) {
    // The copy has no bounds check: `text` has to be shorter than line_buffer_size for a
    // terminating zero to remain behind it.
    line_buffer line{};
    std::copy(text.begin(), text.end(), line.begin());
    return line;
}

// A line as the console worker has it before dispatch: read into its buffer, then split.
struct split_line {
    line_buffer line;
    std::string argument;
};
split_line split_as_the_console_does(std::string_view text) {
    split_line split{buffer_of(text), ""};
    // Exactly n bytes, as the console gives it: a copy past them would go beyond the vector.
    std::vector<char> argument(text.size(), '\0');
    // Splits in place: the buffer in `split` is the one that changes, and the argument goes to a
    // separate vector. The length is passed on its own, so zero bytes in `text` count.
    split_command_line(split.line.data(), text.size(), argument.data());
    // strnlen stops at the first zero, or at the vector's end when the argument fills it and
    // leaves no terminator.
    split.argument.assign(argument.data(), strnlen(argument.data(), argument.size()));
    return split;
}

struct split_case {
    const char* name;
    std::string line;
    std::string argument;
    std::string line_after;  // the line as the split leaves it
};

// The space right behind a word becomes zero and no other does, so of three spaces after "Dow" two
// stay. An argument ended by the newline leaves that newline in the line. At most n - 4 characters
// are copied, n counting the newline: "U abcdefgh\n" has 11, so 7 letters arrive and the h is left
// out.
const split_case split_cases[] = {
    {"path", "Upg /tmp/fw.hex\n", "/tmp/fw.hex", "Upg\0/tmp/fw.hex\n"s},
    {"path with a space ends at the space", "Upg /tmp/my fw.hex\n", "/tmp/my",
     "Upg\0/tmp/my\0fw.hex\n"s},
    {"command alone", "Upg\n", "", "Upg\n"},
    {"command and a space", "Upg \n", "", "Upg\0\n"s},
    {"first word of one letter: n - 4 = 7 characters", "U abcdefgh\n", "abcdefg", "U\0abcdefgh\n"s},
    {"first word of two letters: n - 4 = 8 characters", "Up abcdefgh\n", "abcdefgh",
     "Up\0abcdefgh\n"s},
    {"three characters: nothing copied", "a b", "", "a\0b"s},
    {"runs of spaces are one separator", "Dow   file.bin  \n", "file.bin", "Dow\0  file.bin\0 \n"s},
    {"leading spaces stay", "  Dow f.bin\n", "f.bin", "  Dow\0f.bin\n"s},
    {"a tab is no separator", "Dow\tfile.bin\n", "", "Dow\tfile.bin\n"},
    {"a tab inside the argument stays", "Dow a\tb\n", "a\tb", "Dow\0a\tb\n"s},
    {"seven characters with a space", "Ers abc\n", "abc", "Ers\0abc\n"s},
    {"words end at an embedded zero byte", "Dow\0 x.bin\n"s, "", "Dow\0 x.bin\n"s},
    {"only spaces", "   \n", "", "   \n"},
};

TEST(split_command_line, argument_and_line_by_table) {
    for (const auto& c : split_cases) {
        SCOPED_TRACE(c.name);
        const auto [line, argument] = split_as_the_console_does(c.line);
        EXPECT_EQ(argument, c.argument);
        EXPECT_EQ(std::string(line.data(), c.line.size()), c.line_after);
        // Nothing is written past the line.
        EXPECT_TRUE(std::all_of(line.begin() + c.line.size(), line.end(),
                                [](char ch) { return ch == '\0'; }));
    }
}

// The digit is read at index 4, which the split leaves alone here: "RCo 42" gives 4, and "RCo7"
// gives 0 as its newline stands there. ':' follows '9' in ASCII, so it tests the upper limit of
// the digit range.
TEST(rco_value, fifth_character_as_one_digit) {
    const std::pair<std::string, int> cases[] = {
        {"RCo 5\n", 5}, {"RCo 0\n", 0},  {"RCo 9\n", 9}, {"RCo x\n", 0},
        {"RCo\n", 0},   {"RCo 42\n", 4}, {"RCo :\n", 0}, {"RCo7\n", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(rco_value(split_as_the_console_does(text).line.data()), value) << text;
    }
}

// No word end is asked for, so "Ersatz" and "Wrd12345678" still match; a line whose first three
// characters name no command gives an empty name.
TEST(console_command, the_first_three_characters_name_it_case_sensitively) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"666\n", "666"},   {"Dow a.bin\n", "Dow"},
        {"Upl\n", "Upl"},   {"Ers", "Ers"},
        {"Upg x\n", "Upg"}, {"Vrf x\n", "Vrf"},
        {"Rdf x\n", "Rdf"}, {"Red\n", "Red"},
        {"Rbt\n", "Rbt"},   {"Wrd12345678\n", "Wrd"},
        {"RCo 5\n", "RCo"}, {"ers\n", ""},
        {"RCO 5\n", ""},    {"Er\n", ""},
        {" Ers\n", ""},     {"Er\0s"s, ""},
        {"\n", ""},         {"Ersatz\n", "Ers"},
    };
    for (const auto& [text, command] : cases) {
        EXPECT_EQ(console_command(buffer_of(text).data()), command)
            << ::testing::PrintToString(text);
    }
}

// The argument is taken by position, index 4 to 11, from a line that was not split: the space
// among the eight bytes has to arrive as 0x20, and "cd" behind them is left out.
TEST(wrd_argument, characters_5_to_12_whatever_they_hold) {
    const std::array<std::uint8_t, 8> expected{0x01, 0x00, '\n', 0xFF, ' ', 'a', 'b', '\t'};
    EXPECT_EQ(wrd_argument(buffer_of("Wrd \x01\x00\n\xFF ab\tcd"s).data()), expected);
    // A short line gives its newline and the zeros behind it.
    EXPECT_EQ(wrd_argument(buffer_of("Wrd 12\n").data()),
              (std::array<std::uint8_t, 8>{'1', '2', '\n'}));
}

// The message is 0x01, three command characters, four data bytes, the CRC high byte first and
// 0x04. The CRC covers the data bytes alone: for 00 'a' 'b' 'c' it is 0x9DD6, the same as for
// "abc", since a leading zero byte leaves a CRC that starts at 0 unchanged.
TEST(raw_report, seven_characters_become_command_and_data_bytes) {
    struct raw_case {
        const char* name;
        std::string line;
        std::array<std::uint8_t, 11> message;  // CRCs worked out bit by bit
    };
    const raw_case cases[] = {
        {"no space", "ABCdefg\n", {0x01, 'A', 'B', 'C', 'd', 'e', 'f', 'g', 0x5E, 0x75, 0x04}},
        {"fourth character a space becomes data 0x00",
         "Ers abc\n",
         {0x01, 'E', 'r', 's', 0x00, 'a', 'b', 'c', 0x9D, 0xD6, 0x04}},
        {"digits", "xyz4567\n", {0x01, 'x', 'y', 'z', '4', '5', '6', '7', 0x21, 0xCA, 0x04}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const app_report report = build_raw_report(split_as_the_console_does(c.line).line.data());
        // Starts all zero, so the comparison also demands zeros in bytes 13 to 61, between the
        // message and the tail.
        app_report expected{};
        expected[0] = 0x61;
        expected[1] = 0x01;
        std::copy(c.message.begin(), c.message.end(), expected.begin() + 2);
        expected[62] = 0x00;  // the pass-through alone has no tail tag
        expected[63] = 0xD4;
        EXPECT_EQ(report, expected);
    }
}

// Positions count in characters of the wide string. Twenty-nine U+00E9 and "BL" are 31 characters
// and match; as UTF-8 those 29 would take 58 bytes and push the marker beyond the limit of 32.
TEST(product_string, bootloader_marker_within_the_first_32_characters) {
    const std::wstring thirty(30, L'x');
    const std::wstring thirty_one(31, L'x');
    const std::pair<std::wstring, bool> cases[] = {
        {L"Brantix BL", true},
        {L"BLdevice", true},
        {L"Brantix bl", false},
        {L"Brantix Bl", false},
        {L"", false},
        {thirty + L"BL", true},           // "BL" at characters 31 and 32
        {thirty_one + L"BL", false},      // "BL" begins at the 32nd character
        {L"B\u014C", false},              // a narrowing that kept the low byte would read "BL"
        {L"\u00E9\u00E9\u00E9BL", true},  // one byte per character keeps the positions
        {std::wstring(29, L'\u00E9') + L"BL", true},
    };
    for (const auto& [product, bootloader] : cases) {
        EXPECT_EQ(product_says_bootloader(product.c_str()), bootloader) << product.size();
    }
    EXPECT_FALSE(product_says_bootloader(nullptr));
}

// The result is a count, and the text need not be terminated: 40 characters into a 32-byte array
// give 32, which leaves no room for a zero behind them.
TEST(product_string, non_ascii_becomes_question_mark) {
    std::array<char, 32> out{};
    const std::size_t count = narrow_product_string(L"Ab\u00E9\u4E2D-", out);
    EXPECT_EQ(std::string(out.data(), count),
              "Ab?"
              "?-");
    EXPECT_EQ(narrow_product_string(std::wstring(40, L'z').c_str(), out), 32u);
}

// An argument that names no mode still stores MODE_ANY, and prints nothing; null and the empty
// string count among these. The letters are lower case only, and what follows the first is
// ignored.
TEST(mode_letter, first_character_of_the_argument_only) {
    struct mode_case {
        const char* argument;
        const char* printed;
        std::int32_t mode;
    };
    const mode_case cases[] = {
        {nullptr, "", MODE_ANY},
        {"", "", MODE_ANY},
        {"b", "waiting for bootloader\n", MODE_BOOTLOADER},
        {"bootloader please", "waiting for bootloader\n", MODE_BOOTLOADER},
        {"m", "waiting for main\n", MODE_MAIN},
        {"main", "waiting for main\n", MODE_MAIN},
        {"B", "", MODE_ANY},
        {"Main", "", MODE_ANY},
        {"x", "", MODE_ANY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument ? c.argument : "(none)");
        wanted_mode = MODE_MAIN + MODE_BOOTLOADER;  // a value no case leaves behind
        testing::internal::CaptureStdout();
        apply_mode_letter(c.argument);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(wanted_mode.load(), c.mode);
    }
    // wanted_mode outlives the test, so the last case's value must not carry over into later ones.
    wanted_mode = MODE_ANY;
}
}  // namespace
