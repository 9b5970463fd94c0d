// Every command that talks to the device, under every device fault, end to end: the answer
// lines (exact, in order), whether the console goes on or the link is reset and found again, no
// crash, no hang, and for "Upl" the file it leaves. One row per fault and command; a row is run
// on the deliverable it names. The device runs its bootloader and the program waits for one.
//
// Each row then proves the link usable (a raw line gets its answer) and closes with "666" and
// status 0. A device that vanished under a command that doesn't watch for it leaves the console
// on a dead handle: the next raw line's write fails and resets the link, which finds the device
// again where it came back in its mode, and keeps searching quietly while it is in the other.
#include <algorithm>
#include <thread>
#include <vector>

#include "fixture.h"
#include "intel_hex_writer.h"

namespace {

using namespace std::string_literals;

enum class command { ers, upg, vrf, dow, upl, red, rbt, wrd, rco, raw };

// The console line of each command, and how many of its reports the device takes before it
// vanishes in the "vanish" rows: after its request and before the answer where it has one.
struct command_entry {
    command which;
    const char* name;
    const char* line;  // {file} is this row's file path
    int vanish_after;
};

constexpr command_entry commands[] = {
    {command::ers, "Ers", "Ers", 0},  // one report, no answer: gone before it
    {command::upg, "Upg", "Upg {file}", 1},
    {command::vrf, "Vrf", "Vrf {file}", 1},
    {command::dow, "Dow", "Dow {file}", 1},
    {command::upl, "Upl", "Upl {file}", 3},  // two answers kept, the third lost
    {command::red, "Red", "Red", 1},
    {command::rbt, "Rbt", "Rbt", 1},
    {command::wrd, "Wrd", "Wrd 12345678", 1},
    {command::rco, "RCo", "RCo 5", 0},  // one report, no answer: gone before it
    {command::raw, "raw", "ABCdefg", 1},
};

const command_entry& entry_of(command which) {
    return *std::find_if(std::begin(commands), std::end(commands),
                         [&](const command_entry& e) { return e.which == which; });
}

enum class fault {
    write_once,         // the next write fails, the one after succeeds
    write_nine,         // nine writes fail
    write_ten,          // ten writes fail: as many as flashlink tries
    write_for_good,     // every write fails (until the row's lines are read)
    read_fails,         // the device's next answer arrives as a failed read
    read_empty,         // the device's next answer arrives as a read of 0 bytes
    vanish_same_mode,   // the device vanishes mid-command and comes back in its mode
    vanish_other_mode,  // ... and comes back in main mode
    silent_once,        // the device doesn't answer one request: the read bound (10 s)
};

constexpr const char* fault_names[] = {"write_once",       "write_nine",        "write_ten",
                                       "write_for_good",   "read_fails",        "read_empty",
                                       "vanish_same_mode", "vanish_other_mode", "silent_once"};

bool vanishes(fault f) {
    return f == fault::vanish_same_mode || f == fault::vanish_other_mode;
}

enum class link_outcome {
    goes_on,  // the next prompt
    reset,    // no prompt: the link is reset, and the device searched for again
};

// What "Upl" leaves in its file: the first `records` of the 115, record `zero_record` all zero.
struct upload_file {
    int records = -1;  // -1: not an upload row
    int zero_record = -1;
};

struct fault_row {
    deliverable program;
    command which;
    fault what;
    std::string lines;  // the command's answer lines, exact
    link_outcome link;
    upload_file upload{};
};

// The answer lines the rows are made of.
const std::string write_failed = "Unable to write()\nError: Input/output error\n";
const std::string write_gone = "Unable to write()\nError: No such device\n";  // device vanished
const std::string read_failed = "Unable to read()\n";
const std::string read_nothing = "waiting...\n";
const std::string erased = "Ers|Flash Erased\n";
const std::string programmed = "Ers|Flash Erased\nUpg|Flash Programmed\n";
const std::string crc_ok = "Vrf|CRC Successful\n";
const std::string crc_failed = "Vrf|CRC Failed\n";
const std::string dow_ok = "Dow|OK\n";
const std::string dow_error = "Dow|error\n";
const std::string upl_ok = "Upl|OK\n";
const std::string red_ok = "Red|BL v1.04\n";
const std::string red_err = "Red|err\n";
const std::string rbt_ok = "Rbt|Rebooting\n";
const std::string wrd_ok = "Wrd|12345678\n";
const std::string raw_ok = "ACK ABC\n";
// An answer that never came is printed as the zeroed buffer's bytes.
const std::string red_zero = "Red|" + std::string(8, '\0') + "\n";
const std::string rbt_zero = "Rbt|" + std::string(9, '\0') + "\n";
const std::string wrd_zero = "Wrd|" + std::string(8, '\0') + "\n";

constexpr auto F = deliverable::flashlink;
constexpr auto L = deliverable::flashlink_legacy;
constexpr auto on = link_outcome::goes_on;
constexpr auto reset = link_outcome::reset;
using enum command;
using enum fault;

// clang-format off
const std::vector<fault_row> rows = {
    // A write that fails once: flashlink's second attempt goes through.
    {F, ers, write_once, erased, on},
    {F, upg, write_once, programmed, on},
    {F, vrf, write_once, crc_ok, on},
    {F, dow, write_once, dow_ok + dow_ok, on},
    {F, upl, write_once, upl_ok, on, {115}},
    {F, red, write_once, red_ok, on},
    {F, rbt, write_once, rbt_ok, on},
    {F, wrd, write_once, wrd_ok, on},
    {F, rco, write_once, "", on},
    {F, raw, write_once, raw_ok, on},
    // Nine failures: the tenth attempt goes through, on each kind of write path (a lone
    // report, a report whose failure resets the link, a frame through send_frame).
    {F, ers, write_nine, erased, on},
    {F, dow, write_nine, dow_ok + dow_ok, on},
    {F, wrd, write_nine, wrd_ok, on},
    // Ten failures: flashlink gives up; a command that reads then waits for an answer that the
    // device, never asked, doesn't send.
    {F, ers, write_ten, write_failed + erased, on},
    {F, upg, write_ten, write_failed + programmed, on},
    {F, vrf, write_ten, write_failed + read_nothing + crc_failed, on},
    {F, dow, write_ten, write_failed, reset},
    {F, upl, write_ten, write_failed, reset, {0}},
    {F, red, write_ten, write_failed + red_zero, on},
    {F, rbt, write_ten, write_failed + rbt_zero, on},
    {F, wrd, write_ten, write_failed + wrd_zero, on},
    {F, rco, write_ten, write_failed, on},
    {F, raw, write_ten, write_failed, reset},
    // For good: only a command that goes on writing after a failure differs from ten.
    {F, upg, write_for_good, write_failed + erased + write_failed + "Upg|Flash Programmed\n", on},
    // flashlink_legacy writes once: a single failure is final, and more failures in a row
    // change nothing but for a command that goes on writing.
    {L, ers, write_once, write_failed + erased, on},
    {L, upg, write_once, write_failed + programmed, on},
    {L, vrf, write_once, write_failed + read_nothing + crc_failed, on},
    {L, dow, write_once, write_failed, reset},
    {L, upl, write_once, write_failed, reset, {0}},
    {L, red, write_once, write_failed + red_zero, on},
    {L, rbt, write_once, write_failed + rbt_zero, on},
    {L, wrd, write_once, write_failed + wrd_zero, on},
    {L, rco, write_once, write_failed, on},
    {L, raw, write_once, write_failed, reset},
    {L, upg, write_for_good, write_failed + erased + write_failed + "Upg|Flash Programmed\n", on},
    // A failed read: a block is sent again, an upload record stays zero, flashlink asks "Red"
    // again. (Ers, Upg and RCo read no answer.)
    {F, vrf, read_fails, read_failed + crc_failed, on},
    {F, dow, read_fails, read_failed + dow_error + dow_ok + dow_ok, on},
    {F, upl, read_fails, read_failed + upl_ok, on, {115, 0}},
    {F, red, read_fails, red_ok, on},
    {F, rbt, read_fails, rbt_zero, on},
    {F, wrd, read_fails, wrd_zero, on},
    {F, raw, read_fails, read_failed + "\n", on},
    {L, vrf, read_fails, read_failed + crc_failed, on},
    {L, dow, read_fails, read_failed + dow_error + dow_ok + dow_ok, on},
    {L, upl, read_fails, read_failed + upl_ok, on, {115, 0}},
    {L, red, read_fails, red_err, on},
    {L, rbt, read_fails, rbt_zero, on},
    {L, wrd, read_fails, wrd_zero, on},
    {L, raw, read_fails, read_failed + "\n", on},
    // A read of 0 bytes: "Red" prints it, as an answer that came.
    {F, vrf, read_empty, read_nothing + crc_failed, on},
    {F, dow, read_empty, read_nothing + dow_error + dow_ok + dow_ok, on},
    {F, upl, read_empty, read_nothing + upl_ok, on, {115, 0}},
    {F, red, read_empty, red_zero, on},
    {F, rbt, read_empty, rbt_zero, on},
    {F, wrd, read_empty, wrd_zero, on},
    {F, raw, read_empty, read_nothing + "\n", on},
    {L, vrf, read_empty, read_nothing + crc_failed, on},
    {L, dow, read_empty, read_nothing + dow_error + dow_ok + dow_ok, on},
    {L, upl, read_empty, read_nothing + upl_ok, on, {115, 0}},
    {L, red, read_empty, red_zero, on},
    {L, rbt, read_empty, rbt_zero, on},
    {L, wrd, read_empty, wrd_zero, on},
    {L, raw, read_empty, read_nothing + "\n", on},
    // One request left unanswered: the read ends at its bound and counts as 0 bytes. (The
    // write_ten rows of Vrf, Red, Rbt and Wrd already wait out the bound.)
    {F, dow, silent_once, read_nothing + dow_error + dow_ok + dow_ok, on},
    {F, upl, silent_once, read_nothing + upl_ok, on, {115, 0}},
    {F, raw, silent_once, read_nothing + "\n", on},
    // The device vanishes mid-command. Reads of the old handle fail at once, writes fail (for
    // flashlink after its ten attempts); only Dow, Upl and the raw pass-through reset the link.
    {F, ers, vanish_same_mode, write_gone + erased, on},
    {F, upg, vanish_same_mode, erased + write_gone + "Upg|Flash Programmed\n", on},
    {F, vrf, vanish_same_mode, read_failed + crc_failed, on},
    {F, dow, vanish_same_mode, read_failed + dow_error + write_gone, reset},
    {F, upl, vanish_same_mode, read_failed + write_gone, reset, {3, 2}},
    {F, red, vanish_same_mode, write_gone + write_gone + write_gone + red_err, on},
    {F, rbt, vanish_same_mode, rbt_zero, on},
    {F, wrd, vanish_same_mode, wrd_zero, on},
    {F, rco, vanish_same_mode, write_gone, on},
    {F, raw, vanish_same_mode, read_failed + "\n", on},
    {F, ers, vanish_other_mode, write_gone + erased, on},
    {F, upg, vanish_other_mode, erased + write_gone + "Upg|Flash Programmed\n", on},
    {F, vrf, vanish_other_mode, read_failed + crc_failed, on},
    {F, dow, vanish_other_mode, read_failed + dow_error + write_gone, reset},
    {F, upl, vanish_other_mode, read_failed + write_gone, reset, {3, 2}},
    {F, red, vanish_other_mode, write_gone + write_gone + write_gone + red_err, on},
    {F, rbt, vanish_other_mode, rbt_zero, on},
    {F, wrd, vanish_other_mode, wrd_zero, on},
    {F, rco, vanish_other_mode, write_gone, on},
    {F, raw, vanish_other_mode, read_failed + "\n", on},
    {L, ers, vanish_same_mode, write_gone + erased, on},
    {L, upg, vanish_same_mode, erased + write_gone + "Upg|Flash Programmed\n", on},
    {L, vrf, vanish_same_mode, read_failed + crc_failed, on},
    {L, dow, vanish_same_mode, read_failed + dow_error + write_gone, reset},
    {L, upl, vanish_same_mode, read_failed + write_gone, reset, {3, 2}},
    {L, red, vanish_same_mode, red_err, on},
    {L, rbt, vanish_same_mode, rbt_zero, on},
    {L, wrd, vanish_same_mode, wrd_zero, on},
    {L, rco, vanish_same_mode, write_gone, on},
    {L, raw, vanish_same_mode, read_failed + "\n", on},
};
// clang-format on

std::string name_of(const fault_row& row) {
    return std::string(deliverable_name(row.program)) + "_" + entry_of(row.which).name + "_" +
           fault_names[static_cast<int>(row.what)];
}

std::string row_name(const ::testing::TestParamInfo<fault_row>& info) {
    return name_of(info.param);
}

// gtest names a row by this in its listing, in place of the row's bytes.
void PrintTo(const fault_row& row, std::ostream* out) {
    *out << name_of(row);
}

// Erased bytes at both ends of 16 KiB: one program frame, and a range long enough to be
// verified, whose CRC an erased device matches.
std::string erased_image_hex() {
    const std::vector<std::uint8_t> erased_word(4, 0xFF);
    return linear_record(0x1D00) + hex_record(hex_data, 0x0000, erased_word) +
           hex_record(hex_data, 0x3FFC, erased_word) + end_record();
}

std::vector<std::uint8_t> upload_expected(upload_file file) {
    std::vector<std::uint8_t> bytes;
    int record = 0;
    for (unsigned high = 0x11; high <= 0x15; ++high) {
        for (unsigned low = 0x01; low <= 0x19; ++low) {
            if (high == 0x11 && low > 0x0F) continue;  // read and dropped
            if (record == file.records) return bytes;
            auto answer = model_upload_record(static_cast<std::uint16_t>(high << 8 | low));
            if (record == file.zero_record) answer.fill(0);
            bytes.insert(bytes.end(), answer.begin(), answer.end());
            ++record;
        }
    }
    return bytes;
}

// Lines of discovery passes that may come while a device is swapped under the search: a pass
// that catches the device half-way fails with its line, and with no device listed at all the
// please-connect line comes once. The next pass connects.
std::string without_search_lines(const std::string& output) {
    return without_lines(
        output, {"unable to open device\n", "Problemo\n", "Please connect a Brantix device\n"});
}

// True once no device is left in the testbed's sysfs. The host's own thread takes a vanished
// device's tree away; bringing the device back while it does so can make umockdev's testbed trip
// over its own links, so the rows wait for it.
bool testbed_empty(const sim_host& host) {
    const std::filesystem::path root = sim_root_dir(host);
    for (const char* dir : {"sys/class/hidraw", "sys/bus/hid/devices", "sys/bus/usb/devices"}) {
        std::error_code error;
        if (std::filesystem::exists(root / dir, error) &&
            !std::filesystem::is_empty(root / dir, error))
            return false;
    }
    return true;
}

constexpr char reconnected[] = "Connected in Bootloader mode \nHID Terminal Started \n->";

class fault_matrix : public flashlink_e2e, public ::testing::WithParamInterface<fault_row> {
protected:
    // The file the row's command names, set up as that command needs it.
    std::string file_for(command which) {
        switch (which) {
            case upg:
            case vrf: {
                const auto path = scratch("image.hex");
                write_file(path, erased_image_hex());
                return path.string();
            }
            case dow: {
                const auto path = scratch("download.bin");  // 30 bytes: two blocks
                write_file(path, std::string_view("0123456789abcdefghijklmnopqrst"));
                return path.string();
            }
            case upl:
                return scratch("upload.bin").string();
            default:
                return "";
        }
    }

