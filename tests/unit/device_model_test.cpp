// Tests of the simulated device's model on its own: it is the oracle of the e2e tests, so its
// frame codec, flash placement and answers are checked against known values first (its CRC with
// every other crc16, in the unit tests' crc16 suite).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "byte_patterns.h"
#include "device_model.h"
#include "intel_hex_writer.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Delivers the payload as one complete frame with a matching CRC and gathers the answers to its
// reports in order. The model keeps its state between calls, so address bases, flash and counters
// carry over; a frame that must arrive damaged has to be built and split by the test itself.
std::vector<sim_answer> send_payload(device_model& model, const bytes& payload) {
    std::vector<sim_answer> answers;
    for (const sim_report& report : split_into_reports(sim_encode_frame(payload))) {
        const auto got = model_receive(model, report);
        answers.insert(answers.end(), got.begin(), got.end());
    }
    return answers;
}

bytes program_payload(const std::vector<bytes>& records) {
    bytes payload{0x03};
    for (const bytes& record : records)
        payload.insert(payload.end(), record.begin(), record.end());
    return payload;
}

// One 11-byte application message: 0x01, three command bytes, four data bytes, CRC, 0x04. Unlike a
// boot frame it has fixed places and no stuffing, and its CRC covers the data alone and goes high
// byte first. `command` needs at least three characters and `data` four, as both are indexed
// without a check.
std::array<std::uint8_t, 11> app_message(const std::string& command, const bytes& data) {
    std::array<std::uint8_t, 11> message{0x01};
    for (std::size_t i = 0; i < 3; ++i)
        message[1 + i] = static_cast<std::uint8_t>(command[i]);
    for (std::size_t i = 0; i < 4; ++i)
        message[4 + i] = data[i];
    const std::uint16_t crc = sim_crc16(std::span(message).subspan(4, 4));
    message[8] = static_cast<std::uint8_t>(crc >> 8);
    message[9] = static_cast<std::uint8_t>(crc & 0xFF);
    message[10] = 0x04;
    return message;
}

// Message m starts at 2 + 11 * m, so the fourth fills bytes 35 to 45. Five fit in front of the
// tail at byte 62; a sixth would reach byte 67, past the end of the report.
sim_report app_report(std::uint8_t kind, std::uint8_t tail,
                      const std::vector<std::array<std::uint8_t, 11>>& messages) {
    sim_report report{};
    report[0] = 0x61;
    report[1] = kind;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::copy(messages[m].begin(), messages[m].end(), report.begin() + 2 + 11 * m);
    }
    report[62] = tail;
    report[63] = 0xD4;
    return report;
}

