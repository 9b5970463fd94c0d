// The reasons on standard error: each failure that the answer lines leave bare gets one line
// "flashlink: ..." there, while standard output stays byte for byte what it always was. Every
// case runs one command in a fresh program against the simulated device and compares both
// streams whole; a clean session must leave standard error empty.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "fixture.h"
#include "intel_hex_writer.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr char bootloader_connected[] =
    "Brantix App \nwaiting for bootloader\nConnected in Bootloader mode \nHID Terminal Started "
    "\n->";
constexpr char main_connected[] =
    "Brantix App \nBrantix Device Connected\nHID Terminal Started \n->";

// `data` at 0x9D000000, in 16-byte records.
std::string hex_image(const bytes& data) {
    return hex_image_text(data, 0x9D000000);
}

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string replaced(std::string text, std::string_view placeholder, const std::string& by) {
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), by);
    return text;
}

class diagnostics_e2e : public flashlink_e2e {
public:
    // The cases' set-up steps write their files here.
    using flashlink_e2e::scratch;

    // Plugs one device of `mode`, starts the program against it and reads up to its first prompt.
    int connect(sim_mode mode, deliverable which = deliverable::flashlink) {
        const int device = plug(sim_setup(mode));
        begin(mode, which, child_input::pipe);
        return device;
    }

    // Starts the program against the device of `mode` already plugged and reads up to its first
    // prompt. Its standard input is a pipe, as a front end gives it, or a terminal, as a person
    // types.
    void begin(sim_mode mode, deliverable which, child_input input) {
        std::vector<std::string> argv{program_path(which)};
        if (mode == sim_mode::bootloader) argv.push_back("b");
        program = start_process(argv, sim_child_environment(*host), child_errors::captured, input);
        EXPECT_GT(program.pid, 0) << "the program could not be started";
        EXPECT_EQ(read_until(program, "->"),
                  mode == sim_mode::bootloader ? bootloader_connected : main_connected);
    }

    // Runs one console line; gives everything it printed up to the next prompt.
    std::string command(const std::string& line) {
        send_line(program, line);
        return read_until(program, "->", 60s);
    }

    // Ends the program with "666"; gives what it wrote on standard error in all.
    std::string close_and_collect_errors() {
        send_line(program, "666");
        EXPECT_EQ(read_until(program, "Closing Device\n"), "Closing Device\n");
        EXPECT_EQ(expect_exit(program), 0);
        return program.errors;
    }

    std::string dir() const { return scratch_dir.string(); }

    // Writes "{dir}/NAME": a header line made by flashlink_header for `hex_text`, then the text.
    std::string firmware_file(const std::string& name, const std::string& hex_text) {
        const std::filesystem::path tool =
            std::filesystem::path(program_path(deliverable::flashlink)).parent_path() /
            "flashlink_header";
        write_file(scratch(name + ".hex"), bytes(hex_text.begin(), hex_text.end()));
        child_process writer = start_child(
            *host, tool.string(),
            {"--product", "Pump 3", "--firmware", "v2.31", "--date", "2024-05-01", "--comment",
             "tested", scratch(name + ".hex").string(), scratch(name).string()});
        EXPECT_EQ(expect_exit(writer), 0);
        return scratch(name).string();
    }
};

// One failure: what to set up, the command line, the answer lines up to the next prompt and the
// diagnostic lines. "{dir}" stands for the test's scratch folder, in all three.
struct failure_case {
    const char* name;
    sim_mode mode;
    std::function<void(diagnostics_e2e&, sim_host&, int device)> prepare;
    std::string line;
    std::string answer;
    std::string diagnostics;
};

void nothing(diagnostics_e2e&, sim_host&, int) {}

// The file "{dir}/NAME" holding `text`.
auto with_file(std::string name, std::string text) {
    return [name, text](diagnostics_e2e& test, sim_host&, int) {
        const std::filesystem::path path = test.scratch(name);
        write_file(path, bytes(text.begin(), text.end()));
    };
}

