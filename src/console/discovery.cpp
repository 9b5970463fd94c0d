// Device discovery: wait for a Brantix device, open it, tell its mode, accept it or not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base.h"
#include "bootlink.h"
#include "connection_loop.h"
#include "device_lock.h"
#include "devices.h"
#include "discovery.h"
#include "link_state.h"
#include "list_output.h"
#include "permission_hint.h"
#include "profile.h"

namespace {
constexpr auto search_pause = std::chrono::milliseconds(50);
constexpr auto open_pause = std::chrono::milliseconds(100);
constexpr std::size_t product_string_room = 64;  // wide characters

// What the searches of one run keep; select_devices sets it anew.
struct search_memory {
    // The device selectors of the run; none given selects all.
    device_selectors selection;
    // Entries rejected for their mode so far in this search: the next pass starts at the entry
    // after them, so that a device in the wrong mode listed first never hides one in the right
    // mode.
    std::size_t rotation = 0;
    // The notes said once a run.
    bool several_noted = false;
    bool held_noted = false;
};
search_memory memory;

bool any_selector(const device_selectors& selectors) {
    return selectors.path || selectors.serial || selectors.port;
}

// Without a selector the first device that fits is used; when there are several, say once how
// to choose one. Standard output stays as it is.
void note_several(const std::vector<listed_device>& matches) {
    if (memory.several_noted || matches.size() < 2 || any_selector(memory.selection)) return;
    memory.several_noted = true;
    print_diagnostic(std::to_string(matches.size()) +
                     " Brantix devices are attached; the first that fits is used. Choose one "
                     "with --serial, --port or --path:");
    print_diagnostic(device_list_header);
    for (const listed_device& device : matches)
        print_diagnostic(device_line(device));
}

void note_held(const char* path, long holder) {
    if (memory.held_noted) return;
    memory.held_noted = true;
    const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
    print_diagnostic(std::string(path) + " is in use by another process" + who +
                     "; passing over it until it is free");
}

// Opens the entry's own device and takes its lock. `held` tells a device that another process
// holds (then closed again and null given); `not_hid` a node that is not a HID device yet.
hid_device* open_entry(const listed_device& entry, bool& held, bool& not_hid) {
    held = false;
    hid_device* device = open_device(entry.path.c_str(), not_hid);
    trace_open(brantix_vendor_id, entry.product_id, device);
    if (device == nullptr) return nullptr;
    const device_lock_result lock = take_device_lock(entry.path.c_str());
    if (!lock.taken) {
        hid_close(device);
        trace_close();
        held = true;
        note_held(entry.path.c_str(), lock.holder);
        return nullptr;
    }
    return device;
}

// Why the open failed, as HIDAPI tells it. A node that opened but failed its HID check, as the
// node of a device still coming up can, has no reason from HIDAPI (hid_error then gives
// "Success", which tells nobody anything): what was seen is said instead.
std::string open_failure_reason(bool not_hid) {
    const wchar_t* error = hid_error(nullptr);
    if (not_hid || error == nullptr || *error == L'\0' || std::wcscmp(error, L"Success") == 0)
        return "its node does not answer as a HID device yet; searching again";
    return hid_error_text(nullptr);
}

void close_unkept(hid_device* device) {
    hid_close(device);
    trace_close();
    release_device_lock();
}

// A device's path in a message; "?" for one the enumeration gave none.
std::string shown_path(const listed_device& device) {
    return device.path.empty() ? "?" : device.path;
}
}  // namespace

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

void select_devices(const device_selectors& selectors) {
    memory = search_memory{selectors};
}

hid_device* discover_device() {
    hid_device* device = nullptr;
    std::optional<listed_device> match;
    std::vector<listed_device> matches = list_devices(memory.selection);
    for (;;) {
        if (!matches.empty()) {
            note_several(matches);
            std::this_thread::sleep_for(open_pause);
            end_if_stop_requested();
            // A device held by another process counts as not there: the next one is tried.
            for (std::size_t tried = 0; tried < matches.size() && !match; ++tried) {
                const listed_device& entry = matches[(memory.rotation + tried) % matches.size()];
                bool held = false;
                bool not_hid = false;
                device = open_entry(entry, held, not_hid);
                if (device == nullptr && !held) {
                    print_answer_line(console_line::unable_to_open);
                    say_search_failure("cannot open the device at " + shown_path(entry) + ": " +
                                       open_failure_reason(not_hid));
                    link_state = LINK_RESET;
                    // Most often a device the user may not open; say how to allow it.
                    hint_open_permission(entry.path.c_str());
                    return nullptr;
                }
                if (device != nullptr) match = entry;
            }
            if (match) break;
        }
        if (!connect_prompt_shown) {
            print_answer_line(console_line::please_connect);
            connect_prompt_shown = true;
        }
        // The list is taken before the pause and looked at after it.
        matches = list_devices(memory.selection);
        std::this_thread::sleep_for(search_pause);
        end_if_stop_requested();
    }

    trace_nonblocking(0, hid_set_nonblocking(device, 0));
    if (!match->product_given) {
        // Front ends match this line byte for byte, wording and all.
        print_answer_line(console_line::no_product_string);
        say_search_failure("the device at " + shown_path(*match) +
                           " gives no product string; searching again");
        link_state = LINK_RESET;
        close_unkept(device);
        return nullptr;
    }
    bool accepted = false;
    switch (wanted_mode.load()) {
        case MODE_ANY: {
            // The enumeration's own text, shown before the mode is known.
            if (match->product)
                print_answer_line(*match->product +
                                  std::string(console_line::product_connected_suffix));
            accepted = true;
            const bool bootloader = detect_mode(device);
            // Later searches of the run wait for the mode found now.
            wanted_mode = bootloader ? MODE_BOOTLOADER : MODE_MAIN;
            if (bootloader) print_answer_line(console_line::connected_bootloader);
            break;
        }
        case MODE_BOOTLOADER:
            accepted = detect_mode(device);
            if (accepted) print_answer_line(console_line::connected_bootloader);
            break;
        case MODE_MAIN:
            accepted = !detect_mode(device);
            if (accepted) print_answer_line(console_line::connected_main);
            break;
        default:
            break;
    }

    if (accepted) {
        link_state = LINK_CONNECTED;
        forget_search_failure();
        memory.rotation = 0;
        return device;
    }
    // Wrong mode: closed again, and link_state still LINK_SEARCH makes the loop try once more,
    // starting at the next device that fits.
    ++memory.rotation;
    close_unkept(device);
    return nullptr;
}