std::string answer_text(const sim_answer& answer, std::size_t from, std::size_t count) {
    return std::string(answer.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       answer.bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

struct frame_case {
    bytes payload;
    bytes frame;
};

// Payload 01 has stuffing in both places: the byte itself goes out as 10 01, and its CRC 0x1021 as
// 21 then 10 10. The final 04 is bare, which is how the decoder knows it as the end.
TEST(device_model_frame, encodes_with_stuffing_and_decodes_back) {
    // Worked by hand from the frame rules: SOH, payload, crc16 low byte first, DLE before each
    // 0x01/0x04/0x10, EOT.
    const frame_case cases[] = {
        {{0x01}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
        {{0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
        {{0x08}, {0x01, 0x08, 0x08, 0x81, 0x04}},
        {{0x03, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD},
         {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x1D, 0x00, 0xDD, 0x85, 0x79, 0x04}},
    };
    for (const frame_case& item : cases) {
        EXPECT_EQ(sim_encode_frame(item.payload), item.frame);
        // The decoder's result still carries the two CRC bytes behind the payload, so its length
        // must not be taken for the payload's.
        bytes expected = item.payload;
        const std::uint16_t crc = sim_crc16(item.payload);
        expected.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        expected.push_back(static_cast<std::uint8_t>(crc >> 8));
        // Decoding starts after the SOH and stops at the unescaped EOT, before the padding.
        bytes padded(item.frame.begin() + 1, item.frame.end());
        padded.insert(padded.end(), {0x00, 0x00, 0x07});
        EXPECT_EQ(sim_decode_frame(padded), expected);
    }
}

TEST(device_model_identity, product_string_tells_the_mode) {
    device_model model;
    model_set_mode(model, sim_mode::bootloader);
    EXPECT_NE(model_product_string(model).find("BL"), std::string::npos);
    model_set_mode(model, sim_mode::main);
    EXPECT_EQ(model_product_string(model).find("BL"), std::string::npos);
    model.product_override = "Custom bl";
    EXPECT_EQ(model_product_string(model), "Custom bl");
}

TEST(device_model_flash, programs_records_across_frames_and_reports) {
    device_model model;
    bytes data(16);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0x10 + i);
    // Ten 16-byte records make a frame longer than one report; the linear base set in the first
    // frame still holds for the second.
    std::vector<bytes> first{hex_record_bytes(0x04, 0x0000, {0x1D, 0x00})};
    // Nine data records at offsets 0x0000 to 0x0080 fill flash bytes 0 to 143. With 21 bytes a
    // record, 7 for the address record and the command byte, the payload is 197 bytes before
    // stuffing, so the model must join several reports.
    for (std::uint16_t r = 0; r < 9; ++r)
        first.push_back(hex_record_bytes(0x00, r * 16, data));
    const bytes first_payload = program_payload(first);
    ASSERT_GT(sim_encode_frame(first_payload).size(), 64u);
    EXPECT_TRUE(send_payload(model, first_payload).empty());  // programming is not answered
    EXPECT_TRUE(send_payload(model, program_payload({hex_record_bytes(0x00, 0x0200, {0xAB, 0xCD}),
                                                     hex_record_bytes(0x01, 0x0000, {})}))
                    .empty());
    EXPECT_EQ(model.program_frames, 2);
    EXPECT_EQ(model.bad_frames, 0);
    EXPECT_EQ(model.bad_records, 0);
    for (std::size_t r = 0; r < 9; ++r) {
        EXPECT_TRUE(std::equal(data.begin(), data.end(), model.flash.begin() + 16 * r)) << r;
    }
    EXPECT_EQ(model.flash[144], 0xFF);
    EXPECT_EQ(model.flash[0x200], 0xAB);
    EXPECT_EQ(model.flash[0x201], 0xCD);

    EXPECT_TRUE(send_payload(model, {0x02}).empty());
    EXPECT_EQ(model.erase_count, 1);
    EXPECT_EQ(std::count(model.flash.begin(), model.flash.end(), 0xFF),
              static_cast<std::ptrdiff_t>(sim_flash_size));
}

// The bases replace one another: after the segment record nothing is left of 0x9D00, and the later
// linear record in turn ends the segment base. That makes the last address 0x9D0FFFFF, index
// 0xFFFFF, the final byte of the flash.
TEST(device_model_flash, places_by_address_bases_and_drops_damaged_input) {
    device_model model;
    // 0x9D00 and 0x1D00 reach the same place (bit 31 is set); a segment base of 0x1000 gives
    // 0x80010010, below the window: nothing is written there.
    send_payload(
        model, program_payload(
                   {hex_record_bytes(0x04, 0, {0x9D, 0x00}), hex_record_bytes(0x00, 0x0010, {0x11}),
                    hex_record_bytes(0x02, 0, {0x10, 0x00}), hex_record_bytes(0x00, 0x0010, {0x22}),
                    hex_record_bytes(0x04, 0, {0x9D, 0x0F}),
                    hex_record_bytes(0x00, 0xFFFF, {0x33, 0x44})}));
    EXPECT_EQ(model.flash[0x10], 0x11);
    EXPECT_EQ(std::count(model.flash.begin(), model.flash.end(), 0x22), 0);
    EXPECT_EQ(model.flash[0xFFFFF], 0x33);  // the second byte would lie past the window

    bytes damaged = hex_record_bytes(0x00, 0x0020, {0x55});
    // Only the record's checksum is wrong; the frame around it gets a matching CRC over the
    // altered bytes. So the record check has to catch it, not the frame check.
    damaged.back() ^= 0xFF;
    send_payload(model, program_payload({damaged}));
    EXPECT_EQ(model.bad_records, 1);
    EXPECT_EQ(model.flash[0x20], 0xFF);

    // Here the record is good and the frame is not: its reports go in directly, because
    // send_payload would compute a fresh, matching CRC. The byte changed is the one before the
    // closing EOT, in the high half of the CRC.
    bytes frame = sim_encode_frame(program_payload({hex_record_bytes(0x00, 0x0030, {0x66})}));
    frame[frame.size() - 2] ^= 0x01;  // break the frame's crc16
    for (const sim_report& report : split_into_reports(frame))
        model_receive(model, report);
    EXPECT_EQ(model.bad_frames, 1);
    EXPECT_EQ(model.flash[0x30], 0xFF);
}

// A request is 0x04, then start address, length and the host's CRC, each low byte first: F0 D8 00
// 00 is 0xD8F0 or 55536 bytes, 57 86 is 0x8657. The model notes the host's value but answers from
// its own flash; the second half sends 0 there and still expects the real CRC.
TEST(device_model_flash, crc_request_answers_the_crc_of_its_own_flash) {
    device_model model;
    // Worked example: 55536 erased bytes from 0x9D000000 have the crc16 0x8657.
    const bytes request{0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0, 0xD8, 0x00, 0x00, 0x57, 0x86};
    auto answers = send_payload(model, request);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].delay, model.crc_reply_delay);
    ASSERT_EQ(answers[0].bytes[0], 0x01);
    const bytes decoded = sim_decode_frame(std::span(answers[0].bytes).subspan(1));
    ASSERT_GE(decoded.size(), 3u);
    EXPECT_EQ(decoded[0], 0x04);
    EXPECT_EQ(decoded[1], 0x57);
    EXPECT_EQ(decoded[2], 0x86);
    ASSERT_EQ(model.crc_requests.size(), 1u);
    EXPECT_EQ(model.crc_requests[0].start, 0x9D000000u);
    EXPECT_EQ(model.crc_requests[0].length, 55536u);
    EXPECT_EQ(model.crc_requests[0].host_crc, 0x8657);

    // A CRC byte that is a marker goes out after a DLE: find a one-byte flash content whose
    // crc16 holds 0x10 and check the reply carries it stuffed and decodes to it.
    for (int value = 0; value < 256; ++value) {
        const std::uint8_t byte = static_cast<std::uint8_t>(value);
        const std::uint16_t crc = sim_crc16(std::span(&byte, 1));
        // Passes over values whose CRC has no 0x10 in either half. The value 0 gives 0x0000; the
        // value 1 gives 0x1021, so the search ends there with 0x10 as the high byte.
        if ((crc & 0xFF) != 0x10 && (crc >> 8) != 0x10) continue;
        model.flash[0] = byte;
        answers =
            send_payload(model, {0x04, 0x00, 0x00, 0x00, 0x9D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
        ASSERT_EQ(answers.size(), 1u);
        const auto& reply = answers[0].bytes;
        EXPECT_NE(std::search_n(reply.begin(), reply.end(), 1, 0x10), reply.end());
        const bytes crc_bytes = sim_decode_frame(std::span(reply).subspan(1));
        ASSERT_GE(crc_bytes.size(), 3u);
        // The shift binds tighter than the OR: byte 1 is the low half, byte 2 the high half.
        EXPECT_EQ(crc_bytes[1] | crc_bytes[2] << 8, crc) << "flash byte " << value;
        return;
    }
    FAIL() << "no one-byte content with a 0x10 CRC byte";
}

TEST(device_model_queries, answers_red_rbt_wrd_in_both_modes) {
    for (const sim_mode mode : {sim_mode::bootloader, sim_mode::main}) {
        device_model model;
        model_set_mode(model, mode);
        const char* version = mode == sim_mode::bootloader ? sim_boot_version : sim_main_version;
        auto answers = send_payload(model, {0x01});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answer_text(answers[0], 3, 8), version);

        answers = send_payload(model, {0x08});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answer_text(answers[0], 2, 9), sim_reboot_text);

        bytes wrd{0x07, '1', '2', '3', '4', '5', '6', '7', '8'};
        // The command has a check byte of its own, the low half of the CRC over 0x07 and the eight
        // characters; sim_encode_frame then adds the frame's CRC over all ten bytes.
        wrd.push_back(static_cast<std::uint8_t>(sim_crc16(wrd) & 0xFF));
        answers = send_payload(model, wrd);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answer_text(answers[0], 2, 8), "12345678");

        const sim_report red = app_report(0x01, 0xD4, {app_message("c \x02", {3, 0, 0, 0})});
        answers = model_receive(model, red);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answer_text(answers[0], 3, 8), version);
    }
}

