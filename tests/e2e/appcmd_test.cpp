// The application-mode commands against the simulated device, bytes checked on the wire:
// "Dow", "Upl", "Red", "Rbt", "Wrd" and "RCo", each scenario on both deliverables, which differ
// here in write attempts and in "Red" attempts.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "fixture.h"

namespace {
using namespace std::string_literals;

// Printed when the link has been reset and a device in main mode is found again. Tests expect it
// where a command ends in a reset, and a bare "->" where the link stays up.
constexpr char main_reconnected[] = "Connected in Main mode \nHID Terminal Started \n->";

bool is_flashlink(deliverable which) {
    return which == deliverable::flashlink;
}

// A report that is zero but for `head` at its start and the two tail bytes.
sim_report tailed_report(std::initializer_list<std::uint8_t> head, std::uint8_t tail_tag,
                         std::uint8_t tail_mark) {
    sim_report report{};
    std::copy(head.begin(), head.end(), report.begin());
    // The tail is written after the head, so a head of more than 62 bytes would lose its end to
    // it.
    report[62] = tail_tag;
    report[63] = tail_mark;
    return report;
}

// The 28 file bytes that a download report carries (its four records), read off the wire.
std::vector<std::uint8_t> block_records(const sim_report& report) {
    std::vector<std::uint8_t> records;
    for (std::size_t m = 0; m < 4; ++m) {
        // Records are 11 bytes apart and hold 7 file bytes each: they start at 3, 14, 25 and 36,
        // which gives 4 * 7 = 28 bytes.
        records.insert(records.end(), report.begin() + 3 + 11 * m, report.begin() + 10 + 11 * m);
    }
    return records;
}

class appcmd_e2e : public flashlink_e2e, public ::testing::WithParamInterface<deliverable> {
protected:
    // Plugs the device in before the program starts and reads up to the first prompt, so that a
    // test's next read_until sees only what its own command prints. Returns the device's number,
    // which the sim_ calls take.
    int connect(sim_mode mode = sim_mode::main) {
        const int device = plug(sim_setup(mode));
        start({}, GetParam());
        EXPECT_NE(read_until(program, "HID Terminal Started \n->"), "");
        return device;
    }
};

// ---- "Dow" -----------------------------------------------------------------------------------

TEST_P(appcmd_e2e, download_sends_one_block_more_than_the_file_holds_whole) {
    const int device = connect();
    struct size_case {
        std::size_t size;
        std::size_t blocks;
    };
    // The block count is size / 28 + 1: 0 gives 1, 28 gives 2, 30 gives 2 and 56 gives 3. A size
    // that is an exact multiple of 28 therefore ends in a block of zero bytes only.
    for (const size_case c :
         {size_case{0, 1}, size_case{28, 2}, size_case{30, 2}, size_case{56, 3}}) {
        SCOPED_TRACE(c.size);
        // One program and one device serve all four sizes, so the wire record and the model's
        // downloaded bytes are emptied first; otherwise the counts below would add up across
        // sizes.
        sim_clear_record(*host);
        sim_with_model(*host, device, [](device_model& model) { model.downloaded.clear(); });
        const auto path = scratch("download_" + std::to_string(c.size) + ".bin");
        const auto bytes = pattern_bytes(c.size);
        write_file(path, bytes);
        send_line(program, "Dow " + path.string());
        std::string expected;
        for (std::size_t i = 0; i < c.blocks; ++i)
            expected += "Dow|OK\n";
        EXPECT_EQ(read_until(program, "->"), expected + "->");
        // The file, cut into 7-byte records and padded with zero bytes to whole blocks.
        auto padded = bytes;
        // For 30 bytes this gives 56, the last 26 of them zero.
        padded.resize(c.blocks * 28, 0);
        EXPECT_EQ(from_model(device, &device_model::downloaded), padded);
        EXPECT_EQ(sim_written(*host, device).size(), c.blocks);
    }
    close_program();
}

TEST_P(appcmd_e2e, empty_file_is_one_block_of_four_empty_messages) {
    const int device = connect();
    const auto path = scratch("empty.bin");
    write_file(path, std::string_view());
    send_line(program, "Dow " + path.string());
    EXPECT_EQ(read_until(program, "->"), "Dow|OK\n->");
    // Two leading bytes, then four messages of 11: 0x01, seven zero bytes where file bytes would
    // stand, two more zero bytes and 0x04. That makes 46 bytes; the rest of the report stays zero
    // up to its tail.
    const std::initializer_list<std::uint8_t> head{0x61, 0x05,                                //
                                                   0x01, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0x04,  //
                                                   0x01, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0x04,  //
                                                   0x01, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0x04,  //
                                                   0x01, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0x04};
    EXPECT_EQ(wire_reports(*host, device),
              std::vector<sim_report>{tailed_report(head, 0x33, 0xD4)});
    close_program();
}

TEST_P(appcmd_e2e, answers_that_only_begin_with_ok_end_the_fourth_block) {
    const int device = connect();
    const auto path = scratch("four_blocks.bin");
    const auto bytes = pattern_bytes(84);  // 84 / 28 + 1 = 4 blocks
    write_file(path, bytes);
    // One answer for each of the four blocks. "OK!" is not taken as a plain "OK", so no line is
    // printed for it, yet the next block still follows.
    sim_script_answers(*host, device, std::vector<sim_report>(4, report_of("OK!")));
    send_line(program, "Dow " + path.string());
    // No "Dow|OK", no prompt: the link is reset and the device found again.
    EXPECT_EQ(read_until(program, "->"), main_reconnected);
    const auto reports = wire_reports(*host, device);
    // An assertion that ends the test, since the loop below indexes padded by the number of
    // reports and would run past its end if there were more than four.
    ASSERT_EQ(reports.size(), 4u);
    auto padded = bytes;
    padded.resize(4 * 28, 0);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(
            block_records(reports[i]),
            std::vector<std::uint8_t>(padded.begin() + 28 * i, padded.begin() + 28 * (i + 1)));
    }
    close_program();
}

