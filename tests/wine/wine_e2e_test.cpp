// The Windows build end to end: flashlink_model.exe and flashlink_legacy_model.exe, the
// deliverables' sources linked with the in-process stand-in for HIDAPI (tests/model_hid), run
// under Wine and are driven through pipes as a Windows front end drives the program. What is
// Windows' own shows here: standard output in text mode (every "\n" leaves as "\r\n", answer
// bytes included), text-mode HEX files and binary data files, paths with drive letters and
// backslashes, the threads and pauses, and Ctrl+C (Wine turns SIGINT into the console's Ctrl+C
// event).
//
// FLASHLINK_WINDOWS_BUILD names the 64-bit build folder, FLASHLINK_WINE the Wine loader (default
// "wine"); scripts/windows-test.sh sets both and a fresh Wine prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "byte_patterns.h"
#include "child_process.h"
#include "deliverables.h"
#include "device_model.h"
#include "fixture.h"
#include "header.h"
#include "intel_hex_writer.h"
#include "scratch_files.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// Wine's start in a fresh prefix takes seconds; the first line may take that long.
constexpr auto start_timeout = 60s;

// What a Windows front end reads for `text` written as "\n"-ended lines: text mode on standard
// output writes every "\n" as "\r\n".
std::string crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The bytes of a string literal, zero bytes included.
template <std::size_t N>
std::string literal_bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// `path` as a Windows program names it: Wine's drive Z: is the root of the file system.
std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string text_of_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

bytes bytes_of_hex(std::string_view hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

class wine_e2e : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("FLASHLINK_WINDOWS_BUILD");
        ASSERT_NE(build, nullptr) << "FLASHLINK_WINDOWS_BUILD names no 64-bit Windows build";
        windows_build = build;
        wine = environment("FLASHLINK_WINE", "wine");
        scratch_dir = make_scratch_folder("flashlink_wine_" + std::to_string(getpid()) + "_");
        ASSERT_FALSE(scratch_dir.empty());
    }

    void TearDown() override {
        stop_child(program);
        std::error_code ignored;
        std::filesystem::remove_all(scratch_dir, ignored);
    }

    // Starts the Windows program of `which` on a simulated device set up by `setup` (the words
    // of model_hid.h); the device's record goes to record_path.
    void start(const std::string& setup, const std::vector<std::string>& arguments = {},
               deliverable which = deliverable::flashlink) {
        stop_child(program);
        std::filesystem::remove(record_path());
        const std::string exe =
            (windows_build / (std::string(deliverable_name(which)) + "_model.exe")).string();
        ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
        std::vector<std::string> argv{wine, exe};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        program = start_process(argv,
                                {"WINEDEBUG=-all", "FLASHLINK_MODEL_HID=" + setup +
                                                       " record=" + record_path().string()},
                                child_errors::captured);
        ASSERT_GT(program.pid, 0) << "could not start " << wine << " " << exe;
    }

    // Sends `line` with the line end of a Windows front end and gives the answer up to the
    // next prompt.
    std::string command(const std::string& line, std::chrono::milliseconds timeout = 30s) {
        send_text(program, line + "\r\n");
        return read_until(program, "->", timeout);
    }

    std::filesystem::path scratch(const std::string& name) const { return scratch_dir / name; }
    std::filesystem::path record_path() const { return scratch_dir / "device-record.txt"; }
    std::vector<std::string> record() const { return lines_of(text_of_file(record_path())); }

    // The first word of each record line: what happened, in order.
    std::vector<std::string> record_events() const {
        std::vector<std::string> events;
        for (const std::string& line : record())
            events.push_back(line.substr(0, line.find(' ')));
        return events;
    }

    // The record's lines that begin with `head`.
    std::vector<std::string> record_lines(std::string_view head) const {
        std::vector<std::string> found;
        for (const std::string& line : record())
            if (line.starts_with(head)) found.push_back(line);
        return found;
    }

    // The device's summary at the latest close: "key=value" of it.
    std::string at_close(const std::string& key) const {
        const auto closes = record_lines("close ");
        if (closes.empty()) return "no close";
        const std::string& line = closes.back();
        const std::size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return "no " + key;
        const std::size_t start = at + key.size() + 2;
        return line.substr(start, line.find(' ', start) - start);
    }

    std::filesystem::path windows_build;
    std::string wine;
    std::filesystem::path scratch_dir;
    child_process program;
};

// ---- connecting -------------------------------------------------------------------------------

