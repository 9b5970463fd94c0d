// --list: the device listing as lines, for a person or a script.
#include <cstdio>
#include <string>

#include "base.h"
#include "devices.h"
#include "list_output.h"

std::string device_line(const listed_device& device) {
    const auto field = [](const std::string& text) { return text.empty() ? "-" : text; };
    // An id such as 0xF373 fills six characters plus the terminating zero, so eight bytes suffice
    // for four hex digits.
    char product_id[8];
    std::snprintf(product_id, sizeof(product_id), "0x%04X", device.product_id);
    // A string that was given but holds no value shows as "?"; one not given, or given empty, ends
    // as "-" through field.
    const std::string product = device.product_given ? device.product.value_or("?") : "";
    return field(device.path) + "\t" + product_id + "\t" + field(device.serial) + "\t" +
           field(device.port) + "\t" + (device.bootloader ? "bootloader" : "main") + "\t" +
           field(product);
}

void print_device_list(const device_selectors& selectors) {
    const std::vector<listed_device> devices = list_devices(selectors);
    print_answer(std::string(device_list_header) + "\n");
    for (const listed_device& device : devices)
        print_answer(device_line(device) + "\n");
}
