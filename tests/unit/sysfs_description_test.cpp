// The sysfs description of a simulated device: the exact records of one device, what changes
// with its identity, and the shape HIDAPI's hidraw backend walks (hidraw node -> HID device ->
// USB interface -> USB device).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysfs_description.h"

namespace {

// Leaves the folder field at its default; the USB folder in the paths is then the port itself,
// such as 1-1.999. The hidraw number serves twice, for the node's name and for the instance of the
// HID device.
sim_usb_identity identity_of(std::uint16_t product_id, std::string product, std::string serial,
                             std::string port, int device_number, int hidraw) {
    sim_usb_identity identity;
    identity.product_id = product_id;
    identity.product = std::move(product);
    identity.serial = std::move(serial);
    identity.port = std::move(port);
    identity.device_number = device_number;
    identity.hidraw = hidraw;
    return identity;
}

sim_usb_identity with_folder(sim_usb_identity identity, std::string folder) {
    identity.folder = std::move(folder);
    return identity;
}

// The lines of `text` that start with `key`.
std::vector<std::string> lines_with(const std::string& text, const std::string& key) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline still counts: end becomes the size, then at passes it and
        // the loop stops.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // With position 0, rfind can match only at the start, so a key further along the line does
        // not count.
        if (line.rfind(key, 0) == 0) found.push_back(line);
        at = end + 1;
    }
    return found;
}

// Matches whole lines: the newline put in front lets the first line match, and "A: devnum=5" is
// not found in "A: devnum=55". Unlike in lines_with, a last line without its newline is not found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Drops the last part of the path: /a/b gives /a. A path without a slash comes back whole, since
// npos as the length takes everything.
std::string parent_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

TEST(sysfs_description, first_device_in_bootloader_mode) {
    // The records the testbed has always been given for the first device plugged; written out
    // by hand so that any change to what the child's HIDAPI reads shows here.
    const sim_sysfs_tree tree =
        sim_sysfs_description(identity_of(0xF373, "Brantix BL", "SIM0001", "1-1.999", 2, 0));
    // Each path extends the one before, which is the nesting the tree must have: USB device,
    // interface, HID device, node.
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-1.999";
    const std::string interface = usb + "/1-1.999:1.0";
    const std::string hid = interface + "/0003:04D8:F373.0001";
    const std::string node = hid + "/hidraw/hidraw0";

    // The paths run from the node up to the USB device and begin with /sys, which the P: lines of
    // the records leave out.
    EXPECT_EQ(tree.paths, (std::vector<std::string>{"/sys" + node, "/sys" + hid, "/sys" + interface,
                                                    "/sys" + usb}));
    EXPECT_EQ(tree.node, "P: " + node +
                             "\n"
                             "N: hidraw0\n"
                             "E: DEVNAME=/dev/hidraw0\n"
                             "E: SUBSYSTEM=hidraw\n"
                             "L: device=../..\n");
    // One exact string, so order, padding and the blank lines between records count too. The same
    // numbers take several forms: product F373 is upper case in HID_ID and lower case in
    // idProduct, vendor 04d8 loses its zero in PRODUCT, and device 2 is 002 in DEVNUM but 2 in
    // devnum. Port 1-1.999 splits at the dash into bus 1 and devpath 1.999, the latter also in
    // HID_PHYS.
    EXPECT_EQ(tree.parents,
              "P: " + hid +
                  "\n"
                  "E: DRIVER=hid-generic\n"
                  "E: HID_ID=0003:000004D8:0000F373\n"
                  "E: HID_NAME=Brantix Brantix BL\n"
                  "E: HID_PHYS=usb-0000:00:14.0-1.999/input0\n"
                  "E: HID_UNIQ=SIM0001\n"
                  "E: MODALIAS=hid:b0003g0001v000004D8p0000F373\n"
                  "E: SUBSYSTEM=hid\n"
                  "H: report_descriptor=0600FF0901A101150026FF007508954009018102954009019102C0\n"
                  "\n"
                  "P: " +
                  interface +
                  "\n"
                  "E: DEVTYPE=usb_interface\n"
                  "E: DRIVER=usbhid\n"
                  "E: INTERFACE=3/0/0\n"
                  "E: SUBSYSTEM=usb\n"
                  "A: bInterfaceClass=03\n"
                  "A: bInterfaceNumber=00\n"
                  "A: bInterfaceProtocol=00\n"
                  "A: bInterfaceSubClass=00\n"
                  "\n"
                  "P: " +
                  usb +
                  "\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=002\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\n"
                  "E: PRODUCT=4d8/f373/100\n"
                  "E: SUBSYSTEM=usb\n"
                  "A: bcdDevice=0100\n"
                  "A: busnum=1\n"
                  "A: devpath=1.999\n"
                  "A: devnum=2\n"
                  "A: idProduct=f373\n"
                  "A: idVendor=04d8\n"
                  "A: manufacturer=Brantix\n"
                  "A: product=Brantix BL\n"
                  "A: serial=SIM0001\n"
                  "A: speed=12\n");
}

struct identity_case {
    const char* what;
    sim_usb_identity identity;
    std::string usb_path;  // below /sys
    // Bus 0003 is USB, then come vendor and product in upper-case hex. The instance at the end is
    // the hidraw number plus one, also in hex: hidraw 10 gives 000B.
    std::string hid_folder;
    std::vector<std::string> lines;  // lines the records must hold
};

