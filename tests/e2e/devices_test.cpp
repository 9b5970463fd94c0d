// Several devices on one bus: --list, the --serial/--port/--path selectors, the note when several
// devices fit, a device in the wrong mode listed first, and one process per device.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "intel_hex_writer.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Serial and port are what the selectors go by, so units on one bus get different values for both.
// The product id defaults to 0xF373, which both deliverables accept.
sim_device_setup unit(sim_mode mode, const std::string& serial, const std::string& port,
                      std::uint16_t product_id = 0xF373) {
    sim_device_setup setup = sim_setup(mode, product_id);
    setup.serial = serial;
    setup.port = port;
    return setup;
}

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// is found twice in "aaa". The callers' texts can't overlap themselves, so for them this is a
// plain count.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

const std::string header = "path\tproduct_id\tserial\tport\tmode\tproduct\n";
// Only the tail of the note, without the words before it; it is looked for anywhere in the
// captured errors.
const std::string several_note = " Brantix devices are attached; the first that fits is used.";

// Ends a program as a front end does ("666"), whichever child it is.
void close_child(child_process& child) {
    send_line(child, "666");
    read_until(child, "Closing Device\n");
    EXPECT_EQ(expect_exit(child), 0);
}

class devices_e2e : public flashlink_e2e {};

TEST_F(devices_e2e, list_prints_each_device_of_the_profile_and_exits) {
    start({"--list"});
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(program.output, header);  // no device: the header alone

    // The order of plugging fixes the node names: the first unit becomes /dev/hidraw0, the next
    // /dev/hidraw1. The ports are deliberately not in ascending order, so the expected rows below
    // follow the nodes and not the port or serial.
    plug(unit(sim_mode::bootloader, "A1", "1-4.2"));
    plug(unit(sim_mode::main, "B2", "3-1", 0xF375));
    plug(unit(sim_mode::main, "C3", "1-4.3", 0xF374));
    start({"--list"});
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(program.output, header + "/dev/hidraw0\t0xF373\tA1\t1-4.2\tbootloader\tBrantix BL\n" +
                                  "/dev/hidraw1\t0xF375\tB2\t3-1\tmain\tBrantix Device\n" +
                                  "/dev/hidraw2\t0xF374\tC3\t1-4.3\tmain\tBrantix Device\n");
    // Three devices fit here, yet --list gives no note about several devices.
    EXPECT_EQ(program.errors, "");

    // flashlink_legacy leaves 0xF375 out; selectors narrow the list.
    start({"--list"}, deliverable::flashlink_legacy);
    EXPECT_EQ(expect_exit(program), 0);
    // Three newlines are the header and two rows, for 0xF373 and 0xF374.
    EXPECT_EQ(count_of(program.output, "\n"), 3u) << program.output;
    EXPECT_EQ(program.output.find("B2"), std::string::npos) << program.output;
    start({"--list", "--port", "1-4.3"});
    EXPECT_EQ(expect_exit(program), 0);
    // Narrowing the list doesn't renumber it: the unit keeps the node name it had in the full
    // list.
    EXPECT_EQ(program.output, header + "/dev/hidraw2\t0xF374\tC3\t1-4.3\tmain\tBrantix Device\n");
}

TEST_F(devices_e2e, bootloader_mode_is_reached_behind_a_main_mode_device_listed_first) {
    // Plugged first, so it is /dev/hidraw0 and comes before the bootloader unit, /dev/hidraw1. A
    // program that looked only at the first entry would wait forever.
    const int main_unit = plug(unit(sim_mode::main, "M1", "1-1"));
    const int boot_unit = plug(unit(sim_mode::bootloader, "B1", "1-2"));
    const std::string connected =
        "Brantix App \nwaiting for bootloader\n"
        "Connected in Bootloader mode \nHID Terminal Started \n->";

    // Without a selector: the same lines as with the one device, and one note on stderr.
    start({"b"});
    EXPECT_EQ(read_until(program, "->"), connected);
    // The connection lines don't tell which unit was opened. The erase does: it must show up in
    // the bootloader unit's model, while the main unit has received nothing.
    send_line(program, "Ers");
    EXPECT_EQ(read_until(program, "->"), "Ers|Flash Erased\n->");
    close_child(program);
    EXPECT_EQ(count_of(program.errors, several_note), 1u) << program.errors;
    // The note names the chosen device with the same tab-separated fields as a --list row.
    EXPECT_NE(program.errors.find("flashlink: /dev/hidraw1\t0xF373\tB1\t1-2\tbootloader"),
              std::string::npos)
        << program.errors;
    sim_with_model(*host, boot_unit, [](device_model& model) { EXPECT_EQ(model.erase_count, 1); });
    EXPECT_TRUE(sim_written(*host, main_unit).empty());

    // With a selector: straight to the chosen unit, no note.
    for (const std::vector<std::string>& selector : {std::vector<std::string>{"--serial", "B1"},
                                                     {"--port", "1-2"},
                                                     {"--path", "/dev/hidraw1"}}) {
        SCOPED_TRACE(selector[0]);
        start({selector[0], selector[1], "b"});
        EXPECT_EQ(read_until(program, "->"), connected);
        close_child(program);
        EXPECT_EQ(program.errors, "");
    }
}