// The build's bound on a device answer, as the diagnostics name it.
const std::string bound = std::to_string(FLASHLINK_READ_BOUND_MS);

const bytes image = pattern_bytes(20000);
// The CRCs of the range that a 20000-byte image at the window's start asks for (20000 - 10000
// bytes): the file's, and an erased device's.
const std::uint16_t image_crc = sim_crc16(std::span(image).first(10000));
const std::uint16_t erased_crc = sim_crc16(bytes(10000, 0xFF));

const std::vector<failure_case> failure_cases = {
    // Files.
    {"upg_missing_file", sim_mode::bootloader, nothing, "Upg {dir}/nope.hex",
     "Ers|Flash Erased\n->",
     "flashlink: Upg: cannot open {dir}/nope.hex: No such file or directory; the flash was "
     "erased first, nothing was programmed\n"},
    {"upg_no_file_named", sim_mode::bootloader, nothing, "Upg", "Ers|Flash Erased\n->",
     "flashlink: Upg: no file named (Upg FILE); the flash was erased first, nothing was "
     "programmed\n"},
    {"vrf_folder", sim_mode::bootloader, nothing, "Vrf {dir}", "->",
     "flashlink: Vrf: cannot open {dir}: a folder, not a regular file; nothing was verified\n"},
    {"upg_fifo", sim_mode::bootloader,
     [](diagnostics_e2e& test, sim_host&, int) {
         ASSERT_EQ(mkfifo(test.scratch("pipe").c_str(), 0600), 0);
     },
     "Upg {dir}/pipe", "Ers|Flash Erased\n->",
     "flashlink: Upg: cannot open {dir}/pipe: a FIFO, not a regular file; the flash was erased "
     "first, nothing was programmed\n"},
    {"rdf_missing_file", sim_mode::bootloader, nothing, "Rdf {dir}/nope.fw", "->",
     "flashlink: Rdf: cannot open {dir}/nope.fw: No such file or directory\n"},
    {"dow_missing_file", sim_mode::main, nothing, "Dow {dir}/nope.bin",
     "Error opening the file \n->",
     "flashlink: Dow: cannot open {dir}/nope.bin: No such file or directory; nothing was sent\n"},
    {"upl_cannot_create", sim_mode::main, nothing, "Upl {dir}/no/such/folder/memory.bin", "->",
     "flashlink: Upl: cannot create {dir}/no/such/folder/memory.bin: No such file or "
     "directory\n"},
    // Vrf: why the CRC failed.
    {"vrf_range_too_short", sim_mode::bootloader,
     with_file("short.hex", hex_image(pattern_bytes(16))), "Vrf {dir}/short.hex",
     "Vrf|CRC Failed\n->",
     "flashlink: Vrf: the file's data covers only 16 bytes from 0x9D000000, a check needs at "
     "least 10000; the device was not asked, nothing was verified\n"},
    {"vrf_no_data_in_window", sim_mode::bootloader,
     with_file("empty.hex",
               ":020000041FC01B\n:10000000000102030405060708090A0B0C0D0E0F78\n"
               ":00000001FF\n"),
     "Vrf {dir}/empty.hex", "Vrf|CRC Failed\n->",
     "flashlink: Vrf: {dir}/empty.hex: data outside the 1 MiB window from 0x9D000000 on 1 line: 2 "
     "(Vrf leaves it out)\n"
     "flashlink: Vrf: the file holds no data inside the flash window (0x9D000000 + 1048576 "
     "bytes); the device was not asked, nothing was verified\n"},
    {"vrf_crcs_differ", sim_mode::bootloader, with_file("image.hex", hex_image(image)),
     "Vrf {dir}/image.hex", "Vrf|CRC Failed\n->",
     "flashlink: Vrf: the CRCs differ over 0x9D000000 + 10000 bytes: file " + hex4(image_crc) +
         ", device " + hex4(erased_crc) + "\n"},
    {"vrf_no_answer", sim_mode::bootloader,
     [](diagnostics_e2e& test, sim_host& host, int device) {
         with_file("image.hex", hex_image(image))(test, host, device);
         sim_fail_reads(host, device, 1, sim_read_fault::empty);
     },
     "Vrf {dir}/image.hex", "waiting...\nVrf|CRC Failed\n->",
     "flashlink: Vrf: no answer within " + bound + " ms; nothing was verified\n"},
    {"vrf_read_failed", sim_mode::bootloader,
     [](diagnostics_e2e& test, sim_host& host, int device) {
         with_file("image.hex", hex_image(image))(test, host, device);
         sim_fail_reads(host, device, 1, sim_read_fault::fail);
     },
     "Vrf {dir}/image.hex", "Unable to read()\nVrf|CRC Failed\n->",
     "flashlink: Vrf: reading the device's answer failed: Input/output error; nothing was "
     "verified\n"},
    // Rdf: why there is no header, and the two counts of a mismatch.
    {"rdf_hex_record_first", sim_mode::bootloader,
     with_file("plain.hex", ":020000041D00DD\n:00000001FF\n"), "Rdf {dir}/plain.hex",
     "No header available\n->",
     "flashlink: Rdf: {dir}/plain.hex: the first line is a HEX record, not a header\n"},
    {"rdf_empty_file", sim_mode::bootloader, with_file("empty.fw", ""), "Rdf {dir}/empty.fw",
     "No header available\n->", "flashlink: Rdf: {dir}/empty.fw: the file is empty\n"},
    {"rdf_not_hex", sim_mode::bootloader, with_file("notes.txt", "hello\nworld\n:00000001FF\n"),
     "Rdf {dir}/notes.txt", "2\nData size missmatch\n->",
     "flashlink: Rdf: {dir}/notes.txt: the first line is no header (not hex: character 1 is "
     "'h'), so no line count was read; the file holds 2 lines after it\n"},
    {"rdf_too_short", sim_mode::bootloader, with_file("short.fw", "A\n:00000001FF\n"),
     "Rdf {dir}/short.fw", "1\nData size missmatch\n->",
     "flashlink: Rdf: {dir}/short.fw: the first line is no header (too short: 1 character), so "
     "no line count was read; the file holds 1 line after it\n"},
    {"rdf_no_end_marker", sim_mode::bootloader, with_file("other_key.fw", "0A0B0C\n\n"),
     "Rdf {dir}/other_key.fw", "1\nData size missmatch\n->",
     "flashlink: Rdf: {dir}/other_key.fw: the first line is no header (no end marker once "
     "unscrambled: written with another key?), so no line count was read; the file holds 1 "
     "line after it\n"},
    {"rdf_line_count_differs", sim_mode::bootloader,
     [](diagnostics_e2e& test, sim_host&, int) {
         const std::string path = test.firmware_file("grown.fw", hex_image(pattern_bytes(32)));
         // A record line added after the header was written.
         std::FILE* file = std::fopen(path.c_str(), "a");
         std::fputs(":00000001FF\n", file);
         std::fclose(file);
     },
     "Rdf {dir}/grown.fw",
     "Rdf|l|4\nRdf|p|Pump 3\nRdf|f|v2.31\nRdf|d|2024-05-01\nRdf|c|tested\n5\nData size "
     "missmatch\n->",
     "flashlink: Rdf: {dir}/grown.fw: the header gives 4 lines, the file holds 5 after it\n"},
    // Dow: the block and what came instead of "OK".
    {"dow_block_not_acknowledged", sim_mode::main,
     [](diagnostics_e2e& test, sim_host& host, int device) {
         with_file("data.bin", "0123456789")(test, host, device);
         sim_script_answers(host, device, {report_of("NO"), report_of("OK")});
     },
     "Dow {dir}/data.bin", "Dow|error\nDow|OK\n->",
     "flashlink: Dow: block 1 of 1 not acknowledged (the answer began 4E 4F 00 00 00 00 00 00); "
     "sending it again\n"},
    {"dow_block_no_answer", sim_mode::main,
     [](diagnostics_e2e& test, sim_host& host, int device) {
         with_file("data.bin", "0123456789")(test, host, device);
         sim_fail_reads(host, device, 1, sim_read_fault::empty);
     },
     "Dow {dir}/data.bin", "waiting...\nDow|error\nDow|OK\n->",
     "flashlink: Dow: block 1 of 1 not acknowledged (no answer within " + bound +
         " ms); sending it again\n"},
    {"dow_gives_up", sim_mode::main,
     [](diagnostics_e2e& test, sim_host& host, int device) {
         with_file("data.bin", "0123456789")(test, host, device);
         sim_script_answers(host, device, std::vector<sim_report>(4, report_of("NO")));
     },
     "Dow {dir}/data.bin",
     "Dow|error\nDow|error\nDow|error\nConnected in Main mode \nHID Terminal Started \n->",
     "flashlink: Dow: block 1 of 1 not acknowledged (the answer began 4E 4F 00 00 00 00 00 00); "
     "sending it again\n"
     "flashlink: Dow: block 1 of 1 not acknowledged (the answer began 4E 4F 00 00 00 00 00 00); "
     "sending it again\n"
     "flashlink: Dow: block 1 of 1 not acknowledged (the answer began 4E 4F 00 00 00 00 00 00); "
     "sending it again\n"
     "flashlink: Dow: block 1 of 1: 4 answers in a row were not exactly \"OK\" (the last: the "
     "answer began 4E 4F 00 00 00 00 00 00); the download stopped, the link is reset\n"},
    // Red and the transport: attempts and HIDAPI's reason.
    {"red_every_read_failed", sim_mode::bootloader,
     [](diagnostics_e2e&, sim_host& host, int device) {
         sim_fail_reads(host, device, 4, sim_read_fault::fail);
     },
     "Red", "Red|err\n->", "flashlink: Red: every read failed (4 attempts): Input/output error\n"},
    {"write_failed", sim_mode::bootloader,
     [](diagnostics_e2e&, sim_host& host, int device) { sim_fail_writes(host, device, 10); }, "Ers",
     "Unable to write()\nError: Input/output error\nErs|Flash Erased\n->",
     "flashlink: a report could not be written in 10 attempts: Input/output error\n"},
};

