// The device listing: one enumeration, kept to the devices of the profile that every selector
// matches, each turned into plain data.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base.h"
#include "devices.h"
#include "profile.h"

namespace {
struct enumeration_release {
    void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};
using enumeration_ptr = std::unique_ptr<hid_device_info, enumeration_release>;

// A string of the enumeration as text; "?" for one the locale cannot show.
std::string text_of(const wchar_t* wide) {
    if (wide == nullptr) return "";
    return locale_text(wide).value_or("?");
}

listed_device listed(const hid_device_info& entry) {
    listed_device device;
    device.path = entry.path != nullptr ? entry.path : "";
    device.product_id = entry.product_id;
    device.serial = text_of(entry.serial_number);
    device.port = usb_port_of(entry.path);
    device.bootloader = product_says_bootloader(entry.product_string);
    device.product_given = entry.product_string != nullptr;
    if (device.product_given) device.product = locale_text(entry.product_string);
    return device;
}

// True when the device matches every selector given. A selector is never empty, so a device
// without a serial number never matches a serial selector.
bool selected(const listed_device& device, const device_selectors& selectors) {
    if (selectors.path && *selectors.path != device.path) return false;
    if (selectors.serial && *selectors.serial != device.serial) return false;
    if (selectors.port && *selectors.port != device.port) return false;
    return true;
}
}  // namespace

std::vector<listed_device> list_devices(const device_selectors& selectors) {
    const enumeration_ptr list{hid_enumerate(0, 0)};
    trace_enumeration(list.get());
    std::vector<listed_device> devices;
    for (const hid_device_info* entry = list.get(); entry != nullptr; entry = entry->next) {
        if (!is_accepted_device(entry->vendor_id, entry->product_id)) continue;
        listed_device device = listed(*entry);
        if (selected(device, selectors)) devices.push_back(std::move(device));
    }
    return devices;
}

std::size_t narrow_product_string(const wchar_t* wide, std::span<char, 32> out) {
    std::size_t count = 0;
    for (; wide != nullptr && wide[count] != L'\0' && count < out.size(); ++count) {
        // One byte per character, so positions stay those of the device's string; a character
        // with no single-byte form can never be part of the ASCII marker, so '?' stands in.
        const auto c = static_cast<std::uint32_t>(wide[count]);
        out[count] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    return count;
}

bool product_says_bootloader(const wchar_t* wide) {
    std::array<char, 32> narrow{};
    const std::size_t count = narrow_product_string(wide, narrow);
    return std::string_view(narrow.data(), count).find("BL") != std::string_view::npos;
}
