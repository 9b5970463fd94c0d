// A unit after "Rbt" in its bootloader, as a front end follows it: it leaves the bus, comes back
// on the same port with the same serial number in its main firmware (or, with no valid
// application, in its bootloader again), answers "Red" with its application's version, and keeps
// what "Dow" sent it, which flashlink_sim's --dow-dump writes out.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::string_literals;

// The lines of a `flashlink --list` after its header.
std::string devices_listed(const sim_host& host) {
    child_process lister = start_flashlink(host, {"--list"});
    EXPECT_EQ(expect_exit(lister), 0);
    const std::size_t header_end = lister.output.find('\n');
    return header_end == std::string::npos ? "" : lister.output.substr(header_end + 1);
}

// What flashlink sends of a download file: whole 28-byte blocks, the last one zero-padded, and
// an all-zero block after a file of whole blocks.
std::vector<std::uint8_t> sent_blocks(const std::string& file) {
    std::vector<std::uint8_t> bytes(file.begin(), file.end());
    bytes.resize((file.size() / 28 + 1) * 28, 0);
    return bytes;
}

// Lines of the search while the selected unit is away or half-way back.
std::string without_search_lines(const std::string& output) {
    return without_lines(
        output, {"unable to open device\n", "Problemo\n", "Please connect a Brantix device\n"});
}

class reboot_e2e : public flashlink_e2e {};

TEST_F(reboot_e2e, rbt_in_the_bootloader_brings_the_unit_back_on_its_port_in_the_mode_it_can_run) {
    struct restart_case {
        const char* name;
        bool app_valid;
        std::string listed;  // the unit's --list line once it is back
    };
    const restart_case cases[] = {
        {"valid application", true, "/dev/hidraw2\t0xF373\tUNIT-42\t1-3\tmain\tBrantix Device\n"},
        {"no valid application", false,
         "/dev/hidraw2\t0xF373\tUNIT-42\t1-3\tbootloader\tBrantix BL\n"},
    };
    const std::string other = "/dev/hidraw1\t0xF373\tOTHER\t1-5\tmain\tBrantix Device\n";
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        host = sim_host_start();
        ASSERT_TRUE(host);
        sim_device_setup setup = sim_setup(sim_mode::bootloader);
        setup.serial = "UNIT-42";
        setup.port = "1-3";
        setup.app_version = "APP 7.01";
        setup.app_valid = c.app_valid;
        // Long enough for the listing below to come well before the unit is back.
        setup.reboot_delay = 3000ms;
        const int device = plug(setup);
        // A unit in main mode on another port, which the selector keeps out.
        sim_device_setup elsewhere = sim_setup(sim_mode::main);
        elsewhere.serial = "OTHER";
        elsewhere.port = "1-5";
        plug(elsewhere);

        start({"--port", "1-3", "b"});
        ASSERT_NE(read_until(program, "HID Terminal Started \n->"), "");
        send_line(program, "Rbt");
        EXPECT_EQ(read_until(program, "->"), "Rbt|"s + sim_reboot_text + "\n->");
        // Off the bus right after its answer: a listing in the moment of its removal may still
        // see it going, as on a real bus.
        EXPECT_TRUE(wait_until([&] { return devices_listed(*host) == other; }, 2s))
            << devices_listed(*host);
        close_program();

        // A program waiting for the unit in main mode from while it is away.
        child_process waiter = start_flashlink(*host, {"--port", "1-3", "m"});
        ASSERT_TRUE(wait_until([&] { return sim_plugged(*host, device); }, 10s));
        EXPECT_EQ(devices_listed(*host), c.listed + other);
        if (c.app_valid) {
            EXPECT_EQ(without_search_lines(read_until(waiter, "->")),
                      "Brantix App \nwaiting for main\nConnected in Main mode \nHID Terminal "
                      "Started \n->");
            send_line(waiter, "Red");
            EXPECT_EQ(read_until(waiter, "->"), "Red|APP 7.01\n->");
            send_line(waiter, "666");
            EXPECT_EQ(read_until(waiter, "Closing Device\n"), "Closing Device\n");
            EXPECT_EQ(expect_exit(waiter), 0);
        } else {
            // Back in its bootloader only: the program waiting for main mode never finds it.
            EXPECT_EQ(without_search_lines(read_for(waiter, 1s)),
                      "Brantix App \nwaiting for main\n");
            EXPECT_EQ(devices_listed(*host), c.listed + other);
        }
        EXPECT_EQ(from_model(device, &device_model::restarts), 1);
        stop_child(waiter);
    }
}

// A restarting unit pulled out while it is away stays away.
TEST_F(reboot_e2e, a_unit_unplugged_while_it_restarts_stays_away) {
    sim_device_setup setup = sim_setup(sim_mode::bootloader);
    setup.reboot_delay = 3000ms;
    const int device = plug(setup);
    start({"b"});
    ASSERT_NE(read_until(program, "HID Terminal Started \n->"), "");
    send_line(program, "Rbt");
    EXPECT_EQ(read_until(program, "->"), "Rbt|"s + sim_reboot_text + "\n->");
    // Gone once its removal is through (a listing in that moment may still see it going).
    EXPECT_TRUE(wait_until([&] { return devices_listed(*host).empty(); }, 2s))
        << devices_listed(*host);
    sim_unplug(*host, device);
    close_program();
    std::this_thread::sleep_for(3500ms);  // past the time it would have come back
    EXPECT_FALSE(sim_plugged(*host, device));
    EXPECT_EQ(devices_listed(*host), "");
}