// A case lists lines its identity should show; record lines it leaves out are not looked at.
TEST(sysfs_description, identity_shows_in_every_field) {
    const identity_case cases[] = {
        {"main firmware behind a hub, ids in both cases",
         identity_of(0xF375, "Brantix Device", "A7X-0042", "1-4.2", 5, 3),
         "/devices/pci0000:00/0000:00:14.0/usb1/1-4.2",
         "0003:04D8:F375.0004",
         {"E: HID_ID=0003:000004D8:0000F375", "E: HID_NAME=Brantix Brantix Device",
          "E: HID_PHYS=usb-0000:00:14.0-4.2/input0", "E: HID_UNIQ=A7X-0042",
          "E: MODALIAS=hid:b0003g0001v000004D8p0000F375", "E: DEVNUM=005",
          "E: PRODUCT=4d8/f375/100", "A: devnum=5", "A: idProduct=f375",
          "A: product=Brantix Device", "A: serial=A7X-0042", "A: busnum=1", "A: devpath=4.2"}},
        {"a port on the root hub, a two-digit address, hex HID instance",
         identity_of(0xF374, "Custom", "SIM0012", "1-7", 12, 10),
         "/devices/pci0000:00/0000:00:14.0/usb1/1-7",
         "0003:04D8:F374.000B",
         {"E: HID_PHYS=usb-0000:00:14.0-7/input0", "E: HID_NAME=Brantix Custom", "E: DEVNUM=012",
          "A: devnum=12", "A: idProduct=f374", "A: serial=SIM0012"}},
        {"a folder of its own: the port shows in the attributes only",
         with_folder(identity_of(0xF373, "Brantix BL", "SIM0002", "3-2.4.1", 7, 1), "1-0002.998"),
         "/devices/pci0000:00/0000:00:14.0/usb1/1-0002.998",
         "0003:04D8:F373.0002",
         {"E: HID_PHYS=usb-0000:00:14.0-2.4.1/input0", "E: BUSNUM=003", "A: busnum=3",
          "A: devpath=2.4.1"}},
    };
    for (const identity_case& item : cases) {
        SCOPED_TRACE(item.what);
        const sim_sysfs_tree tree = sim_sysfs_description(item.identity);
        const std::string hidraw = "hidraw" + std::to_string(item.identity.hidraw);
        // The interface folder repeats the last part of the USB path and adds :1.0, so 1-4.2 holds
        // 1-4.2:1.0. In the last case it follows the folder, 1-0002.998:1.0, and not the port
        // 3-2.4.1.
        const std::string hid_path = item.usb_path + "/" +
                                     item.usb_path.substr(item.usb_path.rfind('/') + 1) + ":1.0/" +
                                     item.hid_folder;
        EXPECT_EQ(tree.paths.back(), "/sys" + item.usb_path);
        EXPECT_EQ(tree.paths.front(), "/sys" + hid_path + "/hidraw/" + hidraw);
        // Comparing whole vectors also fails on a second N: line, which has_line would let pass.
        EXPECT_EQ(lines_with(tree.node, "N: "), std::vector<std::string>{"N: " + hidraw});
        EXPECT_EQ(lines_with(tree.node, "E: DEVNAME="),
                  std::vector<std::string>{"E: DEVNAME=/dev/" + hidraw});
        // Joining the two relies on the parents' records ending in a newline; otherwise their last
        // line would run into the node's P: line and has_line would miss it.
        const std::string records = tree.parents + tree.node;
        for (const std::string& line : item.lines)
            EXPECT_TRUE(has_line(records, line)) << line;
    }
}

TEST(sysfs_description, records_form_one_chain_from_node_to_usb_device) {
    const sim_sysfs_tree tree =
        sim_sysfs_description(identity_of(0xF373, "Brantix BL", "SIM0003", "1-3.998", 4, 6));
    // Ends the test on a wrong size, because the checks below index paths up to 3.
    ASSERT_EQ(tree.paths.size(), 4u);
    // The node's "device" link (../..) leads to the HID device; each level sits in the next.
    EXPECT_EQ(parent_of(parent_of(tree.paths[0])), tree.paths[1]);
    EXPECT_EQ(parent_of(tree.paths[1]), tree.paths[2]);
    EXPECT_EQ(parent_of(tree.paths[2]), tree.paths[3]);
    // One record per level, parents child first, each naming its path below /sys.
    EXPECT_EQ(lines_with(tree.node, "P: "),
              std::vector<std::string>{"P: " + tree.paths[0].substr(4)});
    // The substr(4) cuts off "/sys". The vectors must match in order and length, so a swapped or
    // extra record fails.
    EXPECT_EQ(
        lines_with(tree.parents, "P: "),
        (std::vector<std::string>{"P: " + tree.paths[1].substr(4), "P: " + tree.paths[2].substr(4),
                                  "P: " + tree.paths[3].substr(4)}));
    // HIDAPI skips a HID device that lacks any of these three.
    for (const char* key : {"E: HID_ID=", "E: HID_NAME=", "E: HID_UNIQ="})
        EXPECT_EQ(lines_with(tree.parents, key).size(), 1u) << key;
}

// The manufacturer and a space go in front whatever the product is: a product that already begins
// with the name gets it twice, and an empty one leaves the space at the end.
TEST(sysfs_description, hid_name_puts_the_manufacturer_first) {
    EXPECT_EQ(sim_hid_name("Brantix BL"), "Brantix Brantix BL");
    EXPECT_EQ(sim_hid_name(""), "Brantix ");
}

}  // namespace
