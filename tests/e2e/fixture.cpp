#include "fixture.h"

#include <unistd.h>

#include <utility>

std::string hid_probe_path() {
    return HID_PROBE_PATH;
}

child_process start_child(const sim_host& host, const std::string& path,
                          const std::vector<std::string>& arguments) {
    // The path goes first, as argv[0], with the caller's arguments after it.
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_process child = start_process(argv, sim_child_environment(host), child_errors::captured);
    if (child.pid < 0) ADD_FAILURE() << "could not start " << path;
    return child;
}

child_process start_flashlink(const sim_host& host, const std::vector<std::string>& arguments,
                              deliverable which) {
    return start_child(host, program_path(which), arguments);
}

child_process start_flashlink_sim(const sim_host& host, const std::vector<std::string>& arguments) {
    const std::filesystem::path launcher =
        std::filesystem::path(program_path(deliverable::flashlink)).parent_path() / "flashlink_sim";
    std::vector<std::string> words{"-u", "LD_PRELOAD", "-u", "UMOCKDEV_DIR", launcher.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return start_child(host, "/usr/bin/env", words);
}

std::string read_until(child_process& child, std::string_view text,
                       std::chrono::milliseconds timeout) {
    std::optional<std::string> taken = try_read_until(child, text, timeout);
    if (!taken) {
        // Take in what is already there so the message shows the whole picture.
        drain_output(child);
        ADD_FAILURE() << "no \"" << printable(text) << "\" within " << timeout.count()
                      << " ms; output after the cursor:\n"
                      << printable(pending_output(child));
        // The failure is not fatal, so the caller goes on; "" cannot equal a non-empty expected
        // text.
        return "";
    }
    return *std::move(taken);
}

std::optional<int> expect_exit(child_process& child, std::chrono::milliseconds timeout) {
    const std::optional<int> status = wait_exit(child, timeout);
    if (!status) {
        ADD_FAILURE() << "the program did not end within " << timeout.count()
                      << " ms; output after the cursor:\n"
                      << printable(pending_output(child));
    }
    return status;
}

std::vector<sim_report> wire_reports(const sim_host& host, int device) {
    std::vector<sim_report> reports;
    for (const sim_wire_report& written : sim_written(host, device))
        reports.push_back(written.bytes);
    return reports;
}

std::string without_lines(std::string output, std::initializer_list<std::string_view> lines) {
    for (const std::string_view line : lines) {
        // The search restarts at the beginning after each removal, so a match formed by joining
        // the two sides goes too: taking "ab" out of "aabb" leaves "". An entry must not be empty,
        // since find would match it at 0 forever.
        for (std::size_t at; (at = output.find(line)) != std::string::npos;)
            output.erase(at, line.size());
    }
    return output;
}

std::string deliverable_param_name(const ::testing::TestParamInfo<deliverable>& info) {
    return std::string(deliverable_name(info.param));
}

void PrintTo(deliverable which, std::ostream* out) {
    *out << deliverable_name(which);
}

void flashlink_e2e::SetUp() {
    host = sim_host_start();
    ASSERT_TRUE(host) << "umockdev testbed could not be created";
    // The process id keeps test processes running in parallel apart.
    scratch_dir = make_scratch_folder("flashlink_e2e_" + std::to_string(getpid()) + "_");
    ASSERT_FALSE(scratch_dir.empty()) << "no scratch folder";
}

void flashlink_e2e::TearDown() {
    // The child goes first, as it may still be using the host and the scratch files.
    stop_child(program);
    host.reset();
    std::error_code ignored;
    // gtest calls TearDown even after a fatal failure in SetUp, so the folder may never have been
    // made. The error_code overload keeps a failed removal from throwing.
    if (!scratch_dir.empty()) std::filesystem::remove_all(scratch_dir, ignored);
}

int flashlink_e2e::plug(const sim_device_setup& setup) {
    const int device = sim_plug(*host, setup);
    // ASSERT_GE needs a void function, so a failed plug still returns its negative number.
    EXPECT_GE(device, 0) << "the simulated device could not be plugged";
    return device;
}

void flashlink_e2e::start(const std::vector<std::string>& arguments, deliverable which) {
    program = start_flashlink(*host, arguments, which);
    // This leaves only start; the calling test body carries on.
    ASSERT_GT(program.pid, 0) << "the program could not be started";
}

std::filesystem::path flashlink_e2e::scratch(const std::string& name) const {
    return scratch_dir / name;
}

void flashlink_e2e::close_program() {
    send_line(program, "666");
    // The exact comparison also fails if unread output precedes the closing line.
    EXPECT_EQ(read_until(program, "Closing Device\n"), "Closing Device\n");
    // On timeout the empty optional differs from 0, which adds a second failure.
    EXPECT_EQ(expect_exit(program), 0);
}
