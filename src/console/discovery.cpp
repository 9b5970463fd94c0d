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

// The device selectors of the run (set once before the first search); none given selects all.
program_options selection;

// Entries rejected for their mode so far in this search: the next pass starts at the entry after
// them, so that a device in the wrong mode listed first never hides one in the right mode.
std::size_t rotation = 0;

bool several_noted = false;
bool held_noted = false;

std::string text_of(const wchar_t* wide) {
    if (wide == nullptr) return "";
    return locale_text(wide).value_or("?");
}

bool is_brantix(const hid_device_info& entry) {
    return entry.vendor_id == brantix_vendor_id &&
           std::ranges::find(accepted_product_ids, entry.product_id) != accepted_product_ids.end();
}

// True when the entry matches every selector given.
bool selected(const hid_device_info& entry, const program_options& selectors) {
    if (selectors.path && *selectors.path != entry.path) return false;
    if (selectors.serial &&
        (entry.serial_number == nullptr || *selectors.serial != text_of(entry.serial_number)))
        return false;
    if (selectors.port && *selectors.port != usb_port_of(entry.path)) return false;
    return true;
}

bool any_selector(const program_options& selectors) {
    return selectors.path || selectors.serial || selectors.port;
}

// One pass over the HID devices: the Brantix entries of the profile that every selector given
// matches, in enumeration order. They point into `list`.
std::vector<const hid_device_info*> matching_entries(const hid_device_info* list,
                                                     const program_options& selectors) {
    std::vector<const hid_device_info*> matches;
    for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
        if (is_brantix(*entry) && selected(*entry, selectors)) matches.push_back(entry);
    }
    return matches;
}

// Without a selector the first device that fits is used; when there are several, say once how
// to choose one. Standard output stays as it is.
void note_several(const std::vector<const hid_device_info*>& matches) {
    if (several_noted || matches.size() < 2 || any_selector(selection)) return;
    several_noted = true;
    print_diagnostic(std::to_string(matches.size()) +
                     " Brantix devices are attached; the first that fits is used. Choose one "
                     "with --serial, --port or --path:");
    print_diagnostic(device_list_header);
    for (const hid_device_info* entry : matches)
        print_diagnostic(device_line(*entry));
}

void note_held(const char* path, long holder) {
    if (held_noted) return;
    held_noted = true;
    const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
    print_diagnostic(std::string(path) + " is in use by another process" + who +
                     "; passing over it until it is free");
}

// Opens the entry's own device and takes its lock. `held` tells a device that another process
// holds (then closed again and null given).
hid_device* open_entry(const hid_device_info& entry, bool& held) {
    held = false;
    hid_device* device = hid_open_path(entry.path);
    trace_open(brantix_vendor_id, entry.product_id, device);
    if (device == nullptr) return nullptr;
    const device_lock_result lock = take_device_lock(entry.path);
    if (!lock.taken) {
        hid_close(device);
        trace_close();
        held = true;
        note_held(entry.path, lock.holder);
        return nullptr;
    }
    return device;
}

// Why the open failed, as HIDAPI tells it. HIDAPI 0.13 keeps no reason when the node opens but
// fails its HID check, as the node of a device still coming up can (hid_error then gives
// "Success", which tells nobody anything): that is said instead.
std::string open_failure_reason() {
    const wchar_t* error = hid_error(nullptr);
    if (error == nullptr || *error == L'\0' || std::wcscmp(error, L"Success") == 0)
        return "its node does not answer as a HID device yet; searching again";
    return hid_error_text(nullptr);
}

void close_unkept(hid_device* device) {
    hid_close(device);
    trace_close();
    release_device_lock();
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

void select_devices(const program_options& options) {
    selection.serial = options.serial;
    selection.port = options.port;
    selection.path = options.path;
}

std::string device_line(const hid_device_info& entry) {
    const auto field = [](const std::string& text) { return text.empty() ? "-" : text; };
    char product_id[8];
    std::snprintf(product_id, sizeof(product_id), "0x%04X", entry.product_id);
    return field(entry.path != nullptr ? entry.path : "") + "\t" + product_id + "\t" +
           field(text_of(entry.serial_number)) + "\t" + field(usb_port_of(entry.path)) + "\t" +
           (product_says_bootloader(entry.product_string) ? "bootloader" : "main") + "\t" +
           field(text_of(entry.product_string));
}

void list_devices(const program_options& options) {
    enumeration_ptr list = enumerate_all();
    print_answer(std::string(device_list_header) + "\n");
    for (const hid_device_info* entry : matching_entries(list.get(), options))
        print_answer(device_line(*entry) + "\n");
}

hid_device* discover_device() {
    hid_device* device = nullptr;
    const hid_device_info* match = nullptr;
    enumeration_ptr list = enumerate_all();
    std::vector<const hid_device_info*> matches = matching_entries(list.get(), selection);
    for (;;) {
        if (!matches.empty()) {
            note_several(matches);
            std::this_thread::sleep_for(open_pause);
            end_if_stop_requested();
            // A device held by another process counts as not there: the next one is tried.
            for (std::size_t tried = 0; tried < matches.size() && match == nullptr; ++tried) {
                const hid_device_info* entry = matches[(rotation + tried) % matches.size()];
                bool held = false;
                device = open_entry(*entry, held);
                if (device == nullptr && !held) {
                    print_answer("unable to open device\n");
                    say_search_failure(std::string("cannot open the device at ") +
                                       (entry->path ? entry->path : "?") + ": " +
                                       open_failure_reason());
                    link_state = LINK_RESET;
                    // Most often a device the user may not open; say how to allow it.
                    hint_open_permission(entry->path);
                    return nullptr;
                }
                if (device != nullptr) match = entry;
            }
            if (match != nullptr) break;
        }
        if (!connect_prompt_shown) {
            print_answer("Please connect a Brantix device\n");
            connect_prompt_shown = true;
        }
        list.reset();
        list = enumerate_all();
        std::this_thread::sleep_for(search_pause);
        end_if_stop_requested();
        matches = matching_entries(list.get(), selection);
    }

    trace_nonblocking(0, hid_set_nonblocking(device, 0));
    if (match->product_string == nullptr) {
        // Front ends match this line byte for byte, wording and all.
        print_answer("Problemo\n");
        say_search_failure(std::string("the device at ") + (match->path ? match->path : "?") +
                           " gives no product string; searching again");
        link_state = LINK_RESET;
        close_unkept(device);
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
        rotation = 0;
        return device;
    }
    // Wrong mode: closed again, and link_state still LINK_SEARCH makes the loop try once more,
    // starting at the next device that fits.
    ++rotation;
    close_unkept(device);
    return nullptr;
}
