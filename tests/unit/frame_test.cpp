// The boot_frame encoder and reply decoder, and send_frame's slicing and pacing. Expected
// frames are worked out by hand from the frame rules (SOH, payload and crc16 low byte first,
// DLE before 01/04/10, EOT).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bootlink.h"
#include "fake_hid.h"
#include "profile.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// These are the three marker values of the frame format; each one inside a payload or checksum
// costs an extra DLE byte.
bool stuffable(std::uint8_t b) {
    return b == 0x01 || b == 0x04 || b == 0x10;
}

// The payload is given without its checksum, which the encoder adds itself; frame is the complete
// result from SOH to EOT.
struct encode_case {
    const char* name;
    bytes payload;
    bytes frame;
};

// In the first case the command 01 becomes 10 01, and the checksum 0x1021 goes out as 21 and then
// 10 10, because its high byte is a marker too. One payload byte thus turns into a frame of seven.
const encode_case encode_cases[] = {
    {"read request: command and checksum high byte stuffed",
     {0x01},
     {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
    {"erase", {0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
    {"reboot", {0x08}, {0x01, 0x08, 0x08, 0x81, 0x04}},
    {"program frame with one extended address record",
     {0x03, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD},
     {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x1D, 0x00, 0xDD, 0x85, 0x79, 0x04}},
    {"program frame of the two-record example",
     {0x03, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD, 0x00, 0x00, 0x00, 0x01, 0xFF},
     {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x1D, 0x00, 0xDD, 0x00, 0x00, 0x00, 0x10, 0x01,
      0xFF, 0x46, 0xF9, 0x04}},
    {"CRC request of the verification example",
     {0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0, 0xD8, 0x00, 0x00, 0x57, 0x86},
     {0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0, 0xD8, 0x00, 0x00, 0x57, 0x86, 0xDA, 0xE5,
      0x04}},
};

TEST(encode_boot_frame, known_frames) {
    for (const encode_case& c : encode_cases) {
        SCOPED_TRACE(c.name);
        bytes out(100, 0xEE);
        const std::size_t length = encode_boot_frame(c.payload, out);
        // This has to be an ASSERT: the lines below use the length as an index into out.
        ASSERT_EQ(length, c.frame.size());
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), c.frame);
        EXPECT_EQ(out[length], 0xEE);  // nothing written past the frame
    }
}

TEST(encode_boot_frame, checksum_bytes_are_stuffed_like_payload) {
    // Payload 0x01 has checksum 0x1021: its high byte 0x10 is stuffed. Search further payloads
    // whose checksum holds each marker value in either byte.
    for (std::uint8_t marker : {0x01, 0x04, 0x10}) {
        // Pass 0 looks for the marker in the low checksum byte, pass 1 in the high one.
        for (int which = 0; which < 2; ++which) {
            bool found = false;
            // The counter is wider than 16 bits so that it can reach 65536 and end the search; its
            // two halves become the last two payload bytes.
            for (unsigned v = 0; v < 65536 && !found; ++v) {
                const bytes payload{0x07, static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v)};
                // With no marker in the payload, any DLE in the result can only come from the
                // checksum.
                if (std::any_of(payload.begin(), payload.end(), stuffable)) continue;
                const std::uint16_t crc = crc16(payload);
                const std::uint8_t low = crc & 0xFF, high = crc >> 8;
                // The other checksum byte must be free of markers, so that exactly one DLE is
                // expected and its position is certain.
                if ((which == 0 ? low : high) != marker || stuffable(which == 0 ? high : low)) {
                    continue;
                }
                found = true;
                // Built by hand in wire order, with the DLE directly before the byte it protects.
                // The frame has eight bytes: SOH, three of payload, one DLE, two of checksum and
                // EOT.
                bytes expected{0x01, payload[0], payload[1], payload[2]};
                if (which == 0) expected.push_back(0x10);
                expected.push_back(low);
                if (which == 1) expected.push_back(0x10);
                expected.push_back(high);
                expected.push_back(0x04);
                bytes out(20);
                const std::size_t length = encode_boot_frame(payload, out);
                out.resize(length);
                EXPECT_EQ(out, expected) << "marker " << int(marker) << " in byte " << which;
            }
            // Without this check a search that found no payload would pass without having tested
            // anything.
            EXPECT_TRUE(found);
        }
    }
}

TEST(encode_boot_frame, largest_always_fitting_payload) {
    const bytes payload(477, 0x10);
    // In the worst case every payload and checksum byte is doubled: 2 * (477 + 2) + 2 = 960, the
    // size of this area. Here the checksum needs no stuffing, which leaves 958.
    bytes out(960);
    EXPECT_EQ(encode_boot_frame(payload, out), 958u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[957], 0x04);
    // 477 stuffed DLEs, then 0x92 0x0F (the checksum 0x0F92, neither byte stuffed).
    EXPECT_EQ(out[955], 0x92);
    EXPECT_EQ(out[956], 0x0F);
}

TEST(encode_boot_frame, refuses_an_area_too_small_and_leaves_it_alone) {
    const bytes payload{0x03, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD};  // encodes to 13
    bytes out(12, 0xEE);
    EXPECT_EQ(encode_boot_frame(payload, out), 0u);
    // The encoder must notice the lack of room before it writes its first byte; a partly written
    // frame would show among the 0xEE bytes. An area of exactly 13 bytes is enough.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xEE; }));
    out.resize(13);
    EXPECT_EQ(encode_boot_frame(payload, out), 13u);
}

TEST(boot_frame, round_trip_of_random_payloads) {
    // The fixed seed gives the same payloads on every run, so a failing round can be repeated.
    std::mt19937 rng(99);
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 1 to 29. At 29 the worst case is 2 * (29 + 2) + 2 = 64 bytes, which
        // just fits the frame buffer below.
        bytes payload(1 + rng() % 29);
        // Markers are frequent on purpose.
        for (auto& b : payload)
            b = (rng() % 3 == 0) ? "\x01\x04\x10"[rng() % 3] : rng();
        bytes frame(64);
        const std::size_t length = encode_boot_frame(payload, frame);
        const std::uint16_t crc = crc16(payload);
        bytes expected = payload;
        expected.push_back(crc & 0xFF);
        expected.push_back(crc >> 8);
        const auto stuffed = std::count_if(expected.begin(), expected.end(), stuffable);
        // SOH and EOT add two bytes, and each marker among the payload and checksum bytes adds one
        // more.
        ASSERT_EQ(length, expected.size() + 2 + static_cast<std::size_t>(stuffed));

        bytes decoded(64);
        // The whole 64-byte buffer goes in, zeros behind the frame included, so the decoder has to
        // stop at the first EOT without a DLE before it. The checksum comes back as the last two
        // bytes.
        const std::size_t count = decode_boot_frame(frame, decoded);
        decoded.resize(count);
        EXPECT_EQ(decoded, expected);
    }
}

