// The application report and message, and the request of every sender, byte for byte.
// CRC values are CRC-16/XMODEM worked out bit by bit (check value 0x31C3 for "123456789");
// 0x9BDC and 0x76B4 are the device's own "Red" and "RCo 1" messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "appcmd.h"
#include "bootlink.h"

namespace {
using bytes = std::vector<std::uint8_t>;

// Turns the report into the same type as the expected bytes, so the two compare directly and a
// mismatch prints both.
bytes to_vector(const app_report& report) {
    return bytes(report.begin(), report.end());
}

// A report that is zero everywhere but at the given positions.
bytes report_with(std::initializer_list<std::pair<std::size_t, bytes>> parts) {
    // The copy below has no bounds check: a part's position plus its length must stay within 64.
    // Where parts overlap, the later one wins.
    bytes report(64, 0);
    for (const auto& [at, part] : parts)
        std::copy(part.begin(), part.end(), report.begin() + at);
    return report;
}

// One message of 11 bytes: 0x01, three command bytes, four data bytes, the CRC high byte first,
// and 0x04.
struct message_case {
    const char* name;
    std::array<std::uint8_t, 3> command;
    std::array<std::uint8_t, 4> data;
    app_message expected;
};

// The cases pin down what the CRC covers. A command of 3D 11 01 with zero data still gives 0, and
// data 01 00 00 00 gives 0x76B4 behind FF FF FF here as well as behind 63 20 01 in the RCo test
// below. The third case fills command and data with 0x01, 0x04 and 0x10, which a boot frame would
// partly escape.
const message_case message_cases[] = {
    {"zero data gives a zero CRC",
     {0x3D, 0x11, 0x01},
     {0, 0, 0, 0},
     {0x01, 0x3D, 0x11, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x04}},
    {"Red data, CRC high byte first",
     {0x63, 0x20, 0x02},
     {0x03, 0, 0, 0},
     {0x01, 0x63, 0x20, 0x02, 0x03, 0, 0, 0, 0x9B, 0xDC, 0x04}},
    {"framing bytes in the data stay unescaped",
     {0x01, 0x04, 0x10},
     {0x01, 0x04, 0x10, 0x01},
     {0x01, 0x01, 0x04, 0x10, 0x01, 0x04, 0x10, 0x01, 0xB9, 0x26, 0x04}},
    {"CRC covers the data only",
     {0xFF, 0xFF, 0xFF},
     {0x01, 0, 0, 0},
     {0x01, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x76, 0xB4, 0x04}},
};

TEST(app_message, fields_and_crc_by_table) {
    for (const auto& c : message_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_app_message(c.command, c.data), c.expected);
    }
}

// With false the request is an application report: the message starts at byte 2, its CRC sits at
// bytes 10 and 11, and 0x04 at byte 12. With true the same function builds the short boot frame
// tested further down.
TEST(app_report, red_report_in_main_mode_reads_as_the_device_expects) {
    const bytes expected = report_with(
        {{0, {0x61, 0x01, 0x01, 0x63, 0x20, 0x02, 0x03, 0x00, 0x00, 0x00, 0x9B, 0xDC, 0x04}},
         {62, {0xD4, 0xD4}}});
    EXPECT_EQ(to_vector(build_red_request(false)), expected);
}

// At 11 bytes a message, the first fills bytes 2 to 12 and the second bytes 13 to 23. Zero data
// keeps both CRCs at zero, so the expected parts need only framing and commands. The first
// argument lands at byte 1 and the second at byte 62, ahead of the fixed 0xD4.
TEST(app_report, messages_follow_each_other_from_byte_two) {
    const std::array<app_message, 2> messages{
        build_app_message(std::array<std::uint8_t, 3>{'a', 'b', 'c'},
                          std::array<std::uint8_t, 4>{0, 0, 0, 0}),
        build_app_message(std::array<std::uint8_t, 3>{'d', 'e', 'f'},
                          std::array<std::uint8_t, 4>{0, 0, 0, 0})};
    const bytes expected = report_with({{0, {0x61, 0x07, 0x01, 'a', 'b', 'c'}},
                                        {12, {0x04, 0x01, 'd', 'e', 'f'}},
                                        {23, {0x04}},
                                        {62, {0x42, 0xD4}}});
    EXPECT_EQ(to_vector(build_app_report(0x07, 0x42, messages)), expected);
}

