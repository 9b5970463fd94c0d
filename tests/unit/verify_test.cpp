// Image verification: laying HEX files into the image, the range rule, the CRC request and the
// reply decoding, then "Vrf" against the in-process device stand-in. Expected values are worked
// out by hand from the verification rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bootlink.h"
#include "fake_hid.h"
#include "test_files.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using file_ptr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// One buffer serves the whole test program, so each lay() overwrites what the one before it left.
// It starts as zeros, not in the erased state, and nothing resets it between tests.
std::vector<std::uint8_t>& image() {
    static std::vector<std::uint8_t> buffer(image_size);
    return buffer;
}

covered_range lay(const std::string& content) {
    const std::string path = test_files::write("lay.hex", content);
    file_ptr file(std::fopen(path.c_str(), "rb"), &std::fclose);
    return lay_hex_file(file.get(), image_span(image()));
}

// `address` must lie inside the image window. A lower one would wrap in the unsigned subtraction
// and index far outside the buffer.
std::uint8_t at(std::uint32_t address) {
    return image()[address - image_base];
}

// 16-byte records of `value` covering [from, from + length), under the linear address `upper`.
std::string filled(std::uint16_t upper, std::uint16_t from, std::size_t length,
                   std::uint8_t value) {
    std::string text = linear_record(upper);
    for (std::size_t done = 0; done < length; done += 16) {
        // The last record carries only what is left: for 9996 bytes, 624 full records cover 9984
        // and one of 12 follows.
        const std::size_t n = std::min<std::size_t>(16, length - done);
        // A record holds a 16-bit offset and only one linear record is written, so from + length
        // must not pass 0x10000. Beyond that the cast wraps and the data lands at the start of the
        // same 64 KiB.
        text += hex_record(0x00, static_cast<std::uint16_t>(from + done), bytes(n, value));
    }
    return text;
}

