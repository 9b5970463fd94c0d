// The sysfs tree through which Linux shows one simulated device, as umockdev-record text: the
// USB device, its interface, the HID device and the hidraw node. Pure text built from the
// device's identity; the umockdev host adds it to its testbed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_model.h"

// What tells one plugged device from another in sysfs.
struct sim_usb_identity {
    std::uint16_t product_id = sim_default_product_id;
    std::string product;  // USB product string
    std::string serial;   // USB serial number, also the HID device's HID_UNIQ
    std::string port;     // USB port as "1-4.2" (bus 1, hub on port 4, its port 2)
    // Name of the USB device's folder, "" for the port. Enumeration follows it; two appearances
    // of one device that exist side by side need two names.
    std::string folder;
    int device_number = 2;  // the device's address on the bus
    int hidraw = 0;         // the node is /dev/hidrawN
};

struct sim_sysfs_tree {
    // Sysfs paths ("/sys/devices/..."): hidraw node, HID device, USB interface, USB device.
    std::vector<std::string> paths;
    std::string parents;  // records of the HID device, interface and USB device, child first
    std::string node;     // record of the hidraw node
};

// The name the kernel gives a USB HID device: manufacturer, a space, product.
std::string sim_hid_name(std::string_view product);

// The tree of the device `identity` describes. Enumeration follows the order of the paths,
// which sort by folder. The USB device's busnum and devpath attributes carry the port. Add
// `parents` before `node`, so that a search in the child never lists a device whose parents are not
// complete yet.
sim_sysfs_tree sim_sysfs_description(const sim_usb_identity& identity);
