// SIGINT and SIGTERM: at the prompt and while searching the program closes as "666" does, minus
// the line, with status 0. In the middle of a command they stop it at its next safe point (whole
// frames on the wire, only the records received in the upload file), no further answer line of
// it, one line on standard error saying what is left behind, and status 128 + the signal.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "fixture.h"

namespace {

enum class moment {
    at_prompt,
    while_searching,
    during_upg,         // bootloader, programming examples/firmware.hex
    during_dow,         // main, a download of 60 blocks answered 10 ms late
    during_upl,         // main, an upload answered 10 ms late
    waiting_on_silence  // main, "Red" to a device that never answers
};

struct signal_case {
    const char* name;
    int signal_number;
    moment when;
    int status;          // expected exit status
    const char* report;  // how the line on standard error begins ("" for none)
};

constexpr signal_case signal_cases[] = {
    {"sigterm_at_prompt", SIGTERM, moment::at_prompt, 0, ""},
    {"sigint_at_prompt", SIGINT, moment::at_prompt, 0, ""},
    {"sigterm_while_searching", SIGTERM, moment::while_searching, 0, ""},
    {"sigint_while_searching", SIGINT, moment::while_searching, 0, ""},
    {"sigint_during_upg", SIGINT, moment::during_upg, 130, "flashlink: Upg stopped after "},
    {"sigterm_during_upg", SIGTERM, moment::during_upg, 143, "flashlink: Upg stopped after "},
    {"sigterm_during_dow", SIGTERM, moment::during_dow, 143, "flashlink: Dow stopped after block "},
    {"sigterm_during_upl", SIGTERM, moment::during_upl, 143, "flashlink: Upl stopped after "},
    {"sigint_during_upl", SIGINT, moment::during_upl, 130, "flashlink: Upl stopped after "},
    {"sigint_waiting_on_silence", SIGINT, moment::waiting_on_silence, 130,
     "flashlink: Red stopped before the device answered\n"},
};

// gtest names a case by this in its listing, in place of its bytes.
void PrintTo(const signal_case& c, std::ostream* out) {
    *out << c.name;
}

// The time a stop may take here: the promise is 0.5 s, the rest is room for a busy machine.
constexpr auto stop_bound = 1500ms;

constexpr std::size_t example_records = 1027;  // record lines of examples/firmware.hex
constexpr std::size_t dow_blocks = 60;

class signal_e2e : public flashlink_e2e, public ::testing::WithParamInterface<signal_case> {
protected:
    // Waits (at most 20 s) until `ready` holds for the device's model.
    void wait_for_model(int device, const std::function<bool(const device_model&)>& ready) {
        const bool done = wait_until(
            [&] {
                bool holds = false;
                sim_with_model(*host, device, [&](device_model& model) { holds = ready(model); });
                return holds;
            },
            20s);
        ASSERT_TRUE(done) << "the command did not get under way";
    }

    device_model model_of(int device) {
        device_model copy;
        sim_with_model(*host, device, [&](device_model& model) { copy = model; });
        return copy;
    }

    // Sends the signal; gives the exit status and checks that it came within stop_bound.
    std::optional<int> signal_and_wait(int signal_number) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(kill(program.pid, signal_number), 0);
        const std::optional<int> status = expect_exit(program, 20s);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, stop_bound);
        return status;
    }

    // The number after `prefix` in the stop line on standard error.
    std::size_t reported_count(std::string_view prefix) {
        const std::size_t at = program.errors.find(prefix);
        if (at == std::string::npos) return 0;
        return std::stoul(program.errors.substr(at + prefix.size()));
    }
};

