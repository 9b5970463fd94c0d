// Connecting: banner, mode letter, discovery of the device in either mode, the please-connect
// message, devices in the wrong mode, and "666".
#include "fixture.h"

namespace {

class connect_test : public flashlink_e2e {};

struct connect_case {
    const char* name;
    std::vector<std::string> arguments;
    sim_mode mode;
    std::string expected;  // everything up to and including the first prompt
};

TEST_F(connect_test, connects_in_each_mode) {
    const connect_case cases[] = {
        {"no argument, bootloader",
         {},
         sim_mode::bootloader,
         "Brantix App \nBrantix BL Connected\nConnected in Bootloader mode \n"
         "HID Terminal Started \n->"},
        {"no argument, main",
         {},
         sim_mode::main,
         "Brantix App \nBrantix Device Connected\nHID Terminal Started \n->"},
        {"b",
         {"b"},
         sim_mode::bootloader,
         "Brantix App \nwaiting for bootloader\nConnected in Bootloader mode \n"
         "HID Terminal Started \n->"},
        {"m",
         {"m"},
         sim_mode::main,
         "Brantix App \nwaiting for main\nConnected in Main mode \nHID Terminal Started \n->"},
    };
    for (const connect_case& item : cases) {
        SCOPED_TRACE(item.name);
        host = sim_host_start();
        ASSERT_TRUE(host);
        plug(sim_setup(item.mode));
        start(item.arguments);
        EXPECT_EQ(read_until(program, "->"), item.expected);
        close_program();
        stop_child(program);
    }
}

TEST_F(connect_test, asks_once_for_a_device_then_connects_when_plugged) {
    start();
    EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
              "Brantix App \nPlease connect a Brantix device\n");
    EXPECT_EQ(read_for(program, 300ms), "");  // asked once, not at every poll
    plug(sim_setup(sim_mode::main));
    EXPECT_EQ(read_until(program, "->"), "Brantix Device Connected\nHID Terminal Started \n->");
    close_program();
}

TEST_F(connect_test, passes_over_a_device_in_the_wrong_mode) {
    const int device = plug(sim_setup(sim_mode::main));
    start({"b"});
    read_until(program, "waiting for bootloader\n");
    // No message of any kind while the device runs the wrong firmware.
    EXPECT_EQ(read_for(program, 500ms), "");
    sim_replug(*host, device, sim_mode::bootloader);
    std::string connected = read_until(program, "->");
    // The device re-enumerates: an open that falls between its old appearance leaving and the
    // program's next search fails once.
    const std::string open_failed = "unable to open device\n";
    while (connected.rfind(open_failed, 0) == 0)
        connected.erase(0, open_failed.size());
    EXPECT_EQ(connected, "Connected in Bootloader mode \nHID Terminal Started \n->");
    close_program();
}

// A node that opens but fails its HID check, as one whose device is coming up or going away can:
// each such open fails, the reason is said once, and the device is taken when its node answers.
// Given to HIDAPI 0.13, such a node has it write into the handle it has just freed: with freed
// memory poisoned, the program crashes (and the sanitizer run sees a leak whatever the heap).
TEST_F(connect_test, a_node_failing_its_hid_check_is_searched_past_until_it_answers) {
    const int device = plug(sim_setup(sim_mode::main));
    sim_fail_hid_checks(*host, device, 3);
    std::vector<std::string> environment = sim_child_environment(*host);
    environment.push_back("MALLOC_PERTURB_=165");
    program =
        start_process({program_path(deliverable::flashlink)}, environment, child_errors::captured);
    EXPECT_EQ(read_until(program, "->"),
              "Brantix App \nunable to open device\nunable to open device\nunable to open device\n"
              "Brantix Device Connected\nHID Terminal Started \n->");
    close_program();
    const std::string reason = ": its node does not answer as a HID device yet; searching again\n";
    const std::size_t said = program.errors.find(reason);
    EXPECT_NE(said, std::string::npos) << program.errors;
    EXPECT_EQ(program.errors.find(reason, said + 1), std::string::npos) << program.errors;
}

TEST_F(connect_test, close_command_ends_with_status_zero) {
    const int device = plug();
    start();
    read_until(program, "->");
    send_line(program, "666 and more");
    EXPECT_EQ(read_until(program, "Closing Device\n"), "Closing Device\n");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(program.output.substr(program.cursor), "");
    // "666" is never passed to the device.
    EXPECT_TRUE(sim_written(*host, device).empty());
}

}  // namespace
