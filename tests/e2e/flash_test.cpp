// "Ers", "Upg", "Vrf" and "Rdf" against the simulated bootloader: what reaches the device's
// flash, the frames on the wire, the verification's verdicts and the drain of stale answers.
// Frames are checked with the device model's own codec and CRC, not the program's.
#include <vector>

#include "fixture.h"
#include "intel_hex_writer.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// `data` at 0x9D000000: under the linear address 0x1D00, in 16-byte records.
std::string hex_image(const bytes& data) {
    return hex_image_text(data, 0x9D000000);
}

// The frames written to the device after its first report (the erase), each decoded by the
// model's codec and checked against the model's CRC; gives the payloads.
std::vector<bytes> program_payloads(const sim_host& host, int device) {
    const auto written = sim_written(host, device);
    bytes wire;
    for (std::size_t i = 1; i < written.size(); ++i) {
        wire.insert(wire.end(), written[i].bytes.begin(), written[i].bytes.end());
    }
    std::vector<bytes> payloads;
    for (std::size_t at = 0; at < wire.size();) {
        EXPECT_EQ(wire[at], 0x01) << "every frame starts a report";
        const auto rest = std::span(wire).subspan(at + 1);
        bytes frame = sim_decode_frame(rest);
        EXPECT_GE(frame.size(), 3u);
        if (frame.size() < 3) break;
        const std::uint16_t crc = frame[frame.size() - 2] | (frame[frame.size() - 1] << 8);
        frame.resize(frame.size() - 2);
        EXPECT_EQ(sim_crc16(frame), crc);
        // Skip to the report after the one holding this frame's EOT.
        const std::size_t encoded = sim_encode_frame(frame).size();
        at += (encoded + 63) / 64 * 64;
        payloads.push_back(frame);
    }
    return payloads;
}

class flash_e2e : public flashlink_e2e, public ::testing::WithParamInterface<deliverable> {
protected:
    int connect() {
        const int device = plug(sim_setup(sim_mode::bootloader));
        start({"b"}, GetParam());
        EXPECT_NE(read_until(program, "HID Terminal Started \n->"), "");
        return device;
    }

    // Runs one console line; gives everything it printed up to the next prompt.
    std::string command(const std::string& line) {
        send_line(program, line);
        return read_until(program, "->", 60s);
    }
};

TEST_P(flash_e2e, program_then_verify_the_same_file) {
    const int device = connect();
    const bytes data = pattern_bytes(20000);
    const auto path = scratch("image.hex");
    write_file(path, hex_image(data));

    EXPECT_EQ(command("Upg " + path.string()), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
    const bytes flash = from_model(device, &device_model::flash);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    EXPECT_EQ(flash[data.size()], 0xFF);
    EXPECT_EQ(from_model(device, &device_model::erase_count), 1);
    EXPECT_EQ(from_model(device, &device_model::program_frames), 126);  // 1252 records
    EXPECT_EQ(from_model(device, &device_model::bad_frames), 0);
    EXPECT_EQ(from_model(device, &device_model::bad_records), 0);

    EXPECT_EQ(command("Vrf " + path.string()), "Vrf|CRC Successful\n->");
    const auto requests = from_model(device, &device_model::crc_requests);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].start, 0x9D000000u);
    EXPECT_EQ(requests[0].length, 20000u - 10000u);
    EXPECT_EQ(requests[0].host_crc, requests[0].device_crc);

    // One byte of the file changed after programming: the flash no longer matches.
    bytes changed = data;
    changed[1234] ^= 0x01;
    const auto changed_path = scratch("changed.hex");
    write_file(changed_path, hex_image(changed));
    EXPECT_EQ(command("Vrf " + changed_path.string()), "Vrf|CRC Failed\n->");

    close_program();
}

TEST_P(flash_e2e, two_record_file_on_the_wire) {
    const int device = connect();
    const auto path = scratch("two.hex");
    write_file(path, ":020000041D00DD\n:00000001FF\n");
    EXPECT_EQ(command("Upg " + path.string()), "Ers|Flash Erased\nUpg|Flash Programmed\n->");

    const auto written = sim_written(*host, device);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].bytes, report_of("\x01\x02\x42\x20\x04"));
    EXPECT_EQ(written[0].length, 65u);
    EXPECT_EQ(written[0].report_id, 0x00);
    const char frame[] =
        "\x01\x03\x02\x00\x00\x10\x04\x1D\x00\xDD\x00\x00\x00\x10\x01\xFF\x46\xF9\x04";
    EXPECT_EQ(written[1].bytes, report_of(std::string_view(frame, sizeof frame - 1)));
    // The frame's report follows the erase at once: no answer is awaited.
    EXPECT_LT(written[1].time - written[0].time, 1s);
}

