// SIGINT and SIGTERM end the program as "666" does, minus the line: status 0, nothing more on
// standard output, and a command in flight finishes its answer lines first. Both signals at the
// prompt, while searching, and in the middle of an upload.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "fixture.h"

namespace {

enum class moment { at_prompt, while_searching, during_upload };

struct signal_case {
    const char* name;
    int signal_number;
    moment when;
};

constexpr signal_case signal_cases[] = {
    {"sigterm_at_prompt", SIGTERM, moment::at_prompt},
    {"sigint_at_prompt", SIGINT, moment::at_prompt},
    {"sigterm_while_searching", SIGTERM, moment::while_searching},
    {"sigint_while_searching", SIGINT, moment::while_searching},
    {"sigterm_during_upload", SIGTERM, moment::during_upload},
    {"sigint_during_upload", SIGINT, moment::during_upload},
};

// gtest names a case by this in its listing, in place of its bytes.
void PrintTo(const signal_case& c, std::ostream* out) {
    *out << c.name;
}

class signal_e2e : public flashlink_e2e, public ::testing::WithParamInterface<signal_case> {
protected:
    std::size_t selectors_seen(int device) {
        std::size_t count = 0;
        sim_with_model(*host, device,
                       [&](device_model& model) { count = model.upload_selectors.size(); });
        return count;
    }
};

TEST_P(signal_e2e, ends_with_status_0_after_the_command_in_flight) {
    const signal_case& c = GetParam();
    int device = -1;
    if (c.when == moment::while_searching) {
        start();
        EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
                  "Brantix App \nPlease connect a Brantix device\n");
    } else {
        device = plug(sim_setup(sim_mode::main));
        start({"m"});
        EXPECT_EQ(
            read_until(program, "->"),
            "Brantix App \nwaiting for main\nConnected in Main mode \nHID Terminal Started \n->");
    }

    std::string in_flight;  // the answer lines of the command the signal interrupts
    const auto upload = scratch("upload.bin");
    if (c.when == moment::during_upload) {
        // About 10 ms a request: the whole upload takes over a second, the signal comes early.
        sim_set_answer_delay(*host, device, 10ms);
        send_line(program, "Upl " + upload.string());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (selectors_seen(device) < 10 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(selectors_seen(device), 10u);
        ASSERT_LT(selectors_seen(device), 125u) << "the upload ended before the signal";
        in_flight = "Upl|OK\n";
    } else {
        // The program must be waiting where it should: no output for a moment.
        EXPECT_EQ(read_for(program, 200ms), "");
    }

    ASSERT_EQ(kill(program.pid, c.signal_number), 0);
    EXPECT_EQ(expect_exit(program, 20s), 0);
    // The command's lines and nothing else: no prompt, no "Closing Device".
    EXPECT_EQ(program.output.substr(program.cursor), in_flight);
    if (c.when == moment::during_upload) {
        EXPECT_EQ(selectors_seen(device), 125u);
        EXPECT_EQ(std::filesystem::file_size(upload), 805u);
    }
}

INSTANTIATE_TEST_SUITE_P(signals, signal_e2e, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
