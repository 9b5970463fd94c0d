// End-to-end fixture: runs the real flashlink / flashlink_legacy as a child process against
// simulated devices (src/sim/umockdev_host.h), drives its standard input and reads its standard
// output as a front end does (the runner of tests/support/child_process.h; here its waits fail
// the test). Every wait has a time limit; a child still running at teardown is killed. Device
// set-up, faults and the wire record are the sim_* functions of umockdev_host.h.
//
//   class my_test : public flashlink_e2e {};
//   TEST_F(my_test, erases) {
//       const int device = plug(sim_setup(sim_mode::bootloader));
//       start({"b"});
//       read_until(program, "->");
//       send_line(program, "Ers");
//       EXPECT_NE(read_until(program, "->"), "");
//   }
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "byte_patterns.h"
#include "child_process.h"
#include "deliverables.h"
#include "scratch_files.h"
#include "umockdev_host.h"

using namespace std::chrono_literals;

// Path of the hid_probe test client (tests/e2e/hid_probe.cpp).
std::string hid_probe_path();

// Starts `path` with `arguments` in the environment that shows it the host's devices; its
// standard error is captured into `errors` (and still copied to the test log).
child_process start_child(const sim_host& host, const std::string& path,
                          const std::vector<std::string>& arguments);

// Starts flashlink (or flashlink_legacy) with `arguments` against the host's devices.
child_process start_flashlink(const sim_host& host, const std::vector<std::string>& arguments = {},
                              deliverable which = deliverable::flashlink);

// Starts flashlink_sim (next to flashlink) with `arguments`. It hosts devices of its own, so it
// runs outside the host's testbed: the testbed's entries are taken out of its environment.
child_process start_flashlink_sim(const sim_host& host, const std::vector<std::string>& arguments);

// try_read_until that records a test failure with the output so far on timeout or end of
// output, and then gives "".
std::string read_until(child_process& child, std::string_view text,
                       std::chrono::milliseconds timeout = 10s);

// wait_exit that records a test failure with the output so far on timeout.
std::optional<int> expect_exit(child_process& child, std::chrono::milliseconds timeout = 10s);

// The reports written to `device` so far, in order, without their times.
std::vector<sim_report> wire_reports(const sim_host& host, int device);

// `output` with every occurrence of each of `lines` taken out (lines a test cannot foresee, such
// as those of a discovery pass that caught a device half-way).
std::string without_lines(std::string output, std::initializer_list<std::string_view> lines);

// Polls `condition` every millisecond until it holds (true) or `timeout` passes (false).
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// gtest's name of a test run against `which`: the deliverable's name.
std::string deliverable_param_name(const ::testing::TestParamInfo<deliverable>& info);

// gtest shows a deliverable parameter by its name.
void PrintTo(deliverable which, std::ostream* out);

// Base for e2e tests: a fresh host per test, a scratch folder, the child killed at teardown.
class flashlink_e2e : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device; fails the test if the host cannot.
    int plug(const sim_device_setup& setup = {});

    // Starts the program into `program`.
    void start(const std::vector<std::string>& arguments = {},
               deliverable which = deliverable::flashlink);

    // A path inside this test's scratch folder (removed at teardown).
    std::filesystem::path scratch(const std::string& name) const;

    // Ends the program as a front end does: "666", then "Closing Device" and exit status 0.
    void close_program();

    // A copy of one field of a device's model, taken under the host's lock.
    template <typename T>
    T from_model(int device, T device_model::*member) {
        T copy{};
        sim_with_model(*host, device, [&](device_model& model) { copy = model.*member; });
        return copy;
    }

    sim_host_ptr host;
    child_process program;
    std::filesystem::path scratch_dir;
};