class failure_diagnostics : public diagnostics_e2e,
                            public ::testing::WithParamInterface<failure_case> {};

TEST_P(failure_diagnostics, one_line_on_standard_error_and_the_same_answer_lines) {
    const failure_case& c = GetParam();
    const int device = connect(c.mode);
    c.prepare(*this, *host, device);
    EXPECT_EQ(command(replaced(c.line, "{dir}", dir())), replaced(c.answer, "{dir}", dir()));
    const std::string expected = replaced(c.diagnostics, "{dir}", dir());
    EXPECT_TRUE(wait_for_errors(program, expected, 5s)) << program.errors;
    EXPECT_EQ(close_and_collect_errors(), expected);
}

INSTANTIATE_TEST_SUITE_P(each_kind, failure_diagnostics, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& info) {
                             return std::string(info.param.name);
                         });

// The earlier build introduces its lines by its own name, and makes one write attempt.
TEST_F(diagnostics_e2e, the_legacy_build_speaks_under_its_own_name) {
    const int device = connect(sim_mode::bootloader, deliverable::flashlink_legacy);
    sim_fail_writes(*host, device, 1);
    EXPECT_EQ(command("Ers"), "Unable to write()\nError: Input/output error\nErs|Flash Erased\n->");
    EXPECT_EQ(command("Vrf " + dir() + "/nope.hex"), "->");
    EXPECT_EQ(close_and_collect_errors(),
              "flashlink_legacy: a report could not be written in 1 attempt: Input/output error\n"
              "flashlink_legacy: Vrf: cannot open " +
                  dir() + "/nope.hex: No such file or directory; nothing was verified\n");
}

