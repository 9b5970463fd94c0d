// The console as a front end drives it: raw pass-through on the wire, line splitting, lines that
// run nothing, the end of input, and a lost link that makes the program search and reconnect.
// Each scenario runs against both deliverables; they differ here only in write attempts.
#include <algorithm>
#include <vector>

#include "fixture.h"

namespace {
using namespace std::string_literals;

constexpr char main_connected[] =
    "Brantix App \nBrantix Device Connected\nHID Terminal Started \n->";
constexpr char main_reconnected[] = "Connected in Main mode \nHID Terminal Started \n->";

// The report of the raw pass-through for command bytes `command` and data bytes `data`, built
// here with the simulated device's own CRC, a bit-by-bit one apart from the program's table.
sim_report raw_report(const std::string& command, const std::string& data) {
    sim_report report{};
    report[0] = 0x61;
    report[1] = 0x01;
    report[2] = 0x01;
    std::copy(command.begin(), command.end(), report.begin() + 3);
    std::copy(data.begin(), data.end(), report.begin() + 6);
    const std::uint16_t crc = sim_crc16(std::span<const std::uint8_t>(report).subspan(6, 4));
    report[10] = static_cast<std::uint8_t>(crc >> 8);
    report[11] = static_cast<std::uint8_t>(crc & 0xFF);
    report[12] = 0x04;
    report[63] = 0xD4;  // tail tag 0x00 at byte 62
    return report;
}

// A device plugged or swapped while the program polls can be caught half-way by one discovery
// pass, which then fails with its line (no open, or an entry still without its product string);
// the next pass connects. Such lines are taken out where a test plugs during the search.
std::string without_failed_passes(const std::string& output) {
    return without_lines(output, {"unable to open device\n", "Problemo\n"});
}

int write_attempts_of(deliverable which) {
    return which == deliverable::flashlink ? 10 : 1;
}

class console_e2e : public flashlink_e2e, public ::testing::WithParamInterface<deliverable> {
protected:
    // A device in main mode, the program connected to it and at its first prompt.
    int connect_main() {
        const int device = plug(sim_setup(sim_mode::main));
        start({}, GetParam());
        EXPECT_EQ(read_until(program, "->"), main_connected);
        return device;
    }
};

TEST_P(console_e2e, seven_characters_go_to_the_device_and_its_answer_is_printed) {
    const int device = connect_main();
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), "ACK ABC\n->");
    // Worked example: CRC-16/XMODEM of "defg" is 0x5E75, high byte first.
    sim_report expected = raw_report("ABC", "defg");
    EXPECT_EQ(expected[10], 0x5E);
    EXPECT_EQ(expected[11], 0x75);
    EXPECT_EQ(wire_reports(*host, device), std::vector<sim_report>{expected});
    close_program();
}

TEST_P(console_e2e, a_seven_character_command_line_runs_the_command_then_goes_raw) {
    const int device = plug(sim_setup(sim_mode::bootloader));
    start({}, GetParam());
    read_until(program, "->");
    send_line(program, "Ers abc");
    EXPECT_EQ(read_until(program, "->"), "Ers|Flash Erased\nACK Ers\n->");
    const auto reports = wire_reports(*host, device);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0][0], 0x01);  // the erase frame first
    // The space that ended the command word is a zero data byte.
    EXPECT_EQ(reports[1], raw_report("Ers", "\0abc"s));
    close_program();
}

TEST_P(console_e2e, a_long_line_is_read_in_pieces_of_99_characters) {
    const int device = connect_main();
    // 106 characters: 99 without a newline (no pass-through), then 7 with it.
    send_line(program, std::string(99, 'a') + "bcdefgh");
    EXPECT_EQ(read_until(program, "ACK bcd\n->"), "->ACK bcd\n->");
    EXPECT_EQ(wire_reports(*host, device), std::vector<sim_report>{raw_report("bcd", "efgh")});
    close_program();
}

TEST_P(console_e2e, zero_bytes_inside_a_line_are_passed_through) {
    const int device = connect_main();
    send_text(program, "AB\0defg\n"s);
    EXPECT_EQ(read_until(program, "->"), "ACK AB\n->");
    EXPECT_EQ(wire_reports(*host, device), std::vector<sim_report>{raw_report("AB\0"s, "defg")});
    close_program();
}

TEST_P(console_e2e, lines_that_match_nothing_only_prompt_again) {
    const int device = connect_main();
    for (const char* line : {"", "ers", "Xy", "red 1", "  Ers"}) {
        SCOPED_TRACE(line);
        send_line(program, line);
        EXPECT_EQ(read_until(program, "->"), "->");
    }
    EXPECT_EQ(read_for(program, 200ms), "");
    EXPECT_TRUE(sim_written(*host, device).empty());
    close_program();
}