TEST(device_model_queries, red_in_main_mode_answers_the_application_version) {
    struct version_case {
        sim_mode mode;
        std::string app_version;
        std::string answered;  // "Red" answer bytes 3..10
    };
    // The version fills a fixed eight bytes: "A1" is padded with six zeros. In the bootloader
    // app_version has no effect, as the last row shows.
    const version_case cases[] = {
        {sim_mode::main, sim_main_version, sim_main_version},
        {sim_mode::main, "APP 7.01", "APP 7.01"},
        {sim_mode::main, "A1", std::string("A1\0\0\0\0\0\0", 8)},
        {sim_mode::bootloader, "APP 7.01", sim_boot_version},
    };
    const sim_report red = app_report(0x01, 0xD4, {app_message("c \x02", {3, 0, 0, 0})});
    for (const version_case& c : cases) {
        SCOPED_TRACE(c.app_version);
        device_model model;
        model.app_version = c.app_version;
        model_set_mode(model, c.mode);
        // Both forms of the request: the boot frame and the application message.
        for (const auto& answers : {send_payload(model, {0x01}), model_receive(model, red)}) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answer_text(answers[0], 0, 3), "Red");
            EXPECT_EQ(answer_text(answers[0], 3, 8), c.answered);
        }
    }
}

// 0x08 leaves a restart pending in the model, and model_take_restart hands it over and clears it.
// Without a valid application the unit still restarts, but back into the bootloader. With
// sim_reboot_off, or in the main firmware, it answers and stays put. A delay of 0 is still a
// restart, so it must not be mixed up with sim_reboot_off.
TEST(device_model_restart, rbt_in_the_bootloader_restarts_into_a_valid_application) {
    struct restart_case {
        const char* name;
        sim_mode mode;
        bool app_valid;
        std::chrono::milliseconds reboot_delay;
        bool damaged;  // the frame's crc16 broken
        std::optional<sim_mode> restart;
    };
    using enum sim_mode;
    constexpr auto normal = sim_default_reboot_delay;
    const restart_case cases[] = {
        {"valid application", bootloader, true, normal, false, main},
        {"no valid application", bootloader, false, normal, false, bootloader},
        {"no delay", bootloader, true, std::chrono::milliseconds(0), false, main},
        {"reboot off", bootloader, true, sim_reboot_off, false, std::nullopt},
        {"damaged frame", bootloader, true, normal, true, std::nullopt},
        {"main firmware", main, true, normal, false, std::nullopt},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        device_model model;
        model.app_valid = c.app_valid;
        model.reboot_delay = c.reboot_delay;
        model_set_mode(model, c.mode);
        bytes frame = sim_encode_frame(bytes{0x08});
        // The frame is 01 08 08 81 04. Flipping the lowest bit makes the high CRC byte 0x80, which
        // is no marker, so the frame still ends at its EOT and fails by its CRC alone.
        if (c.damaged) frame[frame.size() - 2] ^= 0x01;
        std::vector<sim_answer> answers;
        for (const sim_report& report : split_into_reports(frame)) {
            const auto got = model_receive(model, report);
            answers.insert(answers.end(), got.begin(), got.end());
        }
        // The answer comes all the same, before the restart.
        ASSERT_EQ(answers.size(), c.damaged ? 0u : 1u);
        if (!c.damaged) {
            EXPECT_EQ(answer_text(answers[0], 2, 9), sim_reboot_text);
        }
        EXPECT_EQ(model.restarts, c.restart ? 1 : 0);
        EXPECT_EQ(model_take_restart(model), c.restart);
        EXPECT_EQ(model_take_restart(model), std::nullopt);  // taken once
        EXPECT_EQ(model.mode, c.mode);  // the host moves it, once it is off the bus
    }

    // A unit put into a mode from outside has no restart left to come.
    device_model model;
    send_payload(model, {0x08});
    // The model was in the bootloader already, the mode a new one starts in. Setting the same mode
    // again still has to drop the pending restart.
    model_set_mode(model, sim_mode::bootloader);
    EXPECT_EQ(model_take_restart(model), std::nullopt);
}

