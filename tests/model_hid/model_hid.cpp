// The hid_* functions of HIDAPI over the simulated device's model, in the program's own process:
// a program linked with this unit in place of HIDAPI talks to one simulated Brantix device. The
// Windows build's end-to-end tests run such a program under Wine, where no umockdev can host the
// device in another process.
//
// The device is set up from the environment variable FLASHLINK_MODEL_HID, words separated by
// spaces (see model_hid.h); what it sees is written, a line an event, to the record file it names.
#include "model_hid.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>

#include "device_model.h"
#include "profile.h"

struct hid_device_ {
    int appearance = 0;  // the device's appearance this handle was opened on
    bool nonblocking = false;
};

namespace {

using clock_type = std::chrono::steady_clock;

struct queued_answer {
    clock_type::time_point due;
    sim_report bytes{};
};

struct stand_in {
    std::mutex lock;
    std::condition_variable wake;
    model_hid_setup setup;
    device_model model;
    std::FILE* record = nullptr;
    clock_type::time_point start;
    // The device is attached from `attach_at` on; while it is away, attach_at is the time it
    // comes back (time_point::max(): never). Each attachment is a new appearance: handles opened
    // on an earlier one fail as a vanished device's do.
    clock_type::time_point attach_at;
    int appearance = 1;
    int reports_taken = 0;
    std::deque<queued_answer> input;  // in the order they fall due
    std::size_t next_scripted = 0;
};

stand_in& device() {
    static stand_in* state = [] {
        auto* s = new stand_in;  // lives as long as the process: handlers may run at exit
        const char* text = std::getenv(model_hid_variable);
        std::string error;
        if (!parse_model_hid_setup(text != nullptr ? text : "", s->setup, error)) {
            std::fprintf(stderr, "%s: %s\n", model_hid_variable, error.c_str());
            std::abort();
        }
        s->model.product_id = s->setup.product_id;
        model_set_mode(s->model, s->setup.mode);
        if (!s->setup.record_path.empty()) {
            s->record = std::fopen(s->setup.record_path.c_str(), "ab");
        }
        s->start = clock_type::now();
        s->attach_at = s->start + s->setup.absent;
        return s;
    }();
    return *state;
}

// One event a line, flushed at once: the record must hold everything even when the program is
// ended from outside. Lock held.
void record_line(stand_in& s, const std::string& line) {
    if (s.record == nullptr) return;
    std::fputs((line + "\n").c_str(), s.record);
    std::fflush(s.record);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool attached(const stand_in& s) {
    return clock_type::now() >= s.attach_at;
}

// The handle belongs to the device as it is attached now.
bool alive(const stand_in& s, const hid_device* handle) {
    return handle != nullptr && attached(s) && handle->appearance == s.appearance;
}

void vanish(stand_in& s) {
    ++s.appearance;
    s.input.clear();
    s.attach_at = s.setup.back_after.count() < 0 ? clock_type::time_point::max()
                                                 : clock_type::now() + s.setup.back_after;
    model_set_mode(s.model, s.model.mode);  // a device that comes back starts a new frame
    record_line(s, "vanished");
    s.wake.notify_all();
}

void queue_answer(stand_in& s, const sim_answer& answer) {
    queued_answer entry{clock_type::now() + answer.delay + s.setup.answer_delay, answer.bytes};
    if (s.next_scripted < s.setup.answers.size()) entry.bytes = s.setup.answers[s.next_scripted++];
    const auto later = std::find_if(s.input.begin(), s.input.end(),
                                    [&](const queued_answer& a) { return a.due > entry.due; });
    s.input.insert(later, entry);
    s.wake.notify_all();
}

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

wchar_t* wide_copy(const std::string& text) {
    const std::wstring w = wide(text);
    auto* copy = new wchar_t[w.size() + 1];
    std::copy(w.begin(), w.end(), copy);
    copy[w.size()] = L'\0';
    return copy;
}

char* copy_of(const char* text) {
    auto* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return copy;
}

bool matches(const stand_in& s, unsigned short vendor_id, unsigned short product_id) {
    return (vendor_id == 0 || vendor_id == brantix_vendor_id) &&
           (product_id == 0 || product_id == s.model.product_id);
}

}  // namespace

int hid_init() {
    device();
    return 0;
}

int hid_exit() {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    record_line(s, "exit");
    return 0;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    if (!attached(s) || !matches(s, vendor_id, product_id)) return nullptr;
    auto* entry = new hid_device_info{};
    entry->path = copy_of("model-hid");
    entry->vendor_id = brantix_vendor_id;
    entry->product_id = s.model.product_id;
    entry->serial_number = wide_copy(s.model.serial);
    entry->release_number = 0x0100;
    entry->manufacturer_string = wide_copy(sim_manufacturer);
    entry->product_string = wide_copy(model_product_string(s.model));
    entry->usage_page = 0xFF00;
    entry->usage = 0x0001;
    entry->interface_number = 0;
    entry->bus_type = HID_API_BUS_USB;
    return entry;
}

void hid_free_enumeration(hid_device_info* list) {
    while (list != nullptr) {
        hid_device_info* next = list->next;
        delete[] list->path;
        delete[] list->serial_number;
        delete[] list->manufacturer_string;
        delete[] list->product_string;
        delete list;
        list = next;
    }
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t*) {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    if (!attached(s) || !matches(s, vendor_id, product_id)) return nullptr;
    record_line(s, "open");
    auto* handle = new hid_device;
    handle->appearance = s.appearance;
    return handle;
}

hid_device* hid_open_path(const char*) {
    return hid_open(brantix_vendor_id, 0, nullptr);
}

void hid_close(hid_device* handle) {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    const device_model& m = s.model;
    record_line(s, "close erases=" + std::to_string(m.erase_count) +
                       " frames=" + std::to_string(m.program_frames) +
                       " bad_frames=" + std::to_string(m.bad_frames) +
                       " bad_records=" + std::to_string(m.bad_records) + " bad_messages=" +
                       std::to_string(m.bad_messages) + " downloaded=" + hex_of(m.downloaded));
    delete handle;
}

int hid_write(hid_device* handle, const unsigned char* data, size_t length) {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    // Once: the device that comes back takes reports as long as it is asked to.
    if (s.reports_taken == s.setup.vanish_after && alive(s, handle)) {
        s.setup.vanish_after = -1;
        vanish(s);
    }
    if (!alive(s, handle)) {
        record_line(s, "write failed");
        return -1;
    }
    // The report id byte goes first, as HIDAPI takes it; the device sees the 64 bytes after it.
    sim_report report{};
    if (length > 1) std::copy_n(data + 1, std::min(length - 1, report.size()), report.begin());
    record_line(s, "write " + hex_of(report));
    ++s.reports_taken;
    for (const sim_answer& answer : model_receive(s.model, report))
        queue_answer(s, answer);
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device* handle, unsigned char* data, size_t length, int milliseconds) {
    stand_in& s = device();
    std::unique_lock guard(s.lock);
    const auto deadline = milliseconds < 0
                              ? clock_type::time_point::max()
                              : clock_type::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (!alive(s, handle)) return -1;
        const auto now = clock_type::now();
        if (!s.input.empty() && s.input.front().due <= now) break;
        if (now >= deadline) return 0;
        auto until = deadline;
        if (!s.input.empty()) until = std::min(until, s.input.front().due);
        // A device that is away is looked at again now and then: it may come back.
        until = std::min(until, now + std::chrono::milliseconds(50));
        s.wake.wait_until(guard, until);
    }
    const queued_answer answer = s.input.front();
    s.input.pop_front();
    const std::size_t count = std::min(length, answer.bytes.size());
    std::copy_n(answer.bytes.begin(), count, data);
    return static_cast<int>(count);
}

int hid_read(hid_device* handle, unsigned char* data, size_t length) {
    return hid_read_timeout(handle, data, length,
                            handle != nullptr && handle->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* handle, int nonblock) {
    if (handle == nullptr) return -1;
    handle->nonblocking = nonblock != 0;
    return 0;
}

int hid_get_product_string(hid_device* handle, wchar_t* text, size_t room) {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    if (!alive(s, handle) || room == 0) return -1;
    const std::wstring product = wide(model_product_string(s.model));
    const std::size_t count = std::min(product.size(), room - 1);
    std::copy_n(product.begin(), count, text);
    text[count] = L'\0';
    return 0;
}

const wchar_t* hid_error(hid_device* handle) {
    stand_in& s = device();
    std::lock_guard guard(s.lock);
    return alive(s, handle) ? L"Success" : L"The device is not connected.";
}