// All sixteen values differ, so one probed byte tells which part of the record landed there. None
// is 0xFF, the erased value, so each one counts as touched.
const bytes sample{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

// `lowest` is the first covered address and `highest` the one after the last: 16 bytes at
// 0x9D000100 give 0x9D000100 and 0x9D000110. Without data in the window they stay at 0xFFFFFFFF
// and 0.
struct lay_case {
    const char* name;
    std::string content;
    std::uint32_t lowest;
    std::uint32_t highest;
    std::uint32_t probe;  // an address to look at
    std::uint8_t value;   // what the image holds there
};

TEST(lay_hex_file, records_land_where_their_addresses_say) {
    // 0x1D000100 with bit 31 set is 0x9D000100, so this must give the same range as the case
    // written with 0x9D00.
    const std::string upper_1d00 = linear_record(0x1D00) + hex_record(0, 0x0100, sample);
    // The edge cases follow from the sample's order. At 0x9CFFFFF8 the first eight bytes fall
    // below the window, so 0x9D000000 holds the ninth, 0x99. At 0x9D0FFFF8 only the first eight
    // fit, so the last image byte is the eighth, 0x88. In the segment case 0x1000 * 16 + 0x10 is
    // 0x10010, and bit 31 makes it 0x80010010.
    const lay_case cases[] = {
        {"no data", end_record(), 0xFFFFFFFF, 0, 0x9D000000, 0xFF},
        {"linear 0x9D00", linear_record(0x9D00) + hex_record(0, 0x0100, sample), 0x9D000100,
         0x9D000110, 0x9D00010F, 0x0F},
        {"linear 0x1D00 names the same flash (bit 31 set)", upper_1d00, 0x9D000100, 0x9D000110,
         0x9D000100, 0x11},
        {"records at 0x9FC00000 and up are neither copied nor counted",
         linear_record(0x1FC0) + hex_record(0, 0, sample) + linear_record(0x1FFF) +
             hex_record(0, 0xFFF0, sample),
         0xFFFFFFFF, 0, 0x9D000000, 0xFF},
        {"segment 0x1000, offset 0x10: 0x80010010, below the window, adds nothing",
         segment_record(0x1000) + hex_record(0, 0x0010, sample), 0xFFFFFFFF, 0, 0x9D000010, 0xFF},
        {"a segment record clears the linear base",
         linear_record(0x9D00) + segment_record(0) + hex_record(0, 0x10, sample), 0xFFFFFFFF, 0,
         0x9D000010, 0xFF},
        {"a linear record clears the segment base",
         segment_record(0x1000) + linear_record(0x9D00) + hex_record(0, 0x10, sample), 0x9D000010,
         0x9D000020, 0x9D000010, 0x11},
        {"type 05 between records keeps the bases",
         linear_record(0x9D00) + hex_record(0, 0x0000, sample) +
             hex_record(0x05, 0, bytes{0x9D, 0x00, 0x10, 0x00}) + hex_record(0, 0x0010, sample),
         0x9D000000, 0x9D000020, 0x9D000011, 0x22},
        {"end record in the middle: reading goes on",
         linear_record(0x9D00) + end_record() + hex_record(0, 0x4000, sample), 0x9D004000,
         0x9D004010, 0x9D004000, 0x11},
        {"cut at the window's low edge: only bytes inside count",
         linear_record(0x9CFF) + hex_record(0, 0xFFF8, sample), 0x9D000000, 0x9D000008, 0x9D000000,
         0x99},
        {"cut at the window's high edge", linear_record(0x9D0F) + hex_record(0, 0xFFF8, sample),
         0x9D0FFFF8, 0x9D100000, 0x9D0FFFFF, 0x88},
        {"wholly above the window, below 0x9FC00000",
         linear_record(0x9D10) + hex_record(0, 0, sample), 0xFFFFFFFF, 0, 0x9D0FFFFF, 0xFF},
        {"a later record overwrites an earlier one",
         linear_record(0x9D00) + hex_record(0, 0x20, sample) + hex_record(0, 0x24, bytes{0x5A}),
         0x9D000020, 0x9D000030, 0x9D000024, 0x5A},
        {"a short line: bytes it lacks read as zero", linear_record(0x9D00) + ":04002000AABB\n",
         0x9D000020, 0x9D000024, 0x9D000022, 0x00},
        {"CR LF lines", "\r\n:020000049D003D\r\n:0400300001020304BE\r\n", 0x9D000030, 0x9D000034,
         0x9D000033, 0x04},
    };
    for (const lay_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeros are put in first so that an 0xFF found afterwards can only come from lay_hex_file,
        // which has to erase the whole image before it lays records. Without this, the erased
        // bytes of the previous case could hide a missing erase.
        std::fill(image().begin(), image().end(), 0x00);
        const covered_range covered = lay(c.content);
        EXPECT_EQ(covered.lowest, c.lowest);
        EXPECT_EQ(covered.highest, c.highest);
        EXPECT_EQ(at(c.probe), c.value);
        // Nothing but the covered bytes differs from the erased state.
        std::size_t touched = 0;
        for (std::uint8_t b : image())
            touched += b != 0xFF;
        // An upper bound, because a gap or an 0xFF data byte inside the range counts as untouched.
        // With no data, highest - lowest would wrap to 1, so that case is given 0 explicitly.
        EXPECT_LE(touched, c.highest > c.lowest ? c.highest - c.lowest : 0);
    }
}

TEST(lay_hex_file, linear_1d00_and_9d00_give_the_same_request) {
    // Cuts off the leading linear record so that the same data can follow either base. This relies
    // on linear_record giving text of the same length for each value.
    const std::string body = filled(0x1D00, 0, 20000, 0x3C).substr(linear_record(0).size());
    const covered_range a = lay(linear_record(0x1D00) + body);
    // Has to be taken before the second lay(), which writes into the same buffer. It spans all
    // 20000 bytes laid, more than the 10000 the request would ask for, so a difference anywhere in
    // the data shows.
    const std::uint16_t crc_a = crc16(std::span(image()).first(20000));
    const covered_range b = lay(linear_record(0x9D00) + body);
    const std::uint16_t crc_b = crc16(std::span(image()).first(20000));
    ASSERT_TRUE(crc_range_of(a) && crc_range_of(b));
    EXPECT_EQ(build_crc_request(*crc_range_of(a), crc_a),
              build_crc_request(*crc_range_of(b), crc_b));
}

// `start` and `length` count only when `requested` is true.
struct range_case {
    const char* name;
    covered_range covered;
    bool requested;
    std::uint32_t start;
    std::uint32_t length;
};

TEST(crc_range_of, start_end_and_length_rule) {
    // The start is rounded down to a multiple of 4, the end grows by its own remainder modulo 4,
    // and the length is their distance less 10000. For 0x9D000002 to 0x9D004001 the start becomes
    // 0x9D000000, the end 0x9D004002, and 16386 - 10000 gives 6386. A distance below 10000 yields
    // no request, while exactly 10000 yields one of length 0.
    const range_case cases[] = {
        {"worked example: 64 KiB", {0x9D000000, 0x9D010000}, true, 0x9D000000, 55536},
        {"lowest rounded down, end grows by its remainder",
         {0x9D000002, 0x9D004001},
         true,
         0x9D000000,
         6386},
        {"end remainder 2", {0x9D000000, 0x9D004002}, true, 0x9D000000, 0x4004 - 10000},
        {"end remainder 3", {0x9D000000, 0x9D004003}, true, 0x9D000000, 0x4006 - 10000},
        {"exactly 10000 bytes", {0x9D000000, 0x9D000000 + 10000}, true, 0x9D000000, 0},
        {"9996 bytes", {0x9D000000, 0x9D000000 + 9996}, false, 0, 0},
        {"9997 bytes: the end grows by 1, still short",
         {0x9D000000, 0x9D000000 + 9997},
         false,
         0,
         0},
        {"9999 bytes: the end grows by 3, past 10000",
         {0x9D000000, 0x9D000000 + 9999},
         true,
         0x9D000000,
         2},
        {"no data", {}, false, 0, 0},
        {"whole window", {0x9D000000, 0x9D100000}, true, 0x9D000000, 0x100000 - 10000},
        {"end past the window: the compared range stays inside",
         {0x9D0F0001, 0x9D0FFFFF},
         true,
         0x9D0F0000,
         0x10002 - 10000},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<crc_range> range = crc_range_of(c.covered);
        ASSERT_EQ(range.has_value(), c.requested);
        if (!range) continue;
        EXPECT_EQ(range->start, c.start);
        EXPECT_EQ(range->length, c.length);
        // The grown end may pass the window, as 0x9D0FFFFF + 3 = 0x9D100002 does, but the 10000
        // taken off brings the compared range back inside the image.
        EXPECT_LE(range->start - image_base + range->length, image_size);
    }
}

TEST(build_crc_request, worked_example_byte_for_byte) {
    std::fill(image().begin(), image().end(), 0x00);
    const covered_range covered = lay(filled(0x9D00, 0, 0x10000, 0xFF));
    EXPECT_EQ(covered.lowest, 0x9D000000u);
    EXPECT_EQ(covered.highest, 0x9D010000u);
    const crc_range range = *crc_range_of(covered);
    // first() fits only because this range starts at image_base; another start would need an
    // offset into the image. The CRC covers the 55536 requested bytes, not the 65536 laid.
    const std::uint16_t crc = crc16(std::span(image()).first(range.length));
    EXPECT_EQ(crc, 0x8657);
    const auto payload = build_crc_request(range, crc);
    // Command 0x04, then start, length and CRC, each low byte first: 0x9D000000 is 00 00 00 9D,
    // 55536 = 0xD8F0 is F0 D8 00 00, and 0x8657 is 57 86.
    EXPECT_EQ(bytes(payload.begin(), payload.end()),
              (bytes{0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0, 0xD8, 0x00, 0x00, 0x57, 0x86}));

    report_bytes report{};
    encode_boot_frame(payload, report);
    // The frame opens with 0x01 and closes with 0x04, so the command byte 0x04 inside it is sent
    // as 0x10 0x04. DA E5 is the checksum, and the rest of the 64-byte report must be zero.
    bytes expected{0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0,
                   0xD8, 0x00, 0x00, 0x57, 0x86, 0xDA, 0xE5, 0x04};
    expected.resize(64, 0);
    EXPECT_EQ(bytes(report.begin(), report.end()), expected);
}

struct reply_case {
    const char* name;
    bytes report;
    std::uint16_t crc;
};

TEST(decode_crc_reply, device_crc_low_byte_first) {
    // The CRC is taken from the second and third decoded bytes. In the stuffed case 10 04, 10 04,
    // 10 01 decode to 04, 04, 01, so the low byte is 0x04, the high byte 0x01 and the result
    // 0x0104. An unescaped 0x04 ends the reply, which leaves a high byte that never came at zero
    // and the 0x99 behind it unread.
    const reply_case cases[] = {
        {"plain", {0x01, 0x10, 0x04, 0x57, 0x86, 0x33, 0x44, 0x04}, 0x8657},
        {"first decoded byte not examined", {0x01, 0x84, 0x57, 0x86, 0x04}, 0x8657},
        {"low byte 0x00", {0x01, 0x10, 0x04, 0x00, 0x86, 0x33, 0x44, 0x04}, 0x8600},
        {"0x10 sent as DLE 0x10", {0x01, 0x10, 0x04, 0x10, 0x10, 0x86, 0x04}, 0x8610},
        {"0x01 and 0x04 sent stuffed", {0x01, 0x10, 0x04, 0x10, 0x04, 0x10, 0x01, 0x04}, 0x0104},
        {"nothing came", {}, 0x0000},
        {"reply ends after the low byte", {0x01, 0x10, 0x04, 0x57, 0x04, 0x99}, 0x0057},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed first because the reports are shorter than the buffer; "nothing came" is
        // therefore an answer of zeros only.
        answer_bytes answer{};
        std::copy(c.report.begin(), c.report.end(), answer.begin());
        EXPECT_EQ(decode_crc_reply(answer), c.crc);
    }
}

// ---- verify_flash through the device stand-in -----------------------------------------------

class verify_command : public ::testing::Test {
protected:
    void SetUp() override { fake_hid::reset(); }

    // Returns what verify_flash printed; what it sent and read stays in fake_hid's state for the
    // test to check afterwards. GoogleTest allows one stdout capture at a time, so run() must not
    // be called inside another.
    std::string run(const std::string& content) {
        const std::string path = test_files::write("verify.hex", content);
        testing::internal::CaptureStdout();
        verify_flash(path.c_str(), fake_hid::device());
        return testing::internal::GetCapturedStdout();
    }
};

// The device's answer to a CRC request: the CRC frame of its reply, DLE-stuffed.
fake_hid::input_report crc_answer(std::uint16_t crc) {
    // Low byte first, as decode_crc_reply expects: 0x8657 becomes 04 57 86 before framing.
    const std::array<std::uint8_t, 3> reply{0x04, static_cast<std::uint8_t>(crc & 0xFF),
                                            static_cast<std::uint8_t>(crc >> 8)};
    fake_hid::input_report report;
    encode_boot_frame(reply, report.bytes);
    return report;
}

// The 64 KiB worked example, for which the program asks for 55536 bytes with CRC 0x8657. An answer
// holding any other CRC must fail.
const std::string example_file = filled(0x9D00, 0, 0x10000, 0xFF) + end_record();

TEST_F(verify_command, matching_device_crc_is_successful) {
    fake_hid::state().answers.push_back(crc_answer(0x8657));
    EXPECT_EQ(run(example_file), "Vrf|CRC Successful\n");
    const auto reports = fake_hid::written_reports();
    ASSERT_EQ(reports.size(), 1u);
    // The same frame as in the worked example of build_crc_request, here as it reaches the device.
    const bytes head{0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0,
                     0xD8, 0x00, 0x00, 0x57, 0x86, 0xDA, 0xE5, 0x04};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reports[0].begin()));
    EXPECT_EQ(fake_hid::state().plain_reads, 100);  // the drain
    // One read with a timeout: the wait for the answer, made apart from the plain reads of the
    // drain.
    EXPECT_EQ(fake_hid::state().read_timeouts.size(), 1u);
}