// Erase and program commands are unanswered in the bootloader too, so their empty results prove
// little; the untouched counter and flash do. The CRC request is answered there, so for it the
// silence itself is the proof.
TEST(device_model_flash, main_firmware_ignores_flash_commands) {
    device_model model;
    model_set_mode(model, sim_mode::main);
    EXPECT_TRUE(send_payload(model, {0x02}).empty());
    EXPECT_TRUE(send_payload(model, program_payload({hex_record_bytes(0x00, 0, {0x12})})).empty());
    EXPECT_TRUE(send_payload(model, {0x04, 0, 0, 0, 0x9D, 1, 0, 0, 0, 0, 0}).empty());
    EXPECT_EQ(model.erase_count, 0);
    EXPECT_EQ(model.flash[0], 0xFF);
}

// The three command bytes carry content as well, so each message stores 7 bytes and a block of
// four stores 28. The data holds 0x01, 0x10 and 0x04: markers are not stuffed here and must be
// stored as they are.
TEST(device_model_app, download_blocks_are_acknowledged_and_stored) {
    device_model model;
    model_set_mode(model, sim_mode::main);
    std::vector<std::array<std::uint8_t, 11>> messages;
    bytes expected;
    for (std::uint8_t r = 0; r < 4; ++r) {
        const bytes data{static_cast<std::uint8_t>(r), 0x01, 0x10, 0x04};
        messages.push_back(app_message(std::string{'a', 'b', static_cast<char>('0' + r)}, data));
        expected.insert(expected.end(), {'a', 'b', static_cast<std::uint8_t>('0' + r)});
        expected.insert(expected.end(), data.begin(), data.end());
    }
    auto answers = model_receive(model, app_report(0x05, 0x33, messages));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answer_text(answers[0], 0, 3), std::string("OK\0", 3));
    EXPECT_EQ(model.downloaded, expected);

    messages[2][8] ^= 0xFF;  // a damaged message: the block is refused and not stored
    answers = model_receive(model, app_report(0x05, 0x33, messages));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answer_text(answers[0], 0, 2), "OK");
    // Still the 28 bytes of the first block: one bad message makes the model drop all four, the
    // three good ones included.
    EXPECT_EQ(model.downloaded.size(), 28u);
    EXPECT_EQ(model.bad_messages, 1);
}