// The counterpart of the four-block case: 56 bytes make 56 / 28 + 1 = 3 blocks, and the same "OK!"
// answers now end in a bare prompt with no reset. The two sizes together pin down where the limit
// lies.
TEST_P(appcmd_e2e, three_blocks_answered_ok_with_more_complete) {
    const int device = connect();
    const auto path = scratch("three_blocks.bin");
    write_file(path, pattern_bytes(56));
    sim_script_answers(*host, device, std::vector<sim_report>(3, report_of("OK!")));
    send_line(program, "Dow " + path.string());
    EXPECT_EQ(read_until(program, "->"), "->");
    EXPECT_EQ(sim_written(*host, device).size(), 3u);
    close_program();
}

TEST_P(appcmd_e2e, a_rejected_short_block_is_sent_again_with_the_same_bytes) {
    const int device = connect();
    const auto path = scratch("thirty.bin");
    const auto bytes = pattern_bytes(30);
    write_file(path, bytes);
    // 30 bytes make two blocks; the "ER" in the middle adds a third report, so reports[1] is the
    // refused second block and reports[2] its repeat.
    sim_script_answers(*host, device, {report_of("OK"), report_of("ER"), report_of("OK")});
    send_line(program, "Dow " + path.string());
    EXPECT_EQ(read_until(program, "->"), "Dow|OK\nDow|error\nDow|OK\n->");
    const auto reports = wire_reports(*host, device);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], reports[2]);
    // The second block starts at file byte 28 and has only two bytes left to carry; its first
    // record is filled up with five zero bytes.
    const std::vector<std::uint8_t> second_block{bytes[28], bytes[29], 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(reports[1].begin() + 3, reports[1].begin() + 10),
              second_block);
    close_program();
}

TEST_P(appcmd_e2e, four_rejections_in_a_row_end_the_download) {
    const int device = connect();
    const auto path = scratch("rejected.bin");
    // Ten bytes fit one block, so all four reports must be that same block. Only three "Dow|error"
    // lines are expected: the fourth refusal goes straight to the reset.
    write_file(path, pattern_bytes(10));
    sim_script_answers(*host, device, std::vector<sim_report>(4, report_of("ER")));
    send_line(program, "Dow " + path.string());
    EXPECT_EQ(read_until(program, "->"),
              "Dow|error\nDow|error\nDow|error\n" + std::string(main_reconnected));
    const auto reports = wire_reports(*host, device);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(),
                            [&](const sim_report& r) { return r == reports[0]; }));
    close_program();
}