TEST_F(devices_e2e, an_absent_selected_device_is_waited_for_and_others_are_left_alone) {
    // No mode is asked for below, so this unit would fit if the serial were ignored.
    const int other = plug(unit(sim_mode::bootloader, "OTHER", "1-1"));
    start({"--serial", "WANTED"});
    EXPECT_EQ(read_until(program, "Please connect a Brantix device\n"),
              "Brantix App \nPlease connect a Brantix device\n");
    EXPECT_EQ(read_for(program, 400ms), "");  // asked once
    plug(unit(sim_mode::main, "WANTED", "1-2"));
    EXPECT_EQ(read_until(program, "->"), "Brantix Device Connected\nHID Terminal Started \n->");
    close_child(program);
    EXPECT_TRUE(sim_written(*host, other).empty());
    EXPECT_EQ(program.errors, "");
}

TEST_F(devices_e2e, a_unit_that_comes_back_in_its_other_mode_is_found_again_by_its_port) {
    // The neighbour is listed first and is in the wanted mode throughout, so only the port keeps
    // the program from taking it.
    const int neighbour = plug(unit(sim_mode::bootloader, "N1", "1-1"));
    const int mine = plug(unit(sim_mode::bootloader, "M2", "1-2"));
    start({"--port", "1-2"});
    EXPECT_EQ(read_until(program, "->"),
              "Brantix App \nBrantix BL Connected\nConnected in Bootloader mode \n"
              "HID Terminal Started \n->");
    // The unit restarts into its main firmware: a new appearance, the same socket. The raw line's
    // failed write takes the link down; the program then waits for its own unit in bootloader
    // mode and does not take the neighbour, which is in that mode all along.
    sim_fail_writes(*host, mine, -1);
    sim_replug(*host, mine, sim_mode::main);
    send_line(program, "ABCdefg");
    read_until(program, "Unable to write()\n");
    // Writes must work again before the unit is taken back, or the Ers below would fail as well.
    sim_fail_writes(*host, mine, 0);
    // The rest of the write error may still arrive here, so the test looks for "Connected" and
    // doesn't demand silence.
    EXPECT_EQ(try_read_until(program, "Connected", 800ms), std::nullopt);
    sim_replug(*host, mine, sim_mode::bootloader);
    // The text before these lines is not compared, since a search pass that meets the unit
    // half-way through its return may print a failure first.
    read_until(program, "Connected in Bootloader mode \nHID Terminal Started \n->");
    send_line(program, "Ers");
    EXPECT_EQ(read_until(program, "->"), "Ers|Flash Erased\n->");
    close_child(program);
    EXPECT_TRUE(sim_written(*host, neighbour).empty());
    // The model keeps its count across both replugs; one erase means the last Ers reached this
    // unit.
    sim_with_model(*host, mine, [](device_model& model) { EXPECT_EQ(model.erase_count, 1); });
}

TEST_F(devices_e2e, two_processes_program_their_own_units_at_once) {
    const int units[] = {plug(unit(sim_mode::bootloader, "U1", "2-1")),
                         plug(unit(sim_mode::bootloader, "U2", "2-2"))};
    std::vector<bytes> images;
    std::vector<child_process> children;
    for (int i = 0; i < 2; ++i) {
        bytes data(6000);
        // Byte `at` is 7 * at for unit 0 and 11 * at + 3 for unit 1, modulo 256: byte 1 is 7 and
        // 14. The difference, 4 * at + 3, is odd, so the images differ at every byte and a mix-up
        // can't pass unnoticed.
        for (std::size_t at = 0; at < data.size(); ++at)
            data[at] = static_cast<std::uint8_t>(at * (7 + 4 * i) + 3 * i);
        const auto path = scratch("unit" + std::to_string(i) + ".hex");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the Upg line names it.
        std::ofstream(path) << hex_image_text(data, 0x9D000000);
        images.push_back(data);
        children.push_back(start_flashlink(*host, {"b", "--port", "2-" + std::to_string(i + 1)}));
        read_until(children.back(), "HID Terminal Started \n->");
        // The answer is not awaited here; the second program starts while the first may still be
        // at work.
        send_line(children.back(), "Upg " + path.string());
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read_until(children[i], "->", 60s), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
        close_child(children[i]);
        sim_with_model(*host, units[i], [&](device_model& model) {
            EXPECT_TRUE(std::equal(images[i].begin(), images[i].end(), model.flash.begin()))
                << "unit " << i;
            // A second erase would mean that the other process had reached this unit too.
            EXPECT_EQ(model.erase_count, 1);
        });
    }
    // Both ran at the same time: each unit took reports while the other was programmed.
    const auto first = sim_written(*host, units[0]);
    const auto second = sim_written(*host, units[1]);
    // front() and back() below need at least one report, so an empty list must stop the test here.
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Two spans of time overlap when each begins before the other ends, which is what this pair of
    // checks asks.
    EXPECT_LT(first.front().time, second.back().time);
    EXPECT_LT(second.front().time, first.back().time);
}