TEST_P(signal_e2e, stops_at_a_safe_point_and_says_what_is_left) {
    const signal_case& c = GetParam();
    const bool boot = c.when == moment::during_upg;
    int device = -1;
    if (c.when == moment::while_searching) {
        start();
        EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
                  "Brantix App \nPlease connect a Brantix device\n");
    } else {
        device = plug(sim_setup(boot ? sim_mode::bootloader : sim_mode::main));
        start({boot ? "b" : "m"});
        EXPECT_EQ(read_until(program, "->"),
                  boot ? "Brantix App \nwaiting for bootloader\nConnected in Bootloader mode \n"
                         "HID Terminal Started \n->"
                       : "Brantix App \nwaiting for main\nConnected in Main mode \n"
                         "HID Terminal Started \n->");
    }

    std::string before_signal;  // the command's lines expected before the signal
    const auto file = scratch("data.bin");
    switch (c.when) {
        case moment::at_prompt:
        case moment::while_searching:
            // The program must be waiting where it should: no output for a moment.
            EXPECT_EQ(read_for(program, 200ms), "");
            break;
        case moment::during_upg:
            send_line(program, std::string("Upg ") + FLASHLINK_EXAMPLE_HEX);
            EXPECT_EQ(read_until(program, "Ers|Flash Erased\n"), "Ers|Flash Erased\n");
            wait_for_model(device, [](const device_model& m) { return m.program_frames >= 20; });
            ASSERT_LT(model_of(device).program_frames, 100) << "Upg ended before the signal";
            break;
        case moment::during_dow:
            sim_set_answer_delay(*host, device, 10ms);
            write_file(file, std::vector<std::uint8_t>(28 * (dow_blocks - 1) + 5, 0x5A));
            send_line(program, "Dow " + file.string());
            wait_for_model(device,
                           [](const device_model& m) { return m.downloaded.size() >= 280; });
            ASSERT_LT(model_of(device).downloaded.size(), 28 * dow_blocks);
            break;
        case moment::during_upl:
            sim_set_answer_delay(*host, device, 10ms);
            send_line(program, "Upl " + file.string());
            wait_for_model(device,
                           [](const device_model& m) { return m.upload_selectors.size() >= 30; });
            ASSERT_LT(model_of(device).upload_selectors.size(), 125u);
            break;
        case moment::waiting_on_silence:
            sim_set_silent(*host, device, true);
            send_line(program, "Red");
            EXPECT_EQ(read_for(program, 300ms), "");
            break;
    }

    const std::optional<int> status = signal_and_wait(c.signal_number);
    EXPECT_EQ(status, c.status);
    const std::string after = program.output.substr(program.cursor);
    if (std::string_view(c.report).empty()) {
        EXPECT_EQ(program.errors, "");
    } else {
        EXPECT_EQ(program.errors.find(c.report), 0u) << program.errors;
        EXPECT_EQ(std::count(program.errors.begin(), program.errors.end(), '\n'), 1)
            << program.errors;
    }

    const device_model model = device >= 0 ? model_of(device) : device_model{};
    switch (c.when) {
        case moment::during_upg: {
            // Not one more answer line, and every frame the device began it also ended.
            EXPECT_EQ(after, "");
            EXPECT_FALSE(model.frame_open);
            EXPECT_EQ(model.bad_frames, 0);
            const std::size_t sent = reported_count(c.report);
            EXPECT_EQ(sent, static_cast<std::size_t>(model.program_frames) * 10);
            EXPECT_NE(program.errors.find(" of " + std::to_string(example_records) +
                                          " records: the application flash is incomplete; "
                                          "program it again before leaving the bootloader\n"),
                      std::string::npos)
                << program.errors;
            break;
        }
        case moment::during_dow: {
            // Only acknowledgements, one per block the line counts, and nothing after them.
            const std::size_t acknowledged = reported_count(c.report);
            std::string acks;
            for (std::size_t i = 0; i < acknowledged; ++i)
                acks += "Dow|OK\n";
            EXPECT_EQ(after, acks);
            EXPECT_NE(program.errors.find(" of " + std::to_string(dow_blocks) + "\n"),
                      std::string::npos);
            EXPECT_GE(acknowledged, 10u);
            EXPECT_LE(acknowledged * 28, model.downloaded.size());
            EXPECT_LE(model.downloaded.size(), (acknowledged + 1) * 28);
            break;
        }
        case moment::during_upl: {
            EXPECT_EQ(after, "");
            // The file holds exactly the records received: the device's answers to the kept
            // selectors, in order, and nothing for a request whose answer never came.
            const std::size_t records = reported_count(c.report);
            const std::vector<std::uint8_t> held = file_bytes(file);
            EXPECT_EQ(held.size(), records * 7);
            std::vector<std::uint8_t> expected;
            for (const std::uint16_t selector : model.upload_selectors) {
                if (selector >= 0x1110 && selector <= 0x1119) continue;
                const auto answer = model_upload_record(selector);
                expected.insert(expected.end(), answer.begin(), answer.end());
            }
            ASSERT_GE(expected.size(), held.size());
            EXPECT_LE(expected.size(), held.size() + 7) << "more than one answer went missing";
            expected.resize(held.size());
            EXPECT_EQ(held, expected);
            EXPECT_NE(program.errors.find(" of 115 records: " + file.string() +
                                          " holds the first " + std::to_string(records) + "\n"),
                      std::string::npos)
                << program.errors;
            break;
        }
        default:
            // No prompt, no "Closing Device", no "Red|" of zero bytes.
            EXPECT_EQ(after, "");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(signals, signal_e2e, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case>& info) {
                             return std::string(info.param.name);
                         });