    void arm(fault what, int device, int vanish_after) {
        switch (what) {
            case write_once:
                sim_fail_writes(*host, device, 1);
                break;
            case write_nine:
                sim_fail_writes(*host, device, 9);
                break;
            case write_ten:
                sim_fail_writes(*host, device, 10);
                break;
            case write_for_good:
                sim_fail_writes(*host, device, -1);
                break;
            case read_fails:
                sim_fail_reads(*host, device, 1, sim_read_fault::fail);
                break;
            case read_empty:
                sim_fail_reads(*host, device, 1, sim_read_fault::empty);
                break;
            case vanish_same_mode:
            case vanish_other_mode:
                sim_unplug_after_reports(*host, device, vanish_after);
                break;
            case silent_once:
                sim_set_silent(*host, device, true);
                break;
        }
    }
};

TEST_P(fault_matrix, answer_lines_and_link) {
    const fault_row& row = GetParam();
    const command_entry& entry = entry_of(row.which);
    // The rows follow the link after the command: a unit that restarted after Rbt would end it.
    sim_device_setup setup = sim_setup(sim_mode::bootloader);
    setup.reboot_delay = sim_reboot_off;
    const int device = plug(setup);
    start({"b"}, row.program);
    ASSERT_EQ(read_until(program, "->"), "Brantix App \nwaiting for bootloader\n"s + reconnected);

    std::string line = entry.line;
    const std::string file = file_for(row.which);
    if (const auto at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, file);

    if (vanishes(row.what)) {
        ASSERT_FALSE(testbed_empty(*host));  // so that the wait for it below means something
    }
    const std::size_t written_before = sim_written(*host, device).size();
    arm(row.what, device, entry.vanish_after);
    ASSERT_TRUE(send_line(program, line));
    if (row.what == silent_once) {
        // Silent for the command's first request only; the device answers the ones after it.
        ASSERT_TRUE(
            wait_until([&] { return sim_written(*host, device).size() > written_before; }, 10s));
        sim_set_silent(*host, device, false);
    }
    if (vanishes(row.what)) {
        ASSERT_TRUE(wait_until([&] { return !sim_plugged(*host, device); }, 10s));
        ASSERT_TRUE(wait_until([&] { return testbed_empty(*host); }, 10s));
        sim_replug(*host, device,
                   row.what == vanish_same_mode ? sim_mode::bootloader : sim_mode::main);
    }

    // The command's lines, exactly, then the prompt or (below) the search. A silent answer
    // takes the read bound.
    bool link_lost = row.link == reset;
    if (link_lost) {
        const std::optional<std::string> lines = try_read_until(program, row.lines, 30s);
        ASSERT_TRUE(lines.has_value()) << "output:\n" << program.output;
        EXPECT_EQ(*lines, row.lines);
    } else {
        EXPECT_EQ(read_until(program, "->", 30s), row.lines + "->");
    }
    EXPECT_TRUE(child_running(program));
    sim_fail_writes(*host, device, 0);  // failures the program didn't use up go

    if (!link_lost) {
        if (vanishes(row.what)) {
            // The console kept the vanished device's handle: the raw line's write fails.
            send_line(program, "ABCdefg");
            EXPECT_EQ(read_until(program, "Error: No such device\n", 10s), write_gone);
            link_lost = true;
        }
    }
    if (link_lost) {
        if (row.what == vanish_other_mode) {
            // A device in the other mode is passed over, silently, until it is back in its own.
            EXPECT_EQ(without_search_lines(read_for(program, 500ms)), "");
            sim_replug(*host, device, sim_mode::bootloader);
        }
        EXPECT_EQ(without_search_lines(read_until(program, reconnected)), reconnected);
    }

    // The link works again (or still does).
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), raw_ok + "->");
    if (row.upload.records >= 0) {
        EXPECT_EQ(file_bytes(file), upload_expected(row.upload));
    }
    close_program();
}

INSTANTIATE_TEST_SUITE_P(matrix, fault_matrix, ::testing::ValuesIn(rows), row_name);

}  // namespace
