// The USB port a hidraw device hangs on, as the kernel names it ("1-4.2": the bus, then the hub
// ports). It names a socket rather than a device, so it stays the same when the device switches
// between its bootloader and main firmware and enumerates anew.
#include <fstream>
#include <string>

#include "devices.h"

#ifndef _WIN32
namespace {
// The first line of a sysfs file, "" when there is none.
std::string first_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool is_usb_device(const std::string& folder) {
    std::ifstream uevent(folder + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=usb_device") return true;
    }
    return false;
}
}  // namespace
#endif

std::string usb_port_of(const char* path) {
#ifdef _WIN32
    (void)path;
    return "";
#else
    const std::string_view node = path != nullptr ? path : "";
    const auto slash = node.rfind('/');
    if (slash == std::string_view::npos || !node.substr(slash + 1).starts_with("hidraw")) return "";
    // From the node's HID device up to the nearest USB device (its interface is in between). The
    // kernel resolves each "..", so no link is read here. The USB device's folder is named
    // "BUS-DEVPATH"; its busnum and devpath attributes say the same.
    std::string folder = "/sys/class/hidraw/" + std::string(node.substr(slash + 1)) + "/device";
    constexpr int levels = 4;
    for (int level = 0; level < levels; ++level, folder += "/..") {
        if (!is_usb_device(folder)) continue;
        const std::string bus = first_line(folder + "/busnum");
        const std::string ports = first_line(folder + "/devpath");
        if (bus.empty() || ports.empty()) return "";
        return bus + "-" + ports;
    }
    return "";
#endif
}