TEST_F(devices_e2e, a_held_unit_is_passed_over_until_its_holder_has_closed_it) {
    const int device = plug(unit(sim_mode::main, "H1", "1-1"));
    start({"m"});
    read_until(program, "HID Terminal Started \n->");

    child_process second = start_flashlink(*host, {"m"});
    ASSERT_GT(second.pid, 0);
    // A held unit counts as no device, so the usual request to connect one appears although it is
    // plugged in.
    EXPECT_EQ(read_until(second, "Please connect a Brantix device\n"),
              "Brantix App \nwaiting for main\nPlease connect a Brantix device\n");
    EXPECT_TRUE(wait_for_errors(second,
                                "flashlink: /dev/hidraw0 is in use by another process (pid " +
                                    std::to_string(program.pid) + ")",
                                5s))
        << second.errors;
    // Taken after the second program has met the held unit, so that the check below allows one
    // more report: the first program's raw line.
    const std::size_t reports = sim_written(*host, device).size();
    EXPECT_EQ(read_for(second, 600ms), "");  // never connects while the first holds it
    // The first still owns the link alone: its raw line gets its own answer.
    send_line(program, "ABCdefg");
    EXPECT_EQ(read_until(program, "->"), "ACK ABC\n->");
    EXPECT_EQ(sim_written(*host, device).size(), reports + 1);
    close_child(program);

    // The second program has been searching all along and connects without being restarted; its
    // banner was read above.
    EXPECT_EQ(read_until(second, "->"), "Connected in Main mode \nHID Terminal Started \n->");
    close_child(second);
    // The search met the held unit again and again, but the message is given once.
    EXPECT_EQ(count_of(second.errors, "is in use by another process"), 1u) << second.errors;
}

struct mistake_case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;
};

class device_options_e2e : public flashlink_e2e,
                           public ::testing::WithParamInterface<mistake_case> {};

TEST_P(device_options_e2e, mistake_ends_before_the_banner_with_status_2) {
    // With a fitting device attached, the early end can only come from the arguments, and the last
    // check can show that the device was left alone.
    plug(sim_setup(sim_mode::bootloader));
    start(GetParam().arguments);
    EXPECT_EQ(expect_exit(program, 5s), 2);
    EXPECT_EQ(program.output, "");
    const std::string first_line = "flashlink: " + GetParam().reason + "\n";
    EXPECT_EQ(program.errors.substr(0, first_line.size()), first_line) << program.errors;
    // The leading newline makes sure the usage text starts on a line of its own, after the reason.
    EXPECT_NE(program.errors.find("\nusage: flashlink [OPTION]... [MODE]\n"), std::string::npos);
    EXPECT_TRUE(sim_written(*host, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(
    options, device_options_e2e,
    ::testing::Values(
        mistake_case{
            "serial_without_value", {"b", "--serial"}, "option '--serial' needs a value (TEXT)"},
        mistake_case{"port_without_value", {"--port"}, "option '--port' needs a value (PORT)"},
        mistake_case{"empty_path",
                     {"--path", "", "b"},
                     "option '--path' needs a value (PATH), not an empty word"},
        mistake_case{"serial_twice",
                     {"--serial", "A", "--serial", "B"},
                     "option '--serial' given twice with different values"},
        mistake_case{"port_twice",
                     {"--port", "1-1", "b", "--port", "1-2"},
                     "option '--port' given twice with different values"},
        mistake_case{"misspelt_selector", {"--serail", "A"}, "unknown option '--serail'"}),
    [](const ::testing::TestParamInfo<mistake_case>& info) {
        return std::string(info.param.name);
    });

}  // namespace
