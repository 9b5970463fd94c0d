// Input a front end or a technician may give by mistake: console lines of any length, binary and
// zero bytes in lines, paths that name no readable file (missing, a folder, a FIFO with no
// writer, a device file that never ends, a path with a space), a download file changed while it
// is sent, standard input closed in the middle of a command. The program must answer as it
// promises, never hang, and spend no CPU while it waits.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "fixture.h"
#include "intel_hex_writer.h"
#include "process_stats.h"

namespace {

using namespace std::string_literals;

constexpr char connected[] =
    "Brantix App \nwaiting for bootloader\nConnected in Bootloader mode \nHID Terminal Started "
    "\n->";

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

class bad_input : public flashlink_e2e {
protected:
    int connect() {
        const int device = plug(sim_setup(sim_mode::bootloader));
        start({"b"});
        EXPECT_EQ(read_until(program, "->"), connected);
        return device;
    }

    // Sends `text` as it is and gives the output up to the `prompts`-th prompt after it.
    std::string answer(const std::string& text, int prompts = 1) {
        send_text(program, text);
        std::string output;
        for (int i = 0; i < prompts; ++i)
            output += read_until(program, "->", 30s);
        return output;
    }

    std::size_t reports_written(int device) { return sim_written(*host, device).size(); }
};

// ---- console lines ---------------------------------------------------------------------------

struct line_case {
    std::size_t length;  // characters before the newline
    std::string text;
    std::string output;  // up to the last prompt it brings
    int prompts;
};

TEST_F(bad_input, lines_of_any_length_are_read_99_characters_at_a_time) {
    const int device = connect();
    const std::vector<line_case> cases = {
        {0, "", "->", 1},
        {1, "x", "->", 1},
        {7, "ABCdefg", "ACK ABC\n->", 1},  // exactly seven: passed through raw
        {98, std::string(98, 'x'), "->", 1},
        {99, std::string(99, 'x'), "->->", 2},  // the newline comes as a line of its own
        {100, std::string(100, 'x'), "->->", 2},
        {106, std::string(99, 'x') + "ABCdefg", "->ACK ABC\n->", 2},  // the rest is a line
        {1000, std::string(1000, 'x'), repeated("->", 11), 11},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(c.text.size(), c.length);
        EXPECT_EQ(answer(c.text + "\n", c.prompts), c.output);
    }
    EXPECT_EQ(reports_written(device), 2u);  // the two raw pass-throughs, nothing else
    close_program();
}

TEST_F(bad_input, binary_and_zero_bytes_in_lines) {
    const int device = connect();
    struct binary_case {
        std::string line;  // without its newline
        std::string output;
    };
    const std::vector<binary_case> cases = {
        // Raw pass-through: the device acknowledges the command bytes it got (as text, so
        // up to a zero byte; what is not printable it shows as '?').
        {"AB\0defg"s, "ACK AB\n"},
        {"\xFF\xFE\x80"s + "defg", "ACK ???\n"},
        {std::string(7, '\0'), "ACK  \n"},
        // Zero bytes only: no command, and too long for the pass-through.
        {std::string(50, '\0'), ""},
        // "Wrd" sends the eight line bytes behind "Wrd " whatever they are; the device echoes
        // them. Bytes that the frame escapes and a zero byte among them.
        {"Wrd \x01\x04\x10\x00\xFF\x7F\x80\x09"s, "Wrd|\x01\x04\x10\x00\xFF\x7F\x80\x09\n"s},
        // A zero byte where the path begins: an empty path, which can't be opened.
        {"Upg \0/x.hex"s, "Ers|Flash Erased\n"},
        {"Dow \xFF\xFE"s, "Error opening the file \n"},
        {"Rdf \x01\x02\x7F\x03"s, ""},
    };
    for (const binary_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        EXPECT_EQ(answer(c.line + "\n"), c.output + "->");
    }
    EXPECT_TRUE(child_running(program));
    // Three raw lines, the Wrd frame and the erase reached the device; nothing else.
    EXPECT_EQ(reports_written(device), 5u);
    close_program();
}

// ---- paths -----------------------------------------------------------------------------------

TEST_F(bad_input, paths_that_name_no_readable_file_are_files_that_cannot_be_opened) {
    const int device = connect();
    const auto fifo = scratch("no_writer.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(scratch("folder.hex"));
    const std::vector<std::string> paths = {
        scratch("missing.hex").string(),
        scratch("folder.hex").string(),
        fifo.string(),  // opening it for reading would wait for a writer forever
        "/dev/zero",    // never ends
        scratch("two words.hex").string(),  // the path ends at the space: ".../two"
    };
    struct command_case {
        const char* command;
        std::string output;  // what a file that cannot be opened gives
        std::size_t reports;
    };
    const std::vector<command_case> commands = {
        {"Upg", "Ers|Flash Erased\n", 1},  // the erase goes first, whatever the file
        {"Vrf", "", 0},
        {"Rdf", "", 0},
        {"Dow", "Error opening the file \n", 0},
    };
    write_file(scratch("two words.hex"), end_record());
    for (const command_case& c : commands) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(std::string(c.command) + " " + path);
            const std::size_t before = reports_written(device);
            EXPECT_EQ(answer(std::string(c.command) + " " + path + "\n"), c.output + "->");
            EXPECT_EQ(reports_written(device) - before, c.reports);
        }
    }
    close_program();
}