TEST_P(flash_e2e, records_go_ten_to_a_frame) {
    const int device = connect();
    struct count_case {
        int records;
        std::vector<int> frames;
    };
    const count_case cases[] = {{25, {10, 10, 5}}, {20, {10, 10}}, {3, {3}}};
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.records);
        std::string text;
        for (int i = 0; i < c.records; ++i) {
            text += hex_record(hex_data, static_cast<std::uint16_t>(16 * i), pattern_bytes(16));
            if (i % 4 == 0) text += "\r\n";  // blank lines do not count
        }
        const auto path = scratch("records.hex");
        write_file(path, text);
        sim_clear_record(*host);
        EXPECT_EQ(command("Upg " + path.string()), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
        std::vector<int> counts;
        for (const bytes& payload : program_payloads(*host, device)) {
            EXPECT_EQ(payload[0], 0x03);
            int count = 0;
            for (std::size_t at = 1; at < payload.size(); at += 5u + payload[at])
                ++count;
            counts.push_back(count);
        }
        EXPECT_EQ(counts, c.frames);
    }
    EXPECT_EQ(from_model(device, &device_model::bad_records), 0);
}

TEST_P(flash_e2e, verification_drains_stale_answers_first) {
    const int device = connect();
    const auto path = scratch("image.hex");
    write_file(path, hex_image(pattern_bytes(12000)));
    command("Upg " + path.string());

    // Answers nobody read, one of them a CRC reply that would not match.
    const auto stale_crc = sim_encode_frame(bytes{0x04, 0x12, 0x34});
    sim_inject_input(*host, device, report_of(stale_crc));
    sim_inject_input(*host, device, report_of("stale"));
    sim_inject_input(*host, device, report_of("older"));
    EXPECT_EQ(command("Vrf " + path.string()), "Vrf|CRC Successful\n->");
    EXPECT_EQ(sim_queued_input(*host, device), 0u);

    // A stale reply that carries the very CRC the program computes does not make a success for
    // a file the flash does not hold.
    const auto other = scratch("other.hex");
    bytes other_data = pattern_bytes(12000);
    other_data[100] ^= 0xFF;
    write_file(other, hex_image(other_data));
    EXPECT_EQ(command("Vrf " + other.string()), "Vrf|CRC Failed\n->");
    const std::uint16_t other_crc = from_model(device, &device_model::crc_requests).back().host_crc;
    const auto misleading =
        sim_encode_frame(bytes{0x04, static_cast<std::uint8_t>(other_crc & 0xFF),
                               static_cast<std::uint8_t>(other_crc >> 8)});
    sim_inject_input(*host, device, report_of(misleading));
    EXPECT_EQ(command("Vrf " + other.string()), "Vrf|CRC Failed\n->");
}

TEST_P(flash_e2e, firmware_file_from_the_header_tool) {
    const std::filesystem::path tool =
        std::filesystem::path(program_path(deliverable::flashlink)).parent_path() /
        "flashlink_header";
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "flashlink_header is not built";
    const int device = connect();

    const auto hex = scratch("plain.hex");
    const std::string plain = hex_image(pattern_bytes(11000));
    write_file(hex, plain);
    const auto firmware = scratch("firmware.fw");
    child_process writer =
        start_child(*host, tool.string(),
                    {"--product", "Pump 3", "--firmware", "v2.31", "--date", "2024-05-01",
                     "--comment", "100% tested", hex.string(), firmware.string()});
    EXPECT_EQ(expect_exit(writer), 0);

    const std::string lines = std::to_string(std::count(plain.begin(), plain.end(), '\n'));
    EXPECT_EQ(command("Rdf " + firmware.string()),
              "Rdf|l|" + lines +
                  "\nRdf|p|Pump 3\nRdf|f|v2.31\nRdf|d|2024-05-01\n"
                  "Rdf|c|100% tested\n" +
                  lines + "\nData size match\n->");
    // The header line is no record: the file programs and verifies like the plain one.
    EXPECT_EQ(command("Upg " + firmware.string()), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
    EXPECT_EQ(command("Vrf " + firmware.string()), "Vrf|CRC Successful\n->");
    EXPECT_EQ(from_model(device, &device_model::bad_records), 0);
}

INSTANTIATE_TEST_SUITE_P(both, flash_e2e,
                         ::testing::Values(deliverable::flashlink, deliverable::flashlink_legacy),
                         deliverable_param_name);

}  // namespace