// Through flashlink_sim as a front end would drive it: the unit programmed in its bootloader
// restarts, a new flashlink finds it on the same port in main mode, and it takes a data file.
TEST_F(reboot_e2e, flashlink_sim_unit_restarts_after_rbt_and_keeps_what_dow_sent) {
    const auto data = scratch("data.bin");
    const std::string content = "settings of unit 7, thirty-nine bytes.";
    write_file(data, std::string_view(content));
    const auto dump = scratch("dow");
    // The first listing once the unit's removal is through (one in that moment may still see
    // it going, as on a real bus).
    const std::string script =
        "\"$1\" --port 1-2 b && while \"$1\" --list | grep -q UNIT-7; do sleep 0.05; done && "
        "\"$1\" --list && \"$1\" --port 1-2 m && \"$1\" --list";
    program =
        start_flashlink_sim(*host, {"--device", "mode=main,serial=OTHER", "--device",
                                    "serial=UNIT-7,port=1-2,app-version=APP 7.01,reboot-ms=3000",
                                    "--dow-dump", dump.string(), "--exec", "/bin/sh", "-c", script,
                                    "sh", program_path(deliverable::flashlink)});
    ASSERT_NE(read_until(program, "HID Terminal Started \n->"), "");
    send_line(program, "Rbt");
    EXPECT_EQ(read_until(program, "->"), "Rbt|"s + sim_reboot_text + "\n->");
    send_line(program, "666");
    const std::string header = "path\tproduct_id\tserial\tport\tmode\tproduct\n";
    const std::string other = "/dev/hidraw0\t0xF373\tOTHER\t1-1\tmain\tBrantix Device\n";
    EXPECT_EQ(read_until(program, other), "Closing Device\n" + header + other);

    EXPECT_EQ(without_search_lines(read_until(program, "->")),
              "Brantix App \nwaiting for main\nConnected in Main mode \nHID Terminal Started \n->");
    send_line(program, "Red");
    EXPECT_EQ(read_until(program, "->"), "Red|APP 7.01\n->");
    send_line(program, "Dow " + data.string());
    EXPECT_EQ(read_until(program, "->"), "Dow|OK\nDow|OK\n->");
    const auto upload = scratch("upload.bin");
    send_line(program, "Upl " + upload.string());
    EXPECT_EQ(read_until(program, "->", 30s), "Upl|OK\n->");
    send_line(program, "666");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(program.output.substr(program.cursor),
              "Closing Device\n" + header + other +
                  "/dev/hidraw2\t0xF373\tUNIT-7\t1-2\tmain\tBrantix Device\n");

    // Upl's records still come from the selector; Dow's blocks were kept, one dump per device.
    const auto first_record = model_upload_record(0x1101);
    const std::vector<std::uint8_t> uploaded = file_bytes(upload);
    ASSERT_GE(uploaded.size(), first_record.size());
    EXPECT_TRUE(std::equal(first_record.begin(), first_record.end(), uploaded.begin()));
    EXPECT_EQ(file_bytes(dump.string() + ".1"), std::vector<std::uint8_t>{});
    EXPECT_EQ(file_bytes(dump.string() + ".2"), sent_blocks(content));
}

// --dow-dump with one device writes FILE itself: every block of every Dow, in order.
TEST_F(reboot_e2e, dow_dump_holds_every_block_dow_sent) {
    const std::vector<std::string> files = {"", std::string(30, 'a'), std::string(56, 'b')};
    const auto dump = scratch("dow");
    program =
        start_flashlink_sim(*host, {"--mode", "main", "--dow-dump", dump.string(), "--", "m"});
    ASSERT_NE(read_until(program, "HID Terminal Started \n->"), "");
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = scratch("data" + std::to_string(i));
        write_file(path, std::string_view(files[i]));
        send_line(program, "Dow " + path.string());
        std::string acknowledged;
        for (std::size_t block = 0; block < files[i].size() / 28 + 1; ++block)
            acknowledged += "Dow|OK\n";
        EXPECT_EQ(read_until(program, "->"), acknowledged + "->");
        const auto sent = sent_blocks(files[i]);
        expected.insert(expected.end(), sent.begin(), sent.end());
    }
    send_line(program, "666");
    EXPECT_EQ(expect_exit(program), 0);
    EXPECT_EQ(file_bytes(dump), expected);
}

// The keys of a simulated unit's setup that flashlink_sim refuses.
TEST_F(reboot_e2e, flashlink_sim_refuses_a_bad_application_setup) {
    struct refusal_case {
        std::string device;
        std::string first_error_line;
    };
    const refusal_case cases[] = {
        {"app-version=123456789", "flashlink_sim: bad device app-version=123456789\n"},
        {"app-version=", "flashlink_sim: bad device app-version=\n"},
        {"app=broken", "flashlink_sim: bad device app=broken\n"},
        {"reboot-ms=-5", "flashlink_sim: bad device reboot-ms=-5\n"},
        {"reboot-ms=soon", "flashlink_sim: bad device reboot-ms=soon\n"},
        {"mode=main,app=none", "flashlink_sim: device 1: app=none runs its bootloader only\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.device);
        child_process sim = start_flashlink_sim(*host, {"--device", c.device, "--", "b"});
        EXPECT_EQ(expect_exit(sim), 2);
        EXPECT_EQ(sim.output, "");
        EXPECT_EQ(sim.errors.substr(0, sim.errors.find('\n') + 1), c.first_error_line);
    }
}

}  // namespace