TEST_F(wine_e2e, connects_in_each_mode) {
    struct connect_case {
        const char* name;
        deliverable which;
        const char* setup;
        std::vector<std::string> arguments;
        std::string expected;  // up to the first prompt, in "\n" lines
    };
    const connect_case cases[] = {
        {"no argument, bootloader",
         deliverable::flashlink,
         "mode=boot",
         {},
         "Brantix App \nBrantix BL Connected\nConnected in Bootloader mode \n"
         "HID Terminal Started \n->"},
        {"no argument, main",
         deliverable::flashlink,
         "mode=main",
         {},
         "Brantix App \nBrantix Device Connected\nHID Terminal Started \n->"},
        {"b",
         deliverable::flashlink,
         "mode=boot",
         {"b"},
         "Brantix App \nwaiting for bootloader\nConnected in Bootloader mode \n"
         "HID Terminal Started \n->"},
        {"m, legacy",
         deliverable::flashlink_legacy,
         "mode=main",
         {"m"},
         "Brantix App \nwaiting for main\nConnected in Main mode \nHID Terminal Started \n->"},
        {"plugged late",
         deliverable::flashlink,
         "mode=main absent-ms=1500",
         {},
         "Brantix App \nPlease connect a Brantix device\nBrantix Device Connected\n"
         "HID Terminal Started \n->"},
    };
    for (const connect_case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.setup, c.arguments, c.which);
        EXPECT_EQ(read_until(program, "->", start_timeout), crlf(c.expected));
        send_text(program, "666\r\n");
        EXPECT_EQ(read_until(program, "Closing Device\r\n"), "Closing Device\r\n");
        EXPECT_EQ(expect_exit(program), 0);
        EXPECT_EQ(pending_output(program), "");
        EXPECT_EQ(record_events(), (std::vector<std::string>{"open", "close", "exit"}));
    }
}

// ---- flash: Rdf, Upg, Vrf ---------------------------------------------------------------------

TEST_F(wine_e2e, checks_programs_and_verifies_a_header_file_and_a_real_world_hex_file) {
    const std::string hex = text_of_file(std::filesystem::path(EXAMPLES_DIR) / "firmware.hex");
    ASSERT_EQ(std::count(hex.begin(), hex.end(), '\r'), 0);
    const std::string hex_crlf = crlf(hex);
    const header_fields fields{"BRX-200", "1.4.2", "2026-12-01", "release"};
    const auto header_file = build_firmware_file(hex, fields, header_key);
    const auto header_crlf_file = build_firmware_file(hex_crlf, fields, header_key);
    ASSERT_TRUE(header_file && header_crlf_file);
    const std::string lines = std::to_string(std::count(hex.begin(), hex.end(), '\n'));
    const std::string header_lines = "Rdf|l|" + lines +
                                     "\nRdf|p|BRX-200\nRdf|f|1.4.2\nRdf|d|2026-12-01\n"
                                     "Rdf|c|release\n" +
                                     lines + "\nData size match\n";

    struct file_case {
        const char* name;
        std::string file_name;
        std::string content;
        bool windows_path;  // named with its drive letter and backslashes
        std::string rdf;
    };
    const file_case cases[] = {
        {"header file", "firmware.fw", *header_file, false, header_lines},
        {"HEX file with CR LF line ends", "firmware.hex", hex_crlf, false, "No header available\n"},
        {"header file with CR LF line ends, Windows path", "firmware-crlf.fw", *header_crlf_file,
         true, header_lines},
    };
    start("mode=boot", {"b"});
    ASSERT_NE(read_until(program, "->", start_timeout), "");
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = scratch(c.file_name);
        ASSERT_TRUE(write_file(path, c.content));
        const std::string name = c.windows_path ? windows_path(path) : path.string();
        EXPECT_EQ(command("Rdf " + name), crlf(c.rdf + "->"));
        EXPECT_EQ(command("Upg " + name, 60s), crlf("Ers|Flash Erased\nUpg|Flash Programmed\n->"));
        EXPECT_EQ(command("Vrf " + name), crlf("Vrf|CRC Successful\n->"));
    }
    // Other bytes where the firmware lies: the device's flash does not match them.
    const auto other = scratch("other.hex");
    ASSERT_TRUE(write_file(other, crlf(hex_image_text(pattern_bytes(256), 0x1D000000))));
    EXPECT_EQ(command("Vrf " + other.string()), crlf("Vrf|CRC Failed\n->"));
    send_text(program, "666\r\n");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(at_close("erases"), "3");
    EXPECT_EQ(at_close("bad_frames"), "0");
    EXPECT_EQ(at_close("bad_records"), "0");
}