// A file as a linker writes it (CR LF line ends, extended linear address records where the
// addresses cross 64 KiB, a start address record), with a few records damaged on the way: the
// look before each command names them by their lines, and both commands go on as they always
// did. The device rejects the damaged records, so "Vrf" finds the CRCs differ.
TEST_F(diagnostics_e2e, a_damaged_hex_file_is_reported_line_by_line) {
    const int device = connect(sim_mode::bootloader);
    // Line 1: linear 0x9D00; lines 2 to 257: 0x9D00F000 up to the 64 KiB edge; line 258: linear
    // 0x9D01; lines 259 to 1252: the rest of the 20000 bytes; line 1253: the end record.
    const std::string image_text = hex_image_text(image, 0x9D00F000);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = image_text.find('\n', at)) != std::string::npos;
         at = end + 1)
        lines.push_back(image_text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 1253u);
    const auto line_of = [](std::string record) {
        record.pop_back();  // its LF
        return record;
    };
    ASSERT_EQ(lines[257], line_of(linear_record(0x9D01)));
    const auto flip = [](char& digit) { digit = digit == '0' ? '1' : '0'; };
    flip(lines[2].back());  // line 3: its checksum
    flip(lines[699][20]);   // line 700: a data digit
    lines[999].resize(30);  // line 1000: cut short
    // Before the end record: the start address, and a word for the boot flash (0x9FC02FF0).
    lines.insert(
        lines.end() - 1,
        {line_of(hex_record(0x05, 0, {0x9D, 0x00, 0xF0, 0x00})), line_of(linear_record(0x1FC0)),
         line_of(hex_record(hex_data, 0x2FF0, {0xFF, 0xFF, 0xFF, 0x7F}))});  // line 1255
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    write_file(scratch("app.hex"), text);
    const std::string path = dir() + "/app.hex";

    EXPECT_EQ(command("Upg " + path), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
    // Every record went out as before; the device took all but the three damaged ones.
    EXPECT_EQ(from_model(device, &device_model::program_frames), 126);
    EXPECT_EQ(from_model(device, &device_model::bad_records), 3);
    EXPECT_EQ(command("Vrf " + path), "Vrf|CRC Failed\n->");
    const sim_crc_request request = from_model(device, &device_model::crc_requests).back();

    const auto findings = [&](const std::string& command) {
        const std::string start = "flashlink: " + command + ": " + path + ": ";
        return start +
               "wrong checksum on 2 lines: 3 and 700 (the device may reject them, and Vrf would "
               "then fail)\n" +
               start +
               "no whole record (a character that is no hex digit, an odd count, or a length byte "
               "that does not match) on 1 line: 1000 (sent as they are)\n" +
               start +
               "data outside the 1 MiB window from 0x9D000000 on 1 line: 1255 (Vrf leaves it "
               "out)\n";
    };
    EXPECT_EQ(close_and_collect_errors(),
              findings("Upg") + findings("Vrf") +
                  "flashlink: Vrf: the CRCs differ over 0x9D00F000 + 10000 bytes: file " +
                  hex4(request.host_crc) + ", device " + hex4(request.device_crc) + "\n");
}

