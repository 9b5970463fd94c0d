// End-to-end fixture: runs the real flashlink / flashlink_legacy as a child process against
// simulated devices (src/sim/umockdev_host.h), drives its standard input and reads its standard
// output as a front end does. Every wait has a time limit; a child still running at teardown is
// killed. Device set-up, faults and the wire record are the sim_* functions of umockdev_host.h.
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
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "umockdev_host.h"

using namespace std::chrono_literals;

enum class deliverable { flashlink, flashlink_legacy };

// A running child with pipes on its standard input and output. Killed and reaped when destroyed.
struct child_process {
    pid_t pid = -1;
    int input = -1;             // write end of the child's standard input
    int output_fd = -1;         // read end of the child's standard output
    std::string output;         // everything read so far, binary-safe (zero bytes kept)
    std::size_t cursor = 0;     // where the next read_until starts looking
    int errors_fd = -1;         // read end of the child's standard error
    std::string errors;         // everything read from standard error so far
    std::optional<int> status;  // exit status once reaped (128 + signal for a killed child)

    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    ~child_process();
};

// Path of the built program of `which`.
std::string program_path(deliverable which);

// Path of the hid_probe test client (tests/e2e/hid_probe.cpp).
std::string hid_probe_path();

// Starts `path` with `arguments` in the environment that shows it the host's devices.
child_process start_child(const sim_host& host, const std::string& path,
                          const std::vector<std::string>& arguments);

// Starts flashlink (or flashlink_legacy) with `arguments` against the host's devices.
child_process start_flashlink(const sim_host& host, const std::vector<std::string>& arguments = {},
                              deliverable which = deliverable::flashlink);

// Writes `line` and a newline to the child's standard input; false if the child no longer reads.
bool send_line(child_process& child, std::string_view line);

// Writes `bytes` as they are (no newline added).
bool send_text(child_process& child, std::string_view bytes);

// Closes the child's standard input (end of file for it).
void close_stdin(child_process& child);

// Reads until `text` appears after the cursor; gives the output from the cursor up to and
// including `text` and moves the cursor behind it. On timeout or end of output records a test
// failure with the output so far and gives "" (the cursor stays).
std::string read_until(child_process& child, std::string_view text,
                       std::chrono::milliseconds timeout = 10s);

// Like read_until, but no failure on timeout: gives nullopt instead.
std::optional<std::string> try_read_until(child_process& child, std::string_view text,
                                          std::chrono::milliseconds timeout);

// Like try_read_until, over standard error: waits until `text` is in `errors` (anywhere) and
// gives true, or false after `timeout` or once standard error has ended.
bool wait_for_errors(child_process& child, std::string_view text,
                     std::chrono::milliseconds timeout);

// Reads whatever comes during `duration` (or until the output ends); gives the output from the
// cursor on and moves the cursor to the end.
std::string read_for(child_process& child, std::chrono::milliseconds duration);

// Waits for the child to end; gives its exit status, or nullopt (and a test failure) on timeout.
std::optional<int> expect_exit(child_process& child, std::chrono::milliseconds timeout = 10s);

// True while the child runs.
bool child_running(child_process& child);

// Kills (SIGKILL) and reaps the child if it still runs; closes the pipes. Safe to call twice.
void stop_child(child_process& child);

// Writes `bytes` to the file at `path`, replacing what was there.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The bytes of the file at `path`; empty when it can't be read.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);

// A 64-byte report holding `bytes` and zeros after them (for scripted answers and input).
sim_report make_report(std::string_view bytes);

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

    sim_host_ptr host;
    child_process program;
    std::filesystem::path scratch_dir;
};