// Four messages end before byte 2 + 4 * 11 = 46. A fifth would occupy bytes 46 to 56, so the test
// wants zeros from there up to the tail at 62.
TEST(app_report, a_fifth_message_never_reaches_the_tail) {
    std::array<app_message, 5> messages{};
    // With 0xEE in the command and data places, a stray piece of the fifth message would show up
    // as non-zero.
    messages.fill(build_app_message(std::array<std::uint8_t, 3>{0xEE, 0xEE, 0xEE},
                                    std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
    const app_report report = build_app_report(0x05, 0x33, messages);
    EXPECT_TRUE(
        std::all_of(report.begin() + 46, report.begin() + 62, [](auto b) { return b == 0; }));
    EXPECT_EQ(report[62], 0x33);
    EXPECT_EQ(report[63], 0xD4);
}

// Value 1 makes the data 01 00 00 00 with CRC 0x76B4; value 0 leaves data and CRC all zero. The
// command's last byte, 0x01, is what separates these requests from Red, which has 0x02 there.
TEST(query_requests, rco_carries_the_value_as_first_data_byte) {
    const bytes rco0 = report_with(
        {{0, {0x61, 0x01, 0x01, 0x63, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}},
         {62, {0xD4, 0xD4}}});
    const bytes rco1 = report_with(
        {{0, {0x61, 0x01, 0x01, 0x63, 0x20, 0x01, 0x01, 0x00, 0x00, 0x00, 0x76, 0xB4, 0x04}},
         {62, {0xD4, 0xD4}}});
    EXPECT_EQ(to_vector(build_rco_request(0)), rco0);
    EXPECT_EQ(to_vector(build_rco_request(1)), rco1);
}

// A boot frame has neither the 0x61 start nor the tail of an application report: it is 0x01, the
// payload, the CRC low byte first, and 0x04, with zeros up to byte 63.
TEST(query_requests, boot_frames_of_rbt_and_red_are_zero_padded) {
    // Worked out by hand: payload 0x08 has CRC 0x8108, payload 0x01 has CRC 0x1021; 0x01 and
    // 0x10 are escaped with 0x10.
    EXPECT_EQ(to_vector(build_rbt_request()), report_with({{0, {0x01, 0x08, 0x08, 0x81, 0x04}}}));
    // Payload 0x01 goes out as 10 01. Its CRC 0x1021 follows as 21 and then 10 10, since the high
    // byte equals the escape byte itself.
    EXPECT_EQ(to_vector(build_red_request(true)),
              report_with({{0, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}}}));
}

// The CRC runs over 0x07 and the eight argument bytes, and just its low byte, 0xBE, is kept as the
// tenth byte.
TEST(query_requests, wrd_payload_ends_in_the_low_crc_byte_of_its_first_nine) {
    const std::array<std::uint8_t, 8> argument{'1', '2', '3', '4', '5', '6', '7', '8'};
    const auto payload = build_wrd_payload(argument);
    const std::array<std::uint8_t, 10> expected{0x07, 0x31, 0x32, 0x33, 0x34,
                                                0x35, 0x36, 0x37, 0x38, 0xBE};
    EXPECT_EQ(payload, expected);
}

// Selector 0x1203 becomes 12 03 at bytes 4 and 5. It lies in the command, outside the CRC, so data
// and CRC stay zero and the next non-zero byte is the 0x04 at byte 12.
TEST(upload_requests, selector_goes_high_byte_first_behind_the_equals_sign) {
    const bytes expected =
        report_with({{0, {0x61, 0x01, 0x01, 0x3D, 0x12, 0x03}}, {12, {0x04}}, {62, {0x31, 0xD4}}});
    EXPECT_EQ(to_vector(build_upl_request(0x1203)), expected);
}

// Low bytes run from 0x01 to 0x19, which is 25 values, so index 24 ends the row of 0x11 and index
// 25 starts the row of 0x12. Five rows make 125 selectors; the ten from 0x1110 to 0x1119 are
// dropped, which leaves 115.
TEST(upload_requests, selectors_run_low_byte_inner_and_skip_zero) {
    const auto selectors = upl_selectors();
    EXPECT_EQ(selectors.front(), 0x1101);
    EXPECT_EQ(selectors[24], 0x1119);
    EXPECT_EQ(selectors[25], 0x1201);
    EXPECT_EQ(selectors.back(), 0x1519);
    EXPECT_TRUE(std::is_sorted(selectors.begin(), selectors.end()));
    EXPECT_TRUE(std::none_of(selectors.begin(), selectors.end(),
                             [](std::uint16_t s) { return (s & 0xFF) == 0 || (s & 0xFF) > 0x19; }));
    // 115 answers of 7 bytes make the 805-byte file.
    EXPECT_EQ(std::count_if(selectors.begin(), selectors.end(), upl_answer_kept), 115);
}

// The pairs sit on both edges of the gap: 0x110F is kept and 0x1110 is not. 0x1210 and 0x1519 show
// that the low byte alone doesn't decide.
TEST(upload_requests, only_answers_to_selectors_1110_to_1119_are_dropped) {
    const std::pair<std::uint16_t, bool> cases[] = {
        {0x1101, true}, {0x110F, true}, {0x1110, false}, {0x1119, false},
        {0x1201, true}, {0x1210, true}, {0x1519, true}};
    for (const auto& [selector, kept] : cases) {
        EXPECT_EQ(upl_answer_kept(selector), kept) << std::hex << selector;
    }
}

// The 28 bytes make four records of seven. In each, the first three take the command's place and
// the last four the data's, so the first CRC, 0x2751, covers A3 to A6 only. Bytes 46 to 61 stay
// zero.
TEST(download_block, four_records_at_bytes_2_13_24_35_and_zero_filler) {
    // Block bytes 0xA0..0xBB; each record's CRC worked out bit by bit over its last four bytes.
    std::array<std::uint8_t, 28> block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(0xA0 + i);
    const bytes expected = report_with({
        {0, {0x61, 0x05}},
        {2, {0x01, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x27, 0x51, 0x04}},
        {13, {0x01, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xF3, 0xE4, 0x04}},
        {24, {0x01, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xBB, 0xFB, 0x04}},
        {35, {0x01, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xF3, 0x0A, 0x04}},
        {62, {0x33, 0xD4}},
    });
    EXPECT_EQ(to_vector(build_dow_block(block)), expected);
}

// Both file bytes fall into the first record's command place, which the CRC leaves out, so that
// CRC is zero although the record isn't empty.
TEST(download_block, short_record_keeps_its_bytes_then_zeros) {
    // The second block of a 30-byte file: bytes 28 and 29, then nothing.
    std::array<std::uint8_t, 28> block{};
    block[0] = 0x41;
    block[1] = 0x42;
    const bytes empty_message{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04};
    const bytes expected = report_with({{0, {0x61, 0x05, 0x01, 0x41, 0x42}},
                                        {12, {0x04}},
                                        {13, empty_message},
                                        {24, empty_message},
                                        {35, empty_message},
                                        {62, {0x33, 0xD4}}});
    EXPECT_EQ(to_vector(build_dow_block(block)), expected);
}

// Zero records keep their 0x01 and 0x04: nothing in the report marks them as unused.
TEST(download_block, all_zero_block_is_four_empty_messages) {
    const app_report report = build_dow_block(std::array<std::uint8_t, 28>{});
    const bytes empty_message{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04};
    const bytes expected = report_with({{0, {0x61, 0x05}},
                                        {2, empty_message},
                                        {13, empty_message},
                                        {24, empty_message},
                                        {35, empty_message},
                                        {62, {0x33, 0xD4}}});
    EXPECT_EQ(to_vector(report), expected);
}

// The exact test wants a zero byte right after OK; the prefix test accepts whatever follows. Both
// are case sensitive and take the letters in this order at the very start.
TEST(download_answer, exact_and_prefix_tests_are_apart) {
    struct answer_case {
        bytes start;
        bool exact;
        bool prefix;
    };
    const answer_case cases[] = {
        {{'O', 'K', 0}, true, true},     {{'O', 'K', '!'}, false, true},
        {{'O', 'K', '\n'}, false, true}, {{'O', 0, 'K'}, false, false},
        {{'o', 'k', 0}, false, false},   {{}, false, false},
        {{'K', 'O', 0}, false, false},
    };
    for (const auto& c : cases) {
        // The rest of the answer stays zero, so the case with no start bytes is an all-zero answer
        // and fails both tests.
        answer_bytes answer{};
        std::copy(c.start.begin(), c.start.end(), answer.begin());
        SCOPED_TRACE(std::string(c.start.begin(), c.start.end()));
        EXPECT_EQ(answer_is_ok(answer), c.exact);
        EXPECT_EQ(answer_starts_with_ok(answer), c.prefix);
    }
}
}  // namespace