TEST_F(verify_command, outcomes) {
    struct outcome_case {
        const char* name;
        std::vector<fake_hid::input_report> stale;  // queued before the request
        std::vector<fake_hid::input_report> answer;
        const char* output;
    };
    // The stale matching reply shows why the drain matters: without it, the queued 0x8657 would be
    // taken for the answer and hide the real 0x1234. The failed read carries 57 86 in its data,
    // yet its count of -1 must make it a failure.
    const outcome_case cases[] = {
        {"other CRC", {}, {crc_answer(0x8658)}, "Vrf|CRC Failed\n"},
        {"stale replies are drained first",
         {crc_answer(0x0000), crc_answer(0x1111), fake_hid::reply({0x4F, 0x4B})},
         {crc_answer(0x8657)},
         "Vrf|CRC Successful\n"},
        {"a stale matching reply does not count",
         {crc_answer(0x8657)},
         {crc_answer(0x1234)},
         "Vrf|CRC Failed\n"},
        {"silent device", {}, {}, "waiting...\nVrf|CRC Failed\n"},
        {"failed read",
         {},
         {fake_hid::reply({0x01, 0x04, 0x57, 0x86}, -1)},
         "Unable to read()\nVrf|CRC Failed\n"},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case of the loop needs its own reset.
        fake_hid::reset();
        // `queued` can be read at once, so the drain takes it; `answers` is held back until the
        // program has written its request.
        fake_hid::state().queued.assign(c.stale.begin(), c.stale.end());
        fake_hid::state().answers.assign(c.answer.begin(), c.answer.end());
        EXPECT_EQ(run(example_file), c.output);
    }
}

