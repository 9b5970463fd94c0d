// Device discovery: wait for a Brantix device, open it, tell its mode, accept it or not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bootlink.h"
#include "console.h"
#include "output_lines.h"
#include "permission_hint.h"
#include "profile.h"
#include "trace.h"

namespace {
constexpr auto search_pause = std::chrono::milliseconds(50);
constexpr auto open_pause = std::chrono::milliseconds(100);
constexpr std::size_t product_string_room = 64;  // wide characters

struct enumeration_release {
    void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};
using enumeration_ptr = std::unique_ptr<hid_device_info, enumeration_release>;

enumeration_ptr enumerate_all() {
    enumeration_ptr list{hid_enumerate(0, 0)};
    trace_enumeration(list.get());
    return list;
}

// The first entry, in enumeration order, with the vendor id and a product id of the profile.
const hid_device_info* first_match(const hid_device_info* entry) {
    for (; entry != nullptr; entry = entry->next) {
        if (entry->vendor_id == brantix_vendor_id &&
            std::ranges::find(accepted_product_ids, entry->product_id) !=
                accepted_product_ids.end()) {
            return entry;
        }
    }
    return nullptr;
}

// The steps that accept a device in bootloader mode; for MODE_ANY they run after the first
// acceptance and add the bootloader line only.
void accept_if_bootloader(hid_device* device) {
    if (detect_mode(device)) {
        link_state = LINK_CONNECTED;
        device_found = true;
        print_answer("Connected in Bootloader mode \n");
    }
}
}  // namespace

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

bool detect_mode(hid_device* device) {
    std::array<wchar_t, product_string_room> product{};
    // A product string that can't be read is taken as empty: no "BL", so main mode, the mode in
    // which a device that misbehaves is least likely to be sent flash commands.
    const int result = hid_get_product_string(device, product.data(), product.size());
    if (result < 0) product[0] = L'\0';
    product.back() = L'\0';
    trace_product_string(result, product.data());
    const bool bootloader = product_says_bootloader(product.data());
    in_bootloader = bootloader;
    return bootloader;
}

hid_device* discover_device() {
    enumeration_ptr list = enumerate_all();
    const hid_device_info* match = first_match(list.get());
    while (match == nullptr) {
        if (!connect_prompt_shown) {
            print_answer("Please connect a Brantix device\n");
            connect_prompt_shown = true;
        }
        list.reset();
        list = enumerate_all();
        std::this_thread::sleep_for(search_pause);
        end_if_stop_requested();
        match = first_match(list.get());
    }

    std::this_thread::sleep_for(open_pause);
    end_if_stop_requested();
    // No serial number: the first device with these ids that HIDAPI finds is opened.
    hid_device* device = hid_open(brantix_vendor_id, match->product_id, nullptr);
    trace_open(brantix_vendor_id, match->product_id, device);
    if (device == nullptr) {
        print_answer("unable to open device\n");
        say_search_failure(std::string("cannot open the device at ") +
                           (match->path ? match->path : "?") + ": " + hid_error_text(nullptr));
        link_state = LINK_RESET;
        // Most often a device the user may not open; say how to allow it (needs the entry).
        hint_open_permission(match->path);
        return nullptr;
    }
    trace_nonblocking(0, hid_set_nonblocking(device, 0));
    if (match->product_string == nullptr) {
        // Front ends match this line byte for byte, wording and all.
        print_answer("Problemo\n");
        say_search_failure(std::string("the device at ") + (match->path ? match->path : "?") +
                           " gives no product string; searching again");
        link_state = LINK_RESET;
        hid_close(device);
        trace_close();
        return nullptr;
    }

    switch (wanted_mode.load()) {
        case MODE_ANY:
            // The enumeration's own text, shown before the mode is known; the list is freed
            // only on the way out, after this line.
            if (const auto product = locale_text(match->product_string)) {
                print_answer(*product + " Connected\n");
            }
            link_state = LINK_CONNECTED;
            device_found = true;
            // Later searches of the run wait for the mode found now.
            wanted_mode = detect_mode(device) ? MODE_BOOTLOADER : MODE_MAIN;
            accept_if_bootloader(device);
            break;
        case MODE_BOOTLOADER:
            accept_if_bootloader(device);
            break;
        case MODE_MAIN:
            if (!detect_mode(device)) {
                link_state = LINK_CONNECTED;
                device_found = true;
                print_answer("Connected in Main mode \n");
            }
            break;
        default:
            break;
    }

    if (link_state == LINK_CONNECTED) {
        forget_search_failure();
        return device;
    }
    // Wrong mode: closed again, and link_state still LINK_SEARCH makes the loop try once more.
    hid_close(device);
    trace_close();
    return nullptr;
}