TEST_P(appcmd_e2e, a_failed_write_ends_the_download_and_resets_the_link) {
    const int device = connect();
    const auto path = scratch("three_blocks.bin");
    write_file(path, pattern_bytes(56));
    // With -1 writes go on failing until the count is set back to 0, so every retry of the program
    // fails too.
    sim_fail_writes(*host, device, -1);
    send_line(program, "Dow " + path.string());
    EXPECT_EQ(read_until(program, "Error: "), "Unable to write()\nError: ");
    // Reads past the rest of the error line, whose wording is not checked, so that the next read
    // starts at the reconnect text.
    read_until(program, "\n");
    // Lifted only after the error was printed; lifted sooner, a retry of the same write could
    // succeed and the download would go on.
    sim_fail_writes(*host, device, 0);
    EXPECT_EQ(read_until(program, "->"), main_reconnected);
    // These are the profiles' write_attempts: 10 for flashlink, 1 for flashlink_legacy. More
    // failed writes would mean that a second block was tried after the first had failed.
    EXPECT_EQ(static_cast<int>(sim_failed_writes(*host, device).size()),
              is_flashlink(GetParam()) ? 10 : 1);
    EXPECT_TRUE(sim_written(*host, device).empty());
    close_program();
}

TEST_P(appcmd_e2e, a_file_that_cannot_be_opened_leaves_the_console_running) {
    const int device = connect();
    send_line(program, "Dow " + scratch("missing.bin").string());
    EXPECT_EQ(read_until(program, "->"), "Error opening the file \n->");
    send_line(program, "Dow " + scratch_dir.string());  // a folder gives no bytes
    EXPECT_EQ(read_until(program, "->"), "Error opening the file \n->");
    EXPECT_TRUE(sim_written(*host, device).empty());
    // An ordinary line that is still acknowledged shows that the console goes on and the link was
    // not reset.
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), "ACK ABC\n->");
    close_program();
}

// ---- "Upl" -----------------------------------------------------------------------------------

std::vector<std::uint16_t> all_selectors() {
    std::vector<std::uint16_t> selectors;
    // Five high bytes times 25 low bytes (0x01 to 0x19) give 125 selectors, in the order the
    // program must ask for them. High 0x12 and low 0x03 make 0x1203.
    for (unsigned high = 0x11; high <= 0x15; ++high) {
        for (unsigned low = 0x01; low <= 0x19; ++low) {
            selectors.push_back(static_cast<std::uint16_t>(high << 8 | low));
        }
    }
    return selectors;
}

// What the device's answers make of the upload file: 0x1110..0x1119 dropped.
std::vector<std::uint8_t> expected_upload() {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t selector : all_selectors()) {
        // Ten selectors fall in this range, which leaves 115 records of 7 bytes, 805 in all. They
        // are left out of the file only: the device is still asked for them.
        if (selector >= 0x1110 && selector <= 0x1119) continue;
        const auto record = model_upload_record(selector);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

TEST_P(appcmd_e2e, upload_replaces_the_file_with_115_records_in_request_order) {
    const int device = connect();
    const auto path = scratch("upload.bin");
    // The upload gives 805 bytes, so if the old file were overwritten without being cut, its 0xEE
    // bytes would remain after them and the size check would fail.
    write_file(path, std::vector<std::uint8_t>(2000, 0xEE));  // longer than an upload
    send_line(program, "Upl " + path.string());
    EXPECT_EQ(read_until(program, "->", 30s), "Upl|OK\n->");
    const auto file = file_bytes(path);
    EXPECT_EQ(file.size(), 805u);
    EXPECT_EQ(file, expected_upload());
    EXPECT_EQ(from_model(device, &device_model::upload_selectors), all_selectors());
    // One request on the wire, worked out by hand: 0x1203 behind '=', zero data and CRC.
    const auto reports = wire_reports(*host, device);
    ASSERT_EQ(reports.size(), 125u);
    // The first 25 reports ask for 0x1101 to 0x1119; index 2 after them is the third request of
    // the next group, 0x1203.
    EXPECT_EQ(
        reports[25 + 2],
        tailed_report({0x61, 0x01, 0x01, 0x3D, 0x12, 0x03, 0, 0, 0, 0, 0, 0, 0x04}, 0x31, 0xD4));
    close_program();
}

TEST_P(appcmd_e2e, an_answer_that_does_not_come_leaves_seven_zero_bytes_in_its_place) {
    struct read_case {
        sim_read_fault fault;
        const char* printed;
    };
    const int device = connect();
    for (const read_case c : {read_case{sim_read_fault::fail, "Unable to read()\n"},
                              read_case{sim_read_fault::empty, "waiting...\n"}}) {
        SCOPED_TRACE(c.printed);
        const auto path = scratch("upload.bin");
        // The fault covers one read, so it hits the answer to the first request, 0x1101, and the
        // other 124 are answered as usual.
        sim_fail_reads(*host, device, 1, c.fault);
        send_line(program, "Upl " + path.string());
        EXPECT_EQ(read_until(program, "->", 30s), c.printed + "Upl|OK\n->"s);
        auto expected = expected_upload();
        // The lost record keeps its seven bytes of space, so the later records stay at their usual
        // offsets.
        std::fill_n(expected.begin(), 7, 0);
        EXPECT_EQ(file_bytes(path), expected);
    }
    close_program();
}

TEST_P(appcmd_e2e, an_upload_file_that_cannot_be_made_sends_nothing) {
    const int device = connect();
    send_line(program, "Upl " + scratch("no/such/folder/upload.bin").string());
    // The prompt comes back with neither "Upl|OK" nor an error line, and the link is not reset.
    EXPECT_EQ(read_until(program, "->"), "->");
    EXPECT_TRUE(sim_written(*host, device).empty());
    close_program();
}

TEST_P(appcmd_e2e, an_upload_file_that_cannot_be_written_is_never_reported_ok) {
    const int device = connect();
    // The file opens, but every write to it fails; the records can't be kept, so there is no
    // "Upl|OK" although the device answered every request.
    send_line(program, "Upl /dev/full");
    EXPECT_EQ(read_until(program, "->", 30s), "->");
    // All 125 requests go out even though no record can be stored.
    EXPECT_EQ(sim_written(*host, device).size(), 125u);
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), "ACK ABC\n->");
    close_program();
}