class stop_e2e : public signal_e2e {};

// A device that takes no more reports holds "Upg" inside a write, short of its next safe point:
// the first SIGINT waits for it, the second ends the program at once, without the stop line.
TEST_F(stop_e2e, a_second_sigint_while_stopping_ends_at_once) {
    const int device = plug(sim_setup(sim_mode::bootloader));
    start({"b"});
    EXPECT_NE(read_until(program, "->"), "");
    send_line(program, std::string("Upg ") + FLASHLINK_EXAMPLE_HEX);
    wait_for_model(device, [](const device_model& m) { return m.program_frames >= 10; });
    EXPECT_EQ(read_until(program, "Ers|Flash Erased\n"), "Ers|Flash Erased\n");
    sim_hang_writes(*host, device);
    EXPECT_EQ(read_for(program, 200ms), "");  // reports go out every 5 ms: one is held by now
    ASSERT_EQ(kill(program.pid, SIGINT), 0);
    EXPECT_EQ(read_for(program, 700ms), "");
    ASSERT_TRUE(child_running(program)) << "ended before the command reached a safe point";
    EXPECT_EQ(signal_and_wait(SIGINT), 130);
    EXPECT_EQ(program.output.find("Upg|Flash Programmed"), std::string::npos);
    EXPECT_EQ(program.errors, "");
}

// The end of standard input is no stop: a batch fed through a pipe runs every command to its
// end, then closes as "666" does.
TEST_F(stop_e2e, end_of_input_in_the_middle_of_upg_finishes_it) {
    const int device = plug(sim_setup(sim_mode::bootloader));
    start({"b"});
    EXPECT_NE(read_until(program, "->"), "");
    send_line(program, std::string("Upg ") + FLASHLINK_EXAMPLE_HEX);
    wait_for_model(device, [](const device_model& m) { return m.program_frames >= 10; });
    close_stdin(program);
    EXPECT_EQ(read_until(program, "Closing Device\n", 60s),
              "Ers|Flash Erased\nUpg|Flash Programmed\n->Closing Device\n");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(program.errors, "");
    EXPECT_EQ(model_of(device).program_frames, 103);  // 1027 records, ten to a frame
}

// flashlink_sim hands SIGTERM on to the program once and ends with the program's status.
TEST_F(stop_e2e, flashlink_sim_forwards_sigterm_and_ends_with_the_program_status) {
    const auto file = scratch("sim.bin");
    program = start_flashlink_sim(*host, {"--mode", "main", "--answer-delay", "10", "--", "m"});
    EXPECT_NE(read_until(program, "HID Terminal Started \n->"), "");
    send_line(program, "Upl " + file.string());
    EXPECT_EQ(read_for(program, 500ms), "");
    EXPECT_EQ(signal_and_wait(SIGTERM), 143);
    EXPECT_EQ(program.errors.find("flashlink: Upl stopped after "), 0u) << program.errors;
    EXPECT_GT(file_bytes(file).size(), 0u);
}

}  // namespace