// ---- binary files: Dow and Upl ----------------------------------------------------------------

// What the device's answers make of an upload file: 0x1110..0x1119 dropped.
bytes expected_upload() {
    bytes out;
    for (unsigned high = 0x11; high <= 0x15; ++high) {
        for (unsigned low = 0x01; low <= 0x19; ++low) {
            if (high == 0x11 && low > 0x0F) continue;
            const auto record = model_upload_record(static_cast<std::uint16_t>(high << 8 | low));
            out.insert(out.end(), record.begin(), record.end());
        }
    }
    return out;
}

TEST_F(wine_e2e, downloads_and_uploads_binary_files_byte_for_byte) {
    // Every byte value, LF, CR LF, CR and Ctrl+Z among them: text mode would change some.
    bytes download = pattern_bytes(300);
    for (const std::uint8_t b : {0x0A, 0x0D, 0x0A, 0x1A, 0x00, 0x0D})
        download.push_back(b);
    const bytes upload = expected_upload();
    ASSERT_NE(std::find(upload.begin(), upload.end(), 0x0A), upload.end());
    ASSERT_NE(std::find(upload.begin(), upload.end(), 0x0D), upload.end());

    start("mode=main", {"m"});
    ASSERT_NE(read_until(program, "->", start_timeout), "");
    const auto download_path = scratch("download.bin");
    ASSERT_TRUE(write_file(download_path, download));
    std::string blocks;
    for (std::size_t i = 0; i < download.size() / 28 + 1; ++i)
        blocks += "Dow|OK\n";
    EXPECT_EQ(command("Dow " + windows_path(download_path)), crlf(blocks + "->"));

    const auto upload_path = scratch("upload.bin");
    const auto upload_windows_path = scratch("upload-windows.bin");
    ASSERT_TRUE(write_file(upload_windows_path, bytes(2000, 0xEE)));  // longer than an upload
    EXPECT_EQ(command("Upl " + upload_path.string()), crlf("Upl|OK\n->"));
    EXPECT_EQ(command("Upl " + windows_path(upload_windows_path)), crlf("Upl|OK\n->"));
    close_stdin(program);
    EXPECT_EQ(read_until(program, "Closing Device\r\n"), "Closing Device\r\n");
    EXPECT_EQ(expect_exit(program), 0);

    bytes padded = download;
    padded.resize((download.size() / 28 + 1) * 28, 0);
    EXPECT_EQ(bytes_of_hex(at_close("downloaded")), padded);
    EXPECT_EQ(file_bytes(upload_path), upload);
    EXPECT_EQ(file_bytes(upload_windows_path), upload);
}

// ---- answers that hold a zero byte and a 0x0A byte --------------------------------------------

TEST_F(wine_e2e, answer_bytes_and_input_lines_pass_through_text_mode) {
    // "Red" prints answer bytes 3 to 10, "Wrd" bytes 2 to 9, as they are: a zero byte stays, a
    // 0x0A byte leaves as 0x0D 0x0A (and a CR before it stays), so the line is one byte longer
    // for each 0x0A it holds.
    start("mode=main answer=52656441000A42430D0A44 answer=5772000A0D0A00FF0A31", {"m"});
    ASSERT_NE(read_until(program, "->", start_timeout), "");
    EXPECT_EQ(command("Red"), literal_bytes("Red|A\0\r\nBC\r\r\nD\r\n->"));
    EXPECT_EQ(command("Wrd 12345678"), literal_bytes("Wrd|\0\r\n\r\r\n\0\xFF\r\n1\r\n->"));
    // Lines the front end ends in LF alone work too; and the stand-in saw "Wrd"'s own bytes.
    send_text(program, "Red\n");
    EXPECT_EQ(read_until(program, "->"), crlf("Red|FW v2.31\n->"));
    // Text mode takes a 0x1A byte (Ctrl+Z) for the end of the input: the program closes as at
    // the end of input, and the line after it is never read.
    send_text(program,
              "\x1A"
              "Red\r\n");
    EXPECT_EQ(read_until(program, "Closing Device\r\n"), "Closing Device\r\n");
    EXPECT_EQ(expect_exit(program), 0);
    const auto writes = record_lines("write ");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_NE(writes[1].find("3132333435363738"), std::string::npos) << writes[1];
}

// ---- a lost link, the reconnect, the end of input ---------------------------------------------