struct decode_case {
    const char* name;
    bytes report;
    std::size_t out_size;
    bytes decoded;
};

TEST(decode_boot_frame, reply_cases) {
    // The decoder passes on whatever lies between the start byte and EOT and does not judge it;
    // checksum bytes are returned like data. In the DLE case, 10 04 10 10 10 01 22 yields 04 10 01
    // 22. Bytes behind EOT, such as the 55 in the plain reply, are left out.
    const decode_case cases[] = {
        {"byte 0 is taken as SOH unseen, an EOT after it ends at once",
         {0xAA, 0x04, 0x34, 0x12, 0x04},
         64,
         {}},
        {"plain reply", {0x01, 0x84, 0x34, 0x12, 0x99, 0x04, 0x55}, 64, {0x84, 0x34, 0x12, 0x99}},
        {"DLE takes the next byte literally",
         {0x01, 0x10, 0x04, 0x10, 0x10, 0x10, 0x01, 0x22, 0x04},
         64,
         {0x04, 0x10, 0x01, 0x22}},
        {"zero bytes are data", {0x01, 0x00, 0x00, 0x00, 0x04}, 64, {0x00, 0x00, 0x00}},
        {"end of report ends the frame", {0x01, 0x11, 0x22}, 64, {0x11, 0x22}},
        {"DLE in the last byte escapes nothing", {0x01, 0x11, 0x10}, 64, {0x11}},
        {"output bound", {0x01, 0x11, 0x22, 0x33, 0x44, 0x04}, 2, {0x11, 0x22}},
        {"empty report", {}, 64, {}},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than the decoder is told about, as a guard against writing past the bound
        // it was given.
        bytes out(c.out_size + 1, 0xEE);
        const std::size_t count = decode_boot_frame(c.report, std::span(out).first(c.out_size));
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count)), c.decoded);
        EXPECT_EQ(out[c.out_size], 0xEE);
    }
}

// ---- send_frame --------------------------------------------------------------------------

class send_frame_test : public ::testing::Test {
protected:
    void SetUp() override { fake_hid::reset(); }
};