TEST_P(appcmd_e2e, a_failed_upload_write_resets_the_link_and_leaves_an_empty_file) {
    const int device = connect();
    const auto path = scratch("upload.bin");
    // Old content makes the last check meaningful: the file ends up empty because opening it for
    // the upload cut it, not because it was empty before.
    write_file(path, std::vector<std::uint8_t>(100, 0xEE));
    sim_fail_writes(*host, device, -1);
    send_line(program, "Upl " + path.string());
    EXPECT_EQ(read_until(program, "Error: "), "Unable to write()\nError: ");
    read_until(program, "\n");
    sim_fail_writes(*host, device, 0);
    EXPECT_EQ(read_until(program, "->"), main_reconnected);
    EXPECT_TRUE(file_bytes(path).empty());
    close_program();
}

// ---- "Red", "Rbt", "Wrd", "RCo" --------------------------------------------------------------

TEST_P(appcmd_e2e, red_asks_in_the_form_of_the_device_mode) {
    struct mode_case {
        sim_mode mode;
        sim_report request;
        std::string printed;
    };
    const mode_case cases[] = {
        {sim_mode::bootloader, tailed_report({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}, 0, 0),
         "Red|"s + sim_boot_version + "\n->"},
        {sim_mode::main,
         tailed_report({0x61, 0x01, 0x01, 0x63, 0x20, 0x02, 0x03, 0, 0, 0, 0x9B, 0xDC, 0x04}, 0xD4,
                       0xD4),
         "Red|"s + sim_main_version + "\n->"},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.printed);
        // Each mode gets a fresh host, so that the device of the previous round is gone and the
        // one plugged in here is the only one the program can find.
        host = sim_host_start();
        ASSERT_TRUE(host);
        const int device = connect(c.mode);
        // Taken before the command is sent, so time lost on the way to the program can only
        // lengthen the measured span, never make a correct pause look too short.
        const auto sent = std::chrono::steady_clock::now();
        send_line(program, "Red");
        EXPECT_EQ(read_until(program, "->"), c.printed);
        const auto written = sim_written(*host, device);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].bytes, c.request);
        // flashlink waits 100 ms before it asks; the earlier build asks at once.
        if (is_flashlink(GetParam())) {
            EXPECT_GE(written[0].time - sent, 100ms);
        }
        close_program();
        // The next round starts the program anew, so this one must have ended first.
        stop_child(program);
    }
}

TEST_P(appcmd_e2e, red_when_every_read_fails) {
    const int device = connect();
    const int attempts = is_flashlink(GetParam()) ? 4 : 1;
    // As many reads fail as the program makes attempts (4 or 1), so none is left that could
    // succeed.
    sim_fail_reads(*host, device, attempts, sim_read_fault::fail);
    send_line(program, "Red");
    EXPECT_EQ(read_until(program, "->"), "Red|err\n->");
    const auto written = sim_written(*host, device);
    ASSERT_EQ(static_cast<int>(written.size()), attempts);
    // Compares each request with the one before it. The earlier build sends a single request, so
    // for it the loop does not run.
    for (std::size_t i = 1; i < written.size(); ++i) {
        EXPECT_EQ(written[i].bytes, written[0].bytes);
        EXPECT_GE(written[i].time - written[i - 1].time, 100ms);
        EXPECT_LT(written[i].time - written[i - 1].time, 2s);
    }
    close_program();
}

