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
}  // namespace
