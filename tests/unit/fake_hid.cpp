/*
 * Defines the HIDAPI functions on top of one in-memory device, so code that calls them runs
 * without hardware. Tests script the outcome through state(): write results, input reports,
 * failures and hooks. The hid_ functions consume that script and record calls in the same object,
 * which tests then inspect. Because it is shared and outlives a test, reset() has to come before
 * the scripting.
 */
#include "fake_hid.h"

#include <algorithm>
#include <cwchar>
#include <thread>

namespace fake_hid {
namespace {

device_state the_state;
int the_device_token;  // only its address is used, as the handle

// The enumeration list of one entry that hid_enumerate hands out.
hid_device_info listed_entry;
char listed_path[] = "/dev/hidraw7";

// The report is copied before the pop destroys it, so the queue must not be empty. The return
// value is the scripted count, not the number of bytes copied.
int deliver(std::deque<input_report>& from, unsigned char* data, size_t length) {
    const input_report report = from.front();
    from.pop_front();
    std::copy_n(report.bytes.begin(), std::min(length, report.bytes.size()), data);
    return report.count;
}

}  // namespace

device_state& state() {
    return the_state;
}

// Assigns into the same object, so references obtained from state() stay valid and see the fresh
// values.
void reset() {
    the_state = device_state{};
}

hid_device* device() {
    return reinterpret_cast<hid_device*>(&the_device_token);
}

std::vector<std::array<std::uint8_t, 64>> written_reports() {
    std::vector<std::array<std::uint8_t, 64>> reports;
    for (const write_call& call : the_state.writes) {
        // Skips failed writes and those of another length than 65, the report number plus 64
        // bytes; the number is then dropped.
        if (call.result < 0 || call.bytes.size() != 65) continue;
        std::array<std::uint8_t, 64> report{};
        std::copy(call.bytes.begin() + 1, call.bytes.end(), report.begin());
        reports.push_back(report);
    }
    return reports;
}

input_report reply(std::initializer_list<std::uint8_t> bytes, int count) {
    input_report report;
    report.count = count;
    std::copy(bytes.begin(), bytes.end(), report.bytes.begin());
    return report;
}

}  // namespace fake_hid

using fake_hid::the_state;

// The id filters are ignored. The one static entry is rebuilt on each call, and its product string
// points into the_state, so it must not be used after a reset.
hid_device_info* hid_enumerate(unsigned short, unsigned short) {
    ++the_state.enumerations;
    fake_hid::listed_entry = hid_device_info{};
    fake_hid::listed_entry.path = fake_hid::listed_path;
    fake_hid::listed_entry.vendor_id = 0x04D8;
    fake_hid::listed_entry.product_id = 0xF373;
    fake_hid::listed_entry.product_string =
        the_state.product_string_missing ? nullptr : the_state.product.data();
    return &fake_hid::listed_entry;
}

void hid_free_enumeration(hid_device_info*) {
    // The entry is static, so nothing is released; tests compare this count with the enumerations.
    ++the_state.frees;
}

// Discovery opens the listed entry by its path.
hid_device* hid_open_path(const char*) {
    ++the_state.opens;
    return the_state.open_fails ? nullptr : fake_hid::device();
}

int hid_get_product_string(hid_device*, wchar_t* text, size_t room) {
    if (room == 0) return -1;
    std::wcsncpy(text, the_state.product.c_str(), room);
    return 0;
}

void hid_close(hid_device*) {
    ++the_state.closes;
}

int hid_write(hid_device*, const unsigned char* data, size_t length) {
    int result = 65;
    if (!the_state.write_results.empty()) {
        result = the_state.write_results.front();
        the_state.write_results.pop_front();
    }
    // Logged before on_write runs, so the hook already finds this write in the log. A failed write
    // is logged too but never reaches the hook.
    the_state.writes.push_back(
        {std::vector<std::uint8_t>(data, data + length), result, fake_hid::clock::now()});
    if (result >= 0 && length == 65 && the_state.on_write) {
        std::array<std::uint8_t, 64> report{};
        std::copy_n(data + 1, 64, report.begin());
        the_state.on_write(report);
    }
    return result;
}

int hid_read(hid_device*, unsigned char* data, size_t length) {
    ++the_state.plain_reads;
    // Takes from queued alone; reports in answers are left for hid_read_timeout.
    if (!the_state.queued.empty()) return fake_hid::deliver(the_state.queued, data, length);
    return 0;
}

int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int milliseconds) {
    the_state.read_timeouts.push_back(milliseconds);
    // Queued reports go out before answers.
    if (!the_state.queued.empty()) return fake_hid::deliver(the_state.queued, data, length);
    if (!the_state.answers.empty()) return fake_hid::deliver(the_state.answers, data, length);
    // Without this flag a silent read returns at once, which spares tests the real wait.
    if (the_state.silent_reads_take_their_time)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;  // the bound passed without a report
}

int hid_set_nonblocking(hid_device*, int nonblock) {
    the_state.nonblocking_calls.push_back(nonblock);
    return 0;
}

const wchar_t* hid_error(hid_device*) {
    return the_state.error_text;
}

int hid_exit() {
    if (the_state.on_exit) the_state.on_exit();
    return 0;
}