// A range of exactly 10000 bytes asks for length 0, whose CRC is 0. An answer that never came
// also reads as CRC 0, but it verified nothing: it is a failure, not a success.
TEST_F(verify_command, no_answer_is_never_a_success) {
    const std::string file = filled(0x9D00, 0, 10000, 0x42);
    // A real answer that carries CRC 0 must succeed, which sets it apart from the missing answers
    // below.
    fake_hid::state().answers.push_back(crc_answer(0x0000));
    EXPECT_EQ(run(file), "Vrf|CRC Successful\n");
    ASSERT_EQ(fake_hid::written_reports().size(), 1u);
    const auto request = fake_hid::written_reports()[0];
    // 01, 10 04, start 00 00 00 9D, length 00 00 00 00, CRC 00 00, checksum, 04.
    EXPECT_EQ(
        bytes(request.begin(), request.begin() + 13),
        (bytes{0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x9D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // 0 stands for a device that stays silent, with no answer set up, and -1 for a read that
    // fails.
    for (int count : {0, -1}) {
        fake_hid::reset();
        if (count < 0) fake_hid::state().answers.push_back(fake_hid::reply({}, -1));
        const std::string output = run(file);
        // Searched for rather than compared whole, because the line printed before it depends on
        // how the answer went missing.
        EXPECT_NE(output.find("Vrf|CRC Failed\n"), std::string::npos) << count;
        EXPECT_EQ(output.find("Successful"), std::string::npos) << count;
    }
}

TEST_F(verify_command, short_range_asks_nothing_and_fails) {
    // 9996 bytes stay under 10000 even after rounding; the other three files put no data in the
    // window at all.
    for (const std::string& file : {filled(0x9D00, 0, 9996, 0x42), std::string(), end_record(),
                                    linear_record(0x1FC0) + hex_record(0, 0, sample)}) {
        fake_hid::reset();
        EXPECT_EQ(run(file), "Vrf|CRC Failed\n");
        // The range is judged before the device is touched: no request, no drain and no wait for
        // an answer.
        EXPECT_TRUE(fake_hid::state().writes.empty());
        EXPECT_EQ(fake_hid::state().plain_reads, 0);
        EXPECT_TRUE(fake_hid::state().read_timeouts.empty());
    }
}

TEST_F(verify_command, missing_file_prints_nothing_and_sends_nothing) {
    const std::string missing = (test_files::folder() / "absent.hex").string();
    // One capture spans both calls, so neither the absent file nor the null path may print, not
    // even a "Vrf" line.
    testing::internal::CaptureStdout();
    verify_flash(missing.c_str(), fake_hid::device());
    verify_flash(nullptr, fake_hid::device());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fake_hid::state().writes.empty());
}

}  // namespace
