// An in-process stand-in for every hid_* call the product's libraries make (enumeration, open
// and close, reads and writes, errors, exit), so discovery, the transport, the flash commands
// and the stop path can be tested without a device. The definitions live in fake_hid.cpp; linked
// into the unit test program they take the place of the system library's.
#pragma once
#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace fake_hid {

using clock = std::chrono::steady_clock;

struct write_call {
    std::vector<std::uint8_t> bytes;  // as handed to hid_write, report id included
    int result = 0;
    clock::time_point at;
};

struct input_report {
    int count = 64;                        // what the read gives
    std::array<std::uint8_t, 65> bytes{};  // what it leaves in the buffer
};

struct device_state {
    // ---- reports --------------------------------------------------------------------------
    std::deque<int> write_results;     // results of the next hid_write calls; 65 when empty
    std::vector<write_call> writes;    // every call, failed ones included
    std::deque<input_report> queued;   // reports already waiting: any read takes them
    std::deque<input_report> answers;  // reports that come only to a waiting (timed) read
    // The device's reaction to each successful write (the 64 content bytes).
    std::function<void(std::span<const std::uint8_t, 64>)> on_write;
    std::vector<int> nonblocking_calls;         // arguments of hid_set_nonblocking, in order
    int plain_reads = 0;                        // hid_read calls
    std::vector<int> read_timeouts;             // the bound of each hid_read_timeout call
    bool silent_reads_take_their_time = false;  // a read with nothing to give waits its bound
    const wchar_t* error_text = L"fake write failure";

    // ---- enumeration and open: one listed device with the Brantix ids -----------------------
    std::wstring product = L"Brantix Device";  // its product string
    bool product_string_missing = false;       // listed without a product string
    bool open_fails = false;                   // hid_open_path gives nullptr
    int enumerations = 0;                      // hid_enumerate calls
    int frees = 0;                             // hid_free_enumeration calls
    int opens = 0;                             // hid_open_path calls
    int closes = 0;                            // hid_close calls

    // ---- shutdown ---------------------------------------------------------------------------
    std::function<void()> on_exit;  // hid_exit's reaction
};

// The state behind device(); reset() before each test.
device_state& state();
void reset();
hid_device* device();

// The 64 content bytes of every successful write, in order.
std::vector<std::array<std::uint8_t, 64>> written_reports();

// A reply report from the bytes given, the rest zero.
input_report reply(std::initializer_list<std::uint8_t> bytes, int count = 64);

}  // namespace fake_hid