// Diagnostics speak only when something is wrong: a session of good files and an answering
// device leaves standard error empty.
TEST_F(diagnostics_e2e, a_clean_session_says_nothing_on_standard_error) {
    connect(sim_mode::bootloader);
    const std::string hex = hex_image(image);
    write_file(scratch("image.hex"), bytes(hex.begin(), hex.end()));
    const std::string path = dir() + "/image.hex";

    const std::string firmware = firmware_file("image.fw", hex);

    EXPECT_EQ(command("Rdf " + firmware),
              "Rdf|l|1252\nRdf|p|Pump 3\nRdf|f|v2.31\nRdf|d|2024-05-01\nRdf|c|tested\n1252\n"
              "Data size match\n->");
    EXPECT_EQ(command("Upg " + path), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
    EXPECT_EQ(command("Vrf " + path), "Vrf|CRC Successful\n->");
    EXPECT_EQ(command("Vrf " + firmware), "Vrf|CRC Successful\n->");
    EXPECT_EQ(command("Red"), "Red|BL v1.04\n->");
    EXPECT_EQ(close_and_collect_errors(), "");
}

// A person at a terminal who mistypes a command is told the commands, and "help" or "?" lists
// them; a front end's pipe gets nothing on standard error for the same lines. Standard output is
// the same either way, raw messages included.
TEST_F(diagnostics_e2e, a_person_at_a_terminal_is_told_the_commands) {
    const std::string hint =
        "flashlink: no command matches that line (the first three characters name one, "
        "case-sensitively): Ers, Upg FILE, Vrf FILE, Rdf FILE, Dow FILE, Upl FILE, Red, Rbt, "
        "Wrd XXXXXXXX, RCo D, 666, or any 7 characters as a raw message; help lists what each "
        "does\n";
    const std::string list =
        "flashlink: commands (the first three characters name one, case-sensitively):\n"
        "flashlink:   Ers               erases the application flash\n"
        "flashlink:   Upg FILE          erases, then programs the Intel HEX file\n"
        "flashlink:   Vrf FILE          compares the device's flash CRC with the HEX file's\n"
        "flashlink:   Rdf FILE          checks the firmware file's header line and line count\n"
        "flashlink:   Dow FILE          downloads the file to the device in blocks of four 7-byte "
        "records\n"
        "flashlink:   Upl FILE          uploads 115 records of 7 bytes from the device into the "
        "file\n"
        "flashlink:   Red               asks for the version\n"
        "flashlink:   Rbt               sends the Rbt frame\n"
        "flashlink:   Wrd XXXXXXXX      sends the eight characters after \"Wrd \"\n"
        "flashlink:   RCo D             sends the digit D (0 when it is no digit)\n"
        "flashlink:   666               closes the device and ends the program\n"
        "flashlink:   any 7 characters  also sent to the device as a raw message\n";
    const std::string rdf_without_file = "flashlink: Rdf: no file named (Rdf FILE)\n";
    struct typed_line {
        std::string line;
        std::string on_a_terminal;  // standard error
    };
    const std::vector<typed_line> lines = {
        {"upg app.hex", hint},  // commands are case-sensitive
        {"help", list},
        {"  ? ", list},
        {"Ers", ""},
        {"", ""},  // a blank line is no mistake
        {"   ", ""},
        {"hello12", ""},  // seven characters: a raw message, answered on standard output
        {"help me", list},
        {"Help", hint},
        {"Rdf", rdf_without_file},  // the other diagnostics speak on both
    };

    plug(sim_setup(sim_mode::bootloader));
    std::vector<std::string> piped_answers;
    for (const child_input input : {child_input::pipe, child_input::terminal}) {
        const bool terminal = input == child_input::terminal;
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        begin(sim_mode::bootloader, deliverable::flashlink, input);
        std::string expected_errors;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i].line);
            const std::string answer = command(lines[i].line);
            if (terminal) {
                EXPECT_EQ(answer, piped_answers[i]);
                expected_errors += lines[i].on_a_terminal;
                // Said before the next prompt.
                EXPECT_EQ(program.errors.substr(0, expected_errors.size()), expected_errors);
            } else {
                piped_answers.push_back(answer);
            }
        }
        EXPECT_EQ(close_and_collect_errors(), terminal ? expected_errors : rdf_without_file);
    }
    EXPECT_EQ(piped_answers[0], "->");
    EXPECT_EQ(piped_answers[3], "Ers|Flash Erased\n->");
    EXPECT_NE(piped_answers[6], "->");  // the device's answer to the raw message
}

}  // namespace