TEST_P(appcmd_e2e, red_after_one_failed_read) {
    // flashlink asks again and prints the answer; the earlier build gives up at once.
    const int device = connect();
    // A single fault tells the two builds apart: the second attempt, which only flashlink makes,
    // gets a good answer.
    sim_fail_reads(*host, device, 1, sim_read_fault::fail);
    send_line(program, "Red");
    if (is_flashlink(GetParam())) {
        EXPECT_EQ(read_until(program, "->"), "Red|"s + sim_main_version + "\n->");
        EXPECT_EQ(sim_written(*host, device).size(), 2u);
    } else {
        EXPECT_EQ(read_until(program, "->"), "Red|err\n->");
        EXPECT_EQ(sim_written(*host, device).size(), 1u);
    }
    close_program();
}

TEST_P(appcmd_e2e, rbt_prints_nine_answer_bytes_zero_bytes_included) {
    const int device = connect(sim_mode::bootloader);
    // Both requests go to the same unit: one that stays after Rbt.
    sim_with_model(*host, device, [](device_model& model) { model.reboot_delay = sim_reboot_off; });
    // The s suffix keeps the zero bytes; a plain literal would end at the first one. The two bytes
    // before "A" and the two after "E" must not be printed, which leaves nine: five letters with
    // four zero bytes between them.
    sim_script_answers(*host, device, {report_of("xxA\0B\0C\0D\0Eyy"s)});
    send_line(program, "Rbt");
    EXPECT_EQ(read_until(program, "->"), "Rbt|A\0B\0C\0D\0E\n->"s);
    EXPECT_EQ(wire_reports(*host, device),
              std::vector<sim_report>{tailed_report({0x01, 0x08, 0x08, 0x81, 0x04}, 0, 0)});
    // The scripted answer is used up, so this reply is the model's own.
    send_line(program, "Rbt");
    EXPECT_EQ(read_until(program, "->"), "Rbt|"s + sim_reboot_text + "\n->");
    close_program();
}

TEST_P(appcmd_e2e, wrd_sends_its_eight_line_bytes_in_a_frame) {
    const int device = connect(sim_mode::bootloader);
    send_line(program, "Wrd 12345678");
    EXPECT_EQ(read_until(program, "->"), "Wrd|12345678\n->");
    // Worked out by hand: payload 07 31..38 BE, frame CRC 0xCC56 low byte first.
    EXPECT_EQ(wire_reports(*host, device),
              std::vector<sim_report>{tailed_report({0x01, 0x07, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                                     0x37, 0x38, 0xBE, 0x56, 0xCC, 0x04},
                                                    0, 0)});
    // A short line gives its newline and zero bytes; the device echoes them back.
    send_line(program, "Wrd 12");
    EXPECT_EQ(read_until(program, "->"), "Wrd|12\n\0\0\0\0\0\n->"s);
    const auto arguments = from_model(device, &device_model::wrd_arguments);
    ASSERT_EQ(arguments.size(), 2u);
    // The line's bytes from index 4 on: two digits, the newline, then five zero bytes to make
    // eight.
    EXPECT_EQ(arguments[1], (std::array<std::uint8_t, 8>{'1', '2', '\n', 0, 0, 0, 0, 0}));
    close_program();
}

TEST_P(appcmd_e2e, rco_sends_the_digit_of_the_fifth_character) {
    const int device = connect();
    // The character at index 4 decides: "7" gives 7, "x" and a missing character give 0, and "42"
    // gives 4, as only one digit is read. "RCo 1" must stay last, because the wire check below
    // looks at the last report.
    for (const char* line : {"RCo 7", "RCo x", "RCo", "RCo 42", "RCo 1"}) {
        SCOPED_TRACE(line);
        send_line(program, line);
        EXPECT_EQ(read_until(program, "->"), "->");
    }
    EXPECT_EQ(from_model(device, &device_model::rco_values), (std::vector<int>{7, 0, 0, 4, 1}));
    // The CRC of the data 01 00 00 00 is 0x76B4, high byte first; nothing is escaped.
    EXPECT_EQ(wire_reports(*host, device).back(),
              tailed_report({0x61, 0x01, 0x01, 0x63, 0x20, 0x01, 0x01, 0, 0, 0, 0x76, 0xB4, 0x04},
                            0xD4, 0xD4));
    close_program();
}

// Runs each test above once per deliverable; GetParam() tells a test which of the two it has.
INSTANTIATE_TEST_SUITE_P(both, appcmd_e2e,
                         ::testing::Values(deliverable::flashlink, deliverable::flashlink_legacy),
                         deliverable_param_name);
}  // namespace