TEST_F(bad_input, a_path_with_a_space_names_the_file_before_the_space) {
    const int device = connect();
    write_file(scratch("two"), pattern_bytes(28, true));  // two blocks
    write_file(scratch("two words.bin"), pattern_bytes(100, true));
    EXPECT_EQ(answer("Dow " + scratch("two words.bin").string() + "\n"), "Dow|OK\nDow|OK\n->");
    std::vector<std::uint8_t> sent;
    sim_with_model(*host, device, [&](device_model& model) { sent = model.downloaded; });
    auto expected = pattern_bytes(28, true);
    expected.resize(56, 0);
    EXPECT_EQ(sent, expected);
    close_program();
}

TEST_F(bad_input, an_upload_path_that_cannot_be_created_prints_and_sends_nothing) {
    const int device = connect();
    const auto fifo = scratch("no_reader.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(scratch("folder"));
    for (const std::filesystem::path& path :
         {scratch("no/such/folder/upload.bin"), scratch("folder"), fifo}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(answer("Upl " + path.string() + "\n"), "->");  // no hang on the FIFO
    }
    EXPECT_FALSE(std::filesystem::exists(scratch("no/such/folder")));
    EXPECT_EQ(reports_written(device), 0u);
    close_program();
}

// ---- a download file that changes under the download -----------------------------------------

enum class change { truncated, replaced };

const char* name_of(change how) {
    return how == change::truncated ? "truncated" : "replaced";
}

void PrintTo(change how, std::ostream* out) {
    *out << name_of(how);
}

class changed_download : public bad_input, public ::testing::WithParamInterface<change> {};

TEST_P(changed_download, every_block_is_still_sent_once_and_nothing_hangs) {
    const int device = connect();
    const auto path = scratch("download.bin");
    const auto original = pattern_bytes(28 * 300, true);  // 301 blocks, about 10 ms each
    write_file(path, original);
    sim_set_answer_delay(*host, device, 5ms);
    send_line(program, "Dow " + path.string());
    ASSERT_TRUE(wait_until([&] { return reports_written(device) >= 20; }, 20s));
    if (GetParam() == change::truncated) {
        std::filesystem::resize_file(path, 100);
    } else {
        const auto other = scratch("other.bin");
        write_file(other, std::vector<std::uint8_t>(50, 0x55));
        std::filesystem::rename(other, path);  // the open file keeps its own bytes
    }

    // The block count was taken at the start; each block is acknowledged once.
    EXPECT_EQ(read_until(program, "->", 60s), repeated("Dow|OK\n", 301) + "->");
    std::vector<std::uint8_t> sent;
    sim_with_model(*host, device, [&](device_model& model) { sent = model.downloaded; });
    ASSERT_EQ(sent.size(), 301u * 28);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::uint8_t was = i < original.size() ? original[i] : 0;
        if (GetParam() == change::replaced) {
            ASSERT_EQ(sent[i], was) << "byte " << i;
        } else {
            // What was read before the cut, or the zero padding of a short file after it.
            ASSERT_TRUE(sent[i] == was || sent[i] == 0) << "byte " << i;
        }
    }
    close_program();
}

INSTANTIATE_TEST_SUITE_P(files, changed_download,
                         ::testing::Values(change::truncated, change::replaced),
                         [](const ::testing::TestParamInfo<change>& info) {
                             return std::string(name_of(info.param));
                         });

// ---- standard input closed -------------------------------------------------------------------

TEST_F(bad_input, input_closed_during_a_command_ends_the_program_after_it) {
    const int device = connect();
    sim_set_answer_delay(*host, device, 5ms);  // the upload takes over a second
    send_line(program, "Upl " + scratch("upload.bin").string());
    close_stdin(program);
    EXPECT_EQ(read_until(program, "Upl|OK\n", 30s), "Upl|OK\n");
    EXPECT_EQ(expect_exit(program, 1s), 0);
    EXPECT_EQ(program.output.substr(program.cursor), "->Closing Device\n");
    EXPECT_EQ(std::filesystem::file_size(scratch("upload.bin")), 805u);
}

TEST_F(bad_input, input_closed_at_the_prompt_ends_the_program_at_once) {
    connect();
    close_stdin(program);
    EXPECT_EQ(expect_exit(program, 1s), 0);
    EXPECT_EQ(program.output.substr(program.cursor), "Closing Device\n");
}

TEST_F(bad_input, a_front_end_that_stops_reading_does_not_kill_the_program) {
    const int device = connect();
    close(program.output_fd);  // the front end went away; its input is still open
    program.output_fd = -1;
    ASSERT_TRUE(send_line(program, "ABCdefg"));  // its answer line has nowhere to go
    ASSERT_TRUE(send_line(program, "Rbt"));
    close_stdin(program);
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(reports_written(device), 2u);  // both commands ran
}

// ---- no CPU while waiting --------------------------------------------------------------------

class idle_cpu : public bad_input, public ::testing::WithParamInterface<bool> {};

TEST_P(idle_cpu, waiting_costs_next_to_no_cpu) {
    // At the prompt the main thread polls every 10 ms and the worker waits on its input;
    // searching enumerates every 50 ms. Neither may spin.
    const bool searching = GetParam();
    if (searching) {
        start({"b"});
        EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
                  "Brantix App \nwaiting for bootloader\nPlease connect a Brantix device\n");
    } else {
        connect();
    }
    const std::optional<std::uint64_t> before = process_cpu_ns(program.pid);
    std::this_thread::sleep_for(1s);
    const std::optional<std::uint64_t> after = process_cpu_ns(program.pid);
    ASSERT_TRUE(before && after);
    EXPECT_LT(std::chrono::nanoseconds(*after - *before), 100ms);
    EXPECT_EQ(read_for(program, 50ms), "");  // it waited silently
    EXPECT_TRUE(child_running(program));
}

INSTANTIATE_TEST_SUITE_P(waiting, idle_cpu, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "searching" : "at_the_prompt";
                         });

}  // namespace