// A payload without marker bytes whose checksum holds none either: its frame is n + 4 bytes.
bytes unstuffed_payload(std::size_t n) {
    for (unsigned v = 0;; ++v) {
        bytes payload(n, 0x55);
        payload[0] = 0x07;
        // The last byte is varied, starting at 0x20, until both checksum bytes are free of
        // markers. The length stays n throughout; n has to be at least 2, or this line would
        // overwrite the 0x07.
        payload[n - 1] = static_cast<std::uint8_t>(0x20 + v);
        const std::uint16_t crc = crc16(payload);
        if (!stuffable(crc & 0xFF) && !stuffable(crc >> 8)) return payload;
    }
}

struct slice_case {
    const char* name;
    bytes payload;
    std::size_t frame_length;
    std::size_t reports;
};

TEST_F(send_frame_test, frames_go_out_in_whole_zero_padded_reports) {
    // The number of reports is the frame length divided by 64 and rounded up: 65 bytes need 2, 958
    // need 15 and 1204 need 19. The 64-byte case shows that a full last report is not followed by
    // an empty one.
    const slice_case cases[] = {
        {"erase frame", {0x02}, 5, 1},
        {"frame of exactly 64 bytes", unstuffed_payload(60), 64, 1},
        {"frame of 65 bytes", unstuffed_payload(61), 65, 2},
        {"477 DLE bytes", bytes(477, 0x10), 958, 15},
        // Longer than any caller sends: still sent whole, never cut short.
        {"600 DLE bytes", bytes(600, 0x10), 1204, 19},
    };
    for (const slice_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_hid::reset();
        const auto begin = fake_hid::clock::now();
        send_frame(c.payload, fake_hid::device());
        const auto elapsed = fake_hid::clock::now() - begin;

        const auto reports = fake_hid::written_reports();
        ASSERT_EQ(reports.size(), c.reports);
        bytes wire;
        for (const auto& r : reports)
            wire.insert(wire.end(), r.begin(), r.end());

        // The payload and its checksum, low byte first, are what the frame carries.
        const std::uint16_t crc = crc16(c.payload);
        // One byte more room than payload and checksum need, so a decoder result that is too long
        // is noticed and not cut off at the right length.
        bytes carried(c.payload.size() + 3, 0xEE);
        ASSERT_EQ(decode_boot_frame(wire, carried), c.payload.size() + 2);
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), carried.begin()));
        EXPECT_EQ(carried[c.payload.size()], crc & 0xFF);
        EXPECT_EQ(carried[c.payload.size() + 1], crc >> 8);
        bytes frame(c.frame_length + 64);
        ASSERT_EQ(encode_boot_frame(c.payload, frame), c.frame_length);
        // The buffer began as zeros and is longer than the reports, so this shortens it and keeps
        // the zeros behind the frame: for 65 bytes, from 129 to 128.
        frame.resize(c.reports * 64);  // the zero padding of the last slice
        EXPECT_EQ(wire, frame);

        // A 5 ms pause after every report, the last one included.
        const auto& writes = fake_hid::state().writes;
        for (std::size_t i = 1; i < writes.size(); ++i) {
            EXPECT_GE(writes[i].at - writes[i - 1].at, 5ms);
        }
        // The gaps between writes cannot show the pause after the last report; the total time can.
        // The two seconds on top leave room for a busy machine.
        EXPECT_GE(elapsed, c.reports * 5ms);
        EXPECT_LT(elapsed, c.reports * 5ms + 2s);
    }
}

TEST_F(send_frame_test, a_failed_slice_does_not_stop_the_frame) {
    // Payload of 61 bytes: two reports. Every attempt at the first one fails.
    const bytes payload = unstuffed_payload(61);
    // Just enough failures to use up every attempt at the first slice. After that the list is
    // empty and the fake accepts writes again, so the second slice succeeds.
    fake_hid::state().write_results.assign(static_cast<std::size_t>(write_attempts), -1);
    testing::internal::CaptureStdout();
    send_frame(payload, fake_hid::device());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable to write()\nError: fake write failure\n");
    const auto reports = fake_hid::written_reports();
    ASSERT_EQ(reports.size(), 1u);   // the second slice went out
    EXPECT_EQ(reports[0][0], 0x04);  // EOT: the last byte of the 65-byte frame
    EXPECT_TRUE(
        std::all_of(reports[0].begin() + 1, reports[0].end(), [](auto b) { return b == 0; }));
}

TEST_F(send_frame_test, sends_nothing_without_a_payload) {
    const bytes payload(8, 0x02);
    // The span has a valid address but no length, so it is the length that must stop the send. The
    // second call shows that the same buffer does go out when its length is given.
    send_frame(std::span(payload).first(0), fake_hid::device());
    EXPECT_TRUE(fake_hid::state().writes.empty());
    send_frame(payload, fake_hid::device());
    EXPECT_EQ(fake_hid::state().writes.size(), 1u);
}

}  // namespace
