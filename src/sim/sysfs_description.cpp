/*
 * Turns a device's identity into the records and paths that make it appear in a umockdev testbed.
 * The four paths are built from the USB device down to the hidraw node, each extending the one
 * before, so the chosen folder name runs through them all. The ids are formatted up front and
 * reused, so that paths, properties and attributes agree. Nothing is kept between calls.
 */
#include "sysfs_description.h"

#include <cstdio>
#include <span>

#include "profile.h"

namespace {

// `value` in printf's `format`, as text (ids and numbers of at most a few digits).
std::string formatted(const char* format, unsigned value) {
    // Room for 15 characters and the terminator; snprintf cuts off anything longer.
    char text[16];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Two digits per byte without separators, so 0x05 becomes "05".
std::string hex_text(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes)
        text += formatted("%02X", byte);
    return text;
}

}  // namespace

// The host answers the raw name ioctl with this too, so it matches HID_NAME in the records.
std::string sim_hid_name(std::string_view product) {
    return std::string(sim_manufacturer) + " " + std::string(product);
}

sim_sysfs_tree sim_sysfs_description(const sim_usb_identity& identity) {
    const std::string vendor = formatted("%04X", brantix_vendor_id);
    const std::string vendor_lower = formatted("%04x", brantix_vendor_id);
    const std::string product_id = formatted("%04X", identity.product_id);
    const std::string product_lower = formatted("%04x", identity.product_id);
    const std::string hidraw = std::to_string(identity.hidraw);
    const std::string& port = identity.port;
    // Port "1-2.999" splits into bus "1" and devpath "2.999". The USB path below is fixed to usb1,
    // so the port has to be on bus 1 to agree with it.
    const std::string bus = port.substr(0, port.find('-'));
    const std::string devpath = port.substr(port.find('-') + 1);
    // Another folder name changes the paths only; busnum and devpath still come from the port.
    const std::string& folder = identity.folder.empty() ? port : identity.folder;
    const std::string usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + folder;
    const std::string interface_path = usb_path + "/" + folder + ":1.0";
    // The kernel numbers HID devices from 1 in hex; hidraw nodes count from 0.
    const std::string hid_path = interface_path + "/0003:" + vendor + ":" + product_id + "." +
                                 formatted("%04X", static_cast<unsigned>(identity.hidraw + 1));
    // With hidraw 9 the HID folder ends in ".000A" while the node is "hidraw9".
    const std::string hidraw_path = hid_path + "/hidraw/hidraw" + hidraw;

    sim_sysfs_tree tree;
    // Child first: the host takes the front path as the hidraw node and removes the devices in
    // this order.
    tree.paths = {hidraw_path, hid_path, interface_path, usb_path};

    // Records name paths below /sys.
    tree.node = "P: " + hidraw_path.substr(4) + "\n";
    tree.node += "N: hidraw" + hidraw + "\n";
    tree.node += "E: DEVNAME=/dev/hidraw" + hidraw + "\n";
    tree.node += "E: SUBSYSTEM=hidraw\n";
    // Two levels up from hidraw/hidrawN is the HID device's folder.
    tree.node += "L: device=../..\n";

    const std::string device_number = std::to_string(identity.device_number);
    std::string& text = tree.parents;
    text = "P: " + hid_path.substr(4) + "\n";
    text += "E: DRIVER=hid-generic\n";
    text += "E: HID_ID=0003:0000" + vendor + ":0000" + product_id + "\n";
    text += "E: HID_NAME=" + sim_hid_name(identity.product) + "\n";
    text += "E: HID_PHYS=usb-0000:00:14.0-" + devpath + "/input0\n";
    text += "E: HID_UNIQ=" + identity.serial + "\n";
    text += "E: MODALIAS=hid:b0003g0001v0000" + vendor + "p0000" + product_id + "\n";
    text += "E: SUBSYSTEM=hid\n";
    text += "H: report_descriptor=" + hex_text(sim_report_descriptor) + "\n";
    // The empty line ends one device's record before the next begins.
    text += "\n";
    text += "P: " + interface_path.substr(4) + "\n";
    text += "E: DEVTYPE=usb_interface\n";
    text += "E: DRIVER=usbhid\n";
    text += "E: INTERFACE=3/0/0\n";
    text += "E: SUBSYSTEM=usb\n";
    text += "A: bInterfaceClass=03\n";
    text += "A: bInterfaceNumber=00\n";
    text += "A: bInterfaceProtocol=00\n";
    text += "A: bInterfaceSubClass=00\n";
    text += "\n";
    text += "P: " + usb_path.substr(4) + "\n";
    // The properties are padded to three digits, "001" for bus 1, while the attributes below keep
    // the plain number. std::stoul throws if the port does not start with a number.
    text += "E: BUSNUM=" + formatted("%03u", static_cast<unsigned>(std::stoul(bus))) + "\n";
    text += "E: DEVNUM=" + formatted("%03u", static_cast<unsigned>(identity.device_number)) + "\n";
    text += "E: DEVTYPE=usb_device\n";
    text += "E: DRIVER=usb\n";
    // The last part is bcdDevice 0100 without its leading zero.
    text += "E: PRODUCT=" + formatted("%x", brantix_vendor_id) + "/" + product_lower + "/100\n";
    text += "E: SUBSYSTEM=usb\n";
    text += "A: bcdDevice=0100\n";
    text += "A: busnum=" + bus + "\n";
    text += "A: devpath=" + devpath + "\n";
    text += "A: devnum=" + device_number + "\n";
    text += "A: idProduct=" + product_lower + "\n";
    text += "A: idVendor=" + vendor_lower + "\n";
    text += "A: manufacturer=" + std::string(sim_manufacturer) + "\n";
    text += "A: product=" + identity.product + "\n";
    text += "A: serial=" + identity.serial + "\n";
    // Full speed, in Mbit/s.
    text += "A: speed=12\n";
    return tree;
}