TEST(device_model_app, upload_rco_and_raw_commands) {
    device_model model;
    model_set_mode(model, sim_mode::main);
    // The second and third command bytes are the selector, high byte first, 0x1207; the answer is
    // the bare record, which opens with the same two bytes.
    const sim_report upload = app_report(0x01, 0x31, {app_message("=\x12\x07", {0, 0, 0, 0})});
    auto answers = model_receive(model, upload);
    ASSERT_EQ(answers.size(), 1u);
    const auto record = model_upload_record(0x1207);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), answers[0].bytes.begin()));
    EXPECT_EQ(record[0], 0x12);
    EXPECT_EQ(record[1], 0x07);
    EXPECT_NE(model_upload_record(0x1208), record);
    EXPECT_EQ(model.upload_selectors, std::vector<std::uint16_t>{0x1207});

    // This command gets no answer; its effect shows in rco_values, which takes the first data byte
    // as a number, 7, not as the digit '7'.
    EXPECT_TRUE(model_receive(model, app_report(0x01, 0xD4, {app_message("c \x01", {7, 0, 0, 0})}))
                    .empty());
    EXPECT_EQ(model.rco_values, std::vector<int>{7});

    answers =
        model_receive(model, app_report(0x01, 0x00, {app_message("Xyz", {'1', '2', '3', '4'})}));
    ASSERT_EQ(answers.size(), 1u);
    // The explicit length 8 makes the zero behind the echoed command part of the comparison.
    EXPECT_EQ(answer_text(answers[0], 0, 8), std::string("ACK Xyz\0", 8));
}

}  // namespace
