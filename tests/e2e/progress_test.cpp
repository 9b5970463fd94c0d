// Progress of long commands: with --progress, "progress CMD DONE TOTAL" lines on standard error,
// and standard output exactly as without it.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {
struct progress_line {
    std::string command;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The progress lines of `errors`, in order; a line that begins "progress " but does not have
// the form fails the test.
std::vector<progress_line> progress_lines(const std::string& errors) {
    std::vector<progress_line> lines;
    std::istringstream stream(errors);
    for (std::string text; std::getline(stream, text);) {
        if (!text.starts_with("progress ")) continue;
        std::istringstream fields(text.substr(9));
        progress_line line;
        std::string rest;
        EXPECT_TRUE(fields >> line.command >> line.done >> line.total) << text;
        EXPECT_FALSE(fields >> rest) << text;
        lines.push_back(line);
    }
    return lines;
}

// The lines of one command: they start at 0, never go back, never pass the total.
std::vector<progress_line> of_command(const std::vector<progress_line>& lines,
                                      const std::string& command) {
    std::vector<progress_line> mine;
    for (const progress_line& line : lines) {
        if (line.command != command) continue;
        if (mine.empty()) {
            EXPECT_EQ(line.done, 0u) << command;
        } else {
            EXPECT_GE(line.done, mine.back().done) << command;
            EXPECT_EQ(line.total, mine.back().total) << command;
        }
        EXPECT_LE(line.done, line.total) << command;
        mine.push_back(line);
    }
    return mine;
}

class progress_e2e : public flashlink_e2e {
protected:
    // Upg of the example firmware, Vrf of it, Dow of 100 bytes (three whole blocks and the last),
    // Upl, 666: the whole session's standard output.
    std::string session(const std::vector<std::string>& arguments) {
        plug(sim_setup(sim_mode::bootloader));
        const auto download = scratch("data.bin");
        write_file(download, std::vector<std::uint8_t>(100, 0x5A));
        start(arguments);
        read_until(program, "->");
        for (const std::string& command : std::vector<std::string>{
                 "Upg " FLASHLINK_EXAMPLE_HEX, "Vrf " FLASHLINK_EXAMPLE_HEX,
                 "Dow " + download.string(), "Upl " + scratch("up.bin").string(), "666"})
            send_line(program, command);
        EXPECT_EQ(expect_exit(program, 60s), 0);
        return program.output;
    }
};

TEST_F(progress_e2e, machine_lines_run_from_0_to_the_total_and_leave_stdout_alone) {
    const std::string with_progress = session({"b", "--progress"});
    const std::vector<progress_line> lines = progress_lines(program.errors);
    struct expected_total {
        std::string command;
        std::uint64_t total;
    };
    const std::uint64_t hex_size = file_bytes(FLASHLINK_EXAMPLE_HEX).size();
    for (const auto& [command, total] :
         {expected_total{"Upg", hex_size}, expected_total{"Vrf", hex_size},
          expected_total{"Dow", 4}, expected_total{"Upl", 115}}) {
        SCOPED_TRACE(command);
        const std::vector<progress_line> mine = of_command(lines, command);
        ASSERT_GE(mine.size(), 2u) << program.errors;
        EXPECT_EQ(mine.front().total, total);
        EXPECT_EQ(mine.back().done, total);
        // At most ten a second in between: the 45 KB programming takes under five seconds.
        if (command == "Upg") {
            EXPECT_LE(mine.size(), 2u + 60u);
        }
    }
    // The same session without the option: byte for byte the same answers.
    host = sim_host_start();
    const std::string without = session({"b"});
    EXPECT_EQ(program.errors, "");
    EXPECT_EQ(with_progress, without);
}

TEST_F(progress_e2e, a_lost_link_leaves_the_command_without_its_final_line) {
    const int device = plug(sim_setup(sim_mode::bootloader));
    const auto download = scratch("data.bin");
    write_file(download, std::vector<std::uint8_t>(28 * 10, 0x11));
    start({"b", "--progress"});
    read_until(program, "->");
    sim_unplug_after_reports(*host, device, 3);
    send_line(program, "Dow " + download.string());
    // The write that finds the device gone fails for good (after its retries): the link is reset.
    read_for(program, 5s);
    const std::vector<progress_line> mine = of_command(progress_lines(program.errors), "Dow");
    ASSERT_FALSE(mine.empty()) << program.errors;
    EXPECT_EQ(mine.front().total, 11u);
    EXPECT_LT(mine.back().done, mine.back().total);
}
// Ten failed writes are every attempt flashlink makes: the erase report of Upg is written in
// none. Upg goes on and its answer lines come as before; with --progress, one write-failed line
// at that point says so, between the progress lines, and without it none comes.
TEST_F(progress_e2e, a_report_written_in_no_attempt_gives_a_write_failed_line) {
    const std::uint64_t hex_size = file_bytes(FLASHLINK_EXAMPLE_HEX).size();
    std::string outputs[2];
    for (const bool with_progress : {true, false}) {
        SCOPED_TRACE(with_progress ? "--progress" : "without --progress");
        host = sim_host_start();
        const int device = plug(sim_setup(sim_mode::bootloader));
        start(with_progress ? std::vector<std::string>{"b", "--progress"}
                            : std::vector<std::string>{"b"});
        read_until(program, "->");
        sim_fail_writes(*host, device, 10);
        send_line(program, "Upg " FLASHLINK_EXAMPLE_HEX);
        send_line(program, "666");
        EXPECT_EQ(expect_exit(program, 60s), 0);
        outputs[with_progress ? 0 : 1] = program.output;

        std::vector<std::string> machine;
        std::istringstream errors(program.errors);
        for (std::string line; std::getline(errors, line);)
            if (line.starts_with("write-failed ") || line.starts_with("progress Upg 0 ") ||
                line == "progress Upg " + std::to_string(hex_size) + " " + std::to_string(hex_size))
                machine.push_back(line);
        const std::string size = std::to_string(hex_size);
        if (with_progress) {
            EXPECT_EQ(machine, (std::vector<std::string>{"progress Upg 0 " + size,
                                                         "write-failed Upg 0 " + size,
                                                         "progress Upg " + size + " " + size}))
                << program.errors;
        } else {
            EXPECT_TRUE(machine.empty()) << program.errors;
        }
    }
    EXPECT_NE(outputs[0].find("Unable to write()\nError: Input/output error\nErs|Flash Erased\n"
                              "Upg|Flash Programmed\n"),
              std::string::npos)
        << outputs[0];
    EXPECT_EQ(outputs[0], outputs[1]);
}

// Standard error a terminal, as a person's screen: one line drawn in place while Upg runs, each
// drawing replacing the one before, at most ten a second, and taken down before the answer line,
// so nothing of it is left once the command ends. Standard output is untouched.
TEST_F(progress_e2e, a_terminal_sees_one_line_redrawn_in_place_and_gone_at_the_end) {
    plug(sim_setup(sim_mode::bootloader));
    program = start_process({program_path(deliverable::flashlink), "b"},
                            sim_child_environment(*host), child_errors::terminal);
    ASSERT_GT(program.pid, 0);
    read_until(program, "->");
    const auto start = child_clock::now();
    send_line(program, "Upg " FLASHLINK_EXAMPLE_HEX);
    EXPECT_EQ(read_until(program, "->", 60s), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
    const double seconds = std::chrono::duration<double>(program.last_read - start).count();
    read_for(program, 300ms);  // whatever standard error still had on its way

    const std::string erase = "\r\033[K";
    const std::string drawing = erase + "Upg ";
    std::size_t drawings = 0;
    for (std::size_t at = 0; (at = program.errors.find(drawing, at)) != std::string::npos; ++at)
        ++drawings;
    EXPECT_GE(drawings, 2u) << printable(program.errors);
    EXPECT_LE(static_cast<double>(drawings), seconds * 10 + 2) << seconds << " s";
    // Redrawn in place, never a new line; the last drawing taken down again.
    EXPECT_EQ(program.errors.find('\n'), std::string::npos) << printable(program.errors);
    EXPECT_TRUE(program.errors.ends_with(erase)) << printable(program.errors);
    const std::size_t last = program.errors.rfind(drawing);
    ASSERT_NE(last, std::string::npos);
    const std::string last_line = program.errors.substr(last + erase.size());
    EXPECT_NE(last_line.find("% "), std::string::npos) << printable(last_line);
    EXPECT_NE(last_line.find(" bytes"), std::string::npos) << printable(last_line);

    send_line(program, "666");
    EXPECT_EQ(expect_exit(program, 10s), 0);
}
}  // namespace
