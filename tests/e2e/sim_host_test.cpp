// Tests of the umockdev adapter with hid_probe, a plain HIDAPI client: enumeration, open, round
// trips and every fault the e2e tests rely on, checked without the product.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixture.h"

namespace {

// The "Red" request in bootloader mode as hex text for hid_probe.
constexpr char red_frame[] = "01100121101004";

std::string hex_of(std::string_view text) {
    std::string out;
    char pair[3];
    for (const char c : text) {
        std::snprintf(pair, sizeof(pair), "%02X", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

class sim_host_test : public flashlink_e2e {
protected:
    child_process probe(const std::vector<std::string>& steps) {
        return start_child(*host, hid_probe_path(), steps);
    }
};

TEST_F(sim_host_test, round_trip_through_real_hidapi) {
    const int device = plug();
    child_process child = probe({"enum", "open", "F373", "product", "write", red_frame, "read"});
    EXPECT_NE(read_until(child, "end\n"), "");
    EXPECT_NE(child.output.find("dev 04D8:F373 Brantix BL\n"), std::string::npos);
    read_until(child, "open ok\n");
    read_until(child, "product 0 Brantix BL\n");
    read_until(child, "write 65\n");
    const std::string answer = read_until(child, "\n");
    EXPECT_EQ(answer.rfind("read 64 " + hex_of(std::string("Red") + sim_boot_version), 0), 0u)
        << answer;
    EXPECT_EQ(expect_exit(child), 0);

    const auto written = sim_written(*host, device);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].length, 65u);
    EXPECT_EQ(written[0].report_id, 0x00);
    EXPECT_EQ(written[0].bytes, report_of("\x01\x10\x01\x21\x10\x10\x04"));
}

TEST_F(sim_host_test, devices_enumerate_in_plug_order) {
    const std::uint16_t orders[2][2] = {{0xF375, 0xF373}, {0xF373, 0xF375}};
    for (const auto& order : orders) {
        host = sim_host_start();
        ASSERT_TRUE(host);
        plug(sim_setup(sim_mode::main, order[0]));
        plug(sim_setup(sim_mode::bootloader, order[1]));
        child_process child = probe({"enum"});
        const std::string listing = read_until(child, "end\n");
        char first[40];
        char second[40];
        std::snprintf(first, sizeof(first), "dev 04D8:%04X Brantix Device\n", order[0]);
        std::snprintf(second, sizeof(second), "dev 04D8:%04X Brantix BL\n", order[1]);
        EXPECT_EQ(listing, std::string(first) + second + "end\n");
        EXPECT_EQ(expect_exit(child), 0);
    }
}

TEST_F(sim_host_test, failing_writes_then_success) {
    const int device = plug();
    sim_fail_writes(*host, device, 2);
    child_process child = probe(
        {"open", "F373", "write", red_frame, "error", "write", red_frame, "write", red_frame});
    read_until(child, "write -1\n");
    read_until(child, "error Input/output error\n");
    read_until(child, "write -1\nwrite 65\n");
    EXPECT_EQ(expect_exit(child), 0);
    EXPECT_EQ(sim_failed_writes(*host, device).size(), 2u);
    EXPECT_EQ(sim_written(*host, device).size(), 1u);
}

TEST_F(sim_host_test, read_faults_replace_answers) {
    const sim_read_fault kinds[] = {sim_read_fault::fail, sim_read_fault::empty};
    for (const sim_read_fault kind : kinds) {
        const int device = plug();
        sim_fail_reads(*host, device, 1, kind);
        child_process child = probe(
            {"open", "F373", "write", red_frame, "read", "write", red_frame, "readt", "1000"});
        read_until(child,
                   kind == sim_read_fault::fail ? "write 65\nread -1 \n" : "write 65\nread 0 \n");
        read_until(child, "write 65\nread 64 " + hex_of("Red"));
        EXPECT_EQ(expect_exit(child), 0);
        sim_unplug(*host, device);
    }
}

TEST_F(sim_host_test, silent_scripted_injected_and_delayed_answers) {
    const int device = plug();
    sim_set_silent(*host, device, true);
    child_process child =
        probe({"open", "F373", "write", red_frame, "readt", "200", "wait", "write", red_frame,
               "read", "readnb", "wait", "readnb", "readnb", "wait", "write", red_frame, "read"});
    read_until(child, "read 0 \n");

    sim_set_silent(*host, device, false);
    sim_script_answers(*host, device, {report_of(std::string("OK\x01", 3))});
    send_line(child, "");
    read_until(child, "read 64 4F4B01" + std::string(122, '0') + "\n");
    read_until(child, "read 0 \n");  // nothing else is queued

    sim_inject_input(*host, device, report_of("stale"));
    EXPECT_EQ(sim_queued_input(*host, device), 1u);
    send_line(child, "");
    read_until(child, "read 64 " + hex_of("stale"));
    read_until(child, "read 0 \n");

    sim_set_answer_delay(*host, device, 150ms);
    const auto sent = std::chrono::steady_clock::now();
    send_line(child, "");
    read_until(child, "read 64 " + hex_of("Red"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
    EXPECT_EQ(expect_exit(child), 0);
}

TEST_F(sim_host_test, unplug_fails_a_waiting_read_and_replug_changes_mode) {
    const int device = plug();
    child_process child = probe({"open", "F373", "read", "write", red_frame, "error", "close",
                                 "wait", "enum", "wait", "enum", "open", "F373", "product"});
    read_until(child, "open ok\n");
    std::this_thread::sleep_for(100ms);  // the probe now waits in its blocking read
    sim_unplug(*host, device);
    EXPECT_FALSE(sim_plugged(*host, device));
    read_until(child, "read -1 \nwrite -1\nerror No such device\nclosed\n");
    EXPECT_EQ(sim_failed_writes(*host, device).size(), 1u);

    send_line(child, "");
    EXPECT_EQ(read_until(child, "end\n"), "end\n");  // gone from the enumeration

    sim_replug(*host, device, sim_mode::main);
    EXPECT_TRUE(sim_plugged(*host, device));
    send_line(child, "");
    EXPECT_EQ(read_until(child, "end\n"), "dev 04D8:F373 Brantix Device\nend\n");
    read_until(child, "open ok\nproduct 0 Brantix Device\n");
    EXPECT_EQ(expect_exit(child), 0);
}

TEST_F(sim_host_test, unplug_after_reports_vanishes_mid_stream) {
    const int device = plug();
    sim_unplug_after_reports(*host, device, 2);
    child_process child = probe({"open", "F373", "write", "00", "write", "00", "write", "00"});
    read_until(child, "write 65\nwrite 65\nwrite -1\n");
    EXPECT_EQ(expect_exit(child), 0);
    EXPECT_FALSE(sim_plugged(*host, device));
    EXPECT_EQ(sim_written(*host, device).size(), 2u);
}

// A device that vanishes takes its node with it: a program that listed it just before gets a
// failed open with its reason, as from the system, never a node that opens and then fails the
// HID check. The host numbers nodes from hidraw0, one more for each appearance.
TEST_F(sim_host_test, a_vanished_device_node_no_longer_opens) {
    const int device = plug();
    sim_replug(*host, device, sim_mode::main);  // hidraw0 goes, hidraw1 comes
    child_process child = probe({"openpath", "/dev/hidraw0", "openpath", "/dev/hidraw1", "product",
                                 "close", "wait", "openpath", "/dev/hidraw1"});
    EXPECT_EQ(read_until(child, "closed\n"),
              "open failed: Failed to open a device with path '/dev/hidraw0': No such device or "
              "address\nopen ok\nproduct 0 Brantix Device\nclosed\n");
    sim_unplug(*host, device);
    send_line(child, "");
    EXPECT_EQ(read_until(child, "\n"),
              "open failed: Failed to open a device with path '/dev/hidraw1': No such device or "
              "address\n");
    EXPECT_EQ(expect_exit(child), 0);
}

// Threads of this process.
std::size_t thread_count() {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Each device has a thread of its own to answer its node: a host that ends takes them all
// away, or a process hosting device after device (a benchmark, a soak run) piles them up.
// (Descriptors are not counted: umockdev keeps a few of each testbed it ends.)
TEST_F(sim_host_test, an_ended_host_leaves_no_thread_of_its_devices) {
    const std::size_t threads = thread_count();
    for (int i = 0; i < 3; ++i)
        plug();
    {
        child_process child = probe({"enum", "open", "F373", "write", red_frame, "read"});
        read_until(child, "write 65\nread 64 ");
        EXPECT_EQ(expect_exit(child), 0);
    }
    EXPECT_GE(thread_count(), threads + 3);
    host.reset();
    // Threads end a moment after they are told to.
    for (int wait = 0; wait < 200 && thread_count() > threads; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(thread_count(), threads);
}

}  // namespace