TEST_F(wine_e2e, a_lost_link_is_found_again_and_the_end_of_input_closes) {
    // Two blocks are taken, then the device vanishes for 3 s: the third block's write fails
    // (ten attempts 120 ms apart), the program searches, asks for the device (the first time in
    // this run), finds it back and connects anew.
    start("mode=main vanish-after=2 back-after-ms=3000");
    EXPECT_EQ(read_until(program, "->", start_timeout),
              crlf("Brantix App \nBrantix Device Connected\nHID Terminal Started \n->"));
    const auto path = scratch("three-blocks.bin");
    ASSERT_TRUE(write_file(path, pattern_bytes(60)));
    EXPECT_EQ(command("Dow " + path.string()),
              crlf("Dow|OK\nDow|OK\nUnable to write()\nError: The device is not connected.\n"
                   "Please connect a Brantix device\nConnected in Main mode \n"
                   "HID Terminal Started \n->"));
    EXPECT_EQ(command("Red"), crlf("Red|FW v2.31\n->"));
    close_stdin(program);
    EXPECT_EQ(read_until(program, "Closing Device\r\n"), "Closing Device\r\n");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(record_lines("write failed").size(), 10u);
    EXPECT_EQ(record_lines("open").size(), 2u);
    EXPECT_EQ(record_lines("close").size(), 2u);
    EXPECT_EQ(record().back(), "exit");
}

// ---- Ctrl+C -----------------------------------------------------------------------------------

// Wine turns SIGINT into the console's Ctrl+C event. The program ends as on Linux: at the prompt
// or while searching with status 0 and nothing on standard error; in the middle of "Upl" at its
// next safe point with status 130 and the stop line, the file holding exactly the records
// received. The device is closed and HIDAPI shut down either way.
TEST_F(wine_e2e, ctrl_c_ends_at_a_safe_point_and_closes_the_device) {
    enum class moment { at_prompt, while_searching, during_upload };
    struct ctrl_c_case {
        const char* name;
        moment when;
        int status;
    };
    const ctrl_c_case cases[] = {
        {"at the prompt", moment::at_prompt, 0},
        {"while searching", moment::while_searching, 0},
        {"during an upload", moment::during_upload, 130},
    };
    for (const ctrl_c_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto upload = scratch("upload.bin");
        if (c.when == moment::while_searching) {
            start("mode=main absent-ms=600000");
            EXPECT_EQ(read_until(program, "device\r\n", start_timeout),
                      crlf("Brantix App \nPlease connect a Brantix device\n"));
        } else {
            // About 10 ms an answer: the upload takes over a second, Ctrl+C comes early in it.
            start("mode=main answer-delay-ms=10", {"m"});
            ASSERT_NE(read_until(program, "->", start_timeout), "");
        }
        if (c.when == moment::during_upload) {
            send_text(program, "Upl " + upload.string() + "\r\n");
            ASSERT_TRUE(wait_until([&] { return record_lines("write ").size() >= 10; }, 20s));
            ASSERT_LT(record_lines("write ").size(), 125u) << "the upload ended before Ctrl+C";
        } else {
            EXPECT_EQ(read_for(program, 300ms), "");
        }
        ASSERT_EQ(kill(program.pid, SIGINT), 0);
        EXPECT_EQ(expect_exit(program, 20s), c.status);
        EXPECT_EQ(pending_output(program), "");
        const std::vector<std::string> ending = c.when == moment::while_searching
                                                    ? std::vector<std::string>{"exit"}
                                                    : std::vector<std::string>{"close", "exit"};
        auto events = record_events();
        ASSERT_GE(events.size(), ending.size());
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(ending.size()));
        EXPECT_EQ(events, ending);
        if (c.when != moment::during_upload) {
            EXPECT_EQ(program.errors, "");
            continue;
        }
        // "flashlink: Upl stopped after N of 115 records: PATH holds the first N", and the file
        // holds those N records as the device answered them.
        const std::string prefix = "flashlink: Upl stopped after ";
        ASSERT_EQ(program.errors.find(prefix), 0u) << printable(program.errors);
        const std::size_t records = std::stoul(program.errors.substr(prefix.size()));
        EXPECT_NE(program.errors.find(" of 115 records: " + upload.string() + " holds the first " +
                                      std::to_string(records) + "\r\n"),
                  std::string::npos)
            << printable(program.errors);
        EXPECT_GE(records, 9u);
        bytes expected = expected_upload();
        expected.resize(records * 7);
        EXPECT_EQ(file_bytes(upload), expected);
    }
}

}  // namespace