TEST_P(console_e2e, end_of_input_closes_the_program_like_666) {
    const int device = connect_main();
    send_line(program, "ABCdefg");
    read_until(program, "->");
    close_stdin(program);
    EXPECT_EQ(read_until(program, "Closing Device\n"), "Closing Device\n");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(program.output.substr(program.cursor), "");
    EXPECT_EQ(sim_written(*host, device).size(), 1u);
}

TEST_P(console_e2e, a_lost_device_resets_the_link_and_reconnects_without_asking_again) {
    start({}, GetParam());
    EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
              "Brantix App \nPlease connect a Brantix device\n");
    const int device = plug(sim_setup(sim_mode::main));
    // Plugged during the search: a pass may catch the entry before its USB strings are there
    // (HIDAPI then names it from the HID name), so only the end of the text is fixed.
    const std::string connected = without_failed_passes(read_until(program, "->"));
    EXPECT_TRUE(connected.ends_with(" Connected\nHID Terminal Started \n->")) << connected;

    sim_unplug(*host, device);
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "Unable to write()\nError: "), "Unable to write()\nError: ");
    read_until(program, "\n");  // HIDAPI's own text
    const auto failed = sim_failed_writes(*host, device);
    ASSERT_EQ(static_cast<int>(failed.size()), write_attempts_of(GetParam()));
    if (GetParam() == deliverable::flashlink) {
        // Nine pauses of 120 ms lie between the first and the last attempt.
        EXPECT_GE(failed.back() - failed.front(), 9 * 120ms);
        EXPECT_LT(failed.back() - failed.front(), 9 * 120ms + 5s);
    }

    // Searching again, without a prompt and without the please-connect line a second time.
    EXPECT_EQ(read_for(program, 400ms), "");
    sim_replug(*host, device, sim_mode::main);
    EXPECT_EQ(without_failed_passes(read_until(program, "->")), main_reconnected);
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), "ACK ABC\n->");
    close_program();
}

TEST_P(console_e2e, a_device_that_comes_back_in_the_other_mode_is_not_taken) {
    // Started without a device, so the one please-connect line of the run is behind us.
    start({}, GetParam());
    read_until(program, "Please connect a Brantix device\n");
    const int device = plug(sim_setup(sim_mode::main));
    read_until(program, "->");
    sim_unplug(*host, device);
    send_line(program, "ABCdefg");
    read_until(program, "Error: ");
    read_until(program, "\n");
    sim_replug(*host, device, sim_mode::bootloader);
    // The run waits for the mode of its first connection.
    EXPECT_EQ(without_failed_passes(read_for(program, 600ms)), "");
    sim_unplug(*host, device);
    sim_replug(*host, device, sim_mode::main);
    EXPECT_EQ(without_failed_passes(read_until(program, "->")), main_reconnected);
    close_program();
}

TEST_P(console_e2e, product_string_beyond_ascii_is_printed_whole) {
    sim_device_setup setup = sim_setup(sim_mode::main);
    setup.product = "Brantix Gerät";
    plug(setup);
    start({}, GetParam());
    EXPECT_EQ(read_until(program, "->"),
              "Brantix App \nBrantix Gerät Connected\nHID Terminal Started \n->");
    close_program();
}

TEST_P(console_e2e, only_the_accepted_product_ids_are_opened) {
    // The earlier build knew 0xF373 and 0xF374 only; 0xF375 counts as no device for it.
    plug(sim_setup(sim_mode::main, 0xF375));
    start({}, GetParam());
    if (GetParam() == deliverable::flashlink) {
        EXPECT_EQ(read_until(program, "->"), main_connected);
        close_program();
    } else {
        EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
                  "Brantix App \nPlease connect a Brantix device\n");
        EXPECT_EQ(read_for(program, 500ms), "");
    }
}

TEST_P(console_e2e, with_0xF375_listed_first_the_earlier_build_takes_the_next_device) {
    const int first = plug(sim_setup(sim_mode::main, 0xF375));
    const int second = plug(sim_setup(sim_mode::main, 0xF373));
    start({}, GetParam());
    EXPECT_EQ(read_until(program, "->"), main_connected);
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), "ACK ABC\n->");
    const bool legacy = GetParam() == deliverable::flashlink_legacy;
    EXPECT_EQ(sim_written(*host, first).size(), legacy ? 0u : 1u);
    EXPECT_EQ(sim_written(*host, second).size(), legacy ? 1u : 0u);
    close_program();
}

INSTANTIATE_TEST_SUITE_P(both, console_e2e,
                         ::testing::Values(deliverable::flashlink, deliverable::flashlink_legacy),
                         deliverable_param_name);
}  // namespace
