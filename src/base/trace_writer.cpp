// The session trace writer: the file, the clock, the thread numbers and one function per event.
#include <hidapi.h>

#include "base.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "build_config.h"
#include "profile.h"
#include "trace_format.h"

namespace {
// Records a session as text lines in one file: a header line, then one line per event with its
// time in microseconds and the number of the thread that wrote it. trace_start has to succeed
// first; until then the event functions return without doing anything. Each event function
// collects its own fields in a string and hands them to write_event, which adds the line start,
// takes the lock and writes. The file stays open after a successful start, so events from
// different threads share one file and one clock.
std::FILE* trace_file = nullptr;
// Set once the file is open; every event function looks at it first.
std::atomic<bool> tracing{false};
// Held while an event reads the clock and writes its line. trace_start writes the header without
// it, because no event can be written before tracing is set.
std::mutex trace_lock;
std::chrono::steady_clock::time_point trace_epoch;
std::atomic<int> threads_seen{0};

// Threads are numbered in the order of their first event: the main thread writes the first.
int thread_number() {
    // The initializer runs once per thread, and the atomic increment gives each thread a different
    // number, starting at 1. Later calls on that thread return the same number.
    thread_local const int number = ++threads_seen;
    return number;
}

// Time is taken under the lock, so the lines' times never go back.
void write_event(std::string_view kind, std::string_view fields) {
    const int thread = thread_number();
    const std::lock_guard<std::mutex> hold(trace_lock);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - trace_epoch)
                            .count();
    std::string line = trace_line_start(static_cast<std::uint64_t>(micros), thread, kind);
    line += fields;
    line += '\n';
    // The line goes out in one call under the lock, so lines of two threads never mix.
    std::fwrite(line.data(), 1, line.size(), trace_file);
    // Flushing after each event hands the line to the system at once, so it is kept even if the
    // process then ends abruptly.
    std::fflush(trace_file);
}

// A HIDAPI text (product, serial, error) as UTF-8; surrogate halves and values beyond Unicode
// become U+FFFD. Null reads as empty.
std::string utf8_text(const wchar_t* wide) {
    std::string text;
    for (; wide != nullptr && *wide != L'\0'; ++wide) {
        auto c = static_cast<std::uint32_t>(*wide);
        // With a 16-bit wchar_t, a character above U+FFFF arrives as two surrogates and so gives
        // two U+FFFD; the four-byte form below is reached only where wchar_t is wider.
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // For example, U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// Adds no field when HIDAPI has no text. A null device asks for the error of the last open.
void put_error(std::string& fields, hid_device* device) {
    const wchar_t* error = hid_error(device);
    if (error != nullptr) trace_put_text(fields, "error", utf8_text(error));
}

std::string utc_date() {
    const std::time_t now = std::time(nullptr);
    std::array<char, 32> text{};
    const std::tm* utc = std::gmtime(&now);
    // The text takes 20 characters and a terminator, which fits the 32 bytes; a strftime result of
    // 0 means nothing usable was stored.
    if (utc == nullptr || std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", utc) == 0)
        return "unknown";
    return text.data();
}
}  // namespace

// Gives an empty string on success, else the system's reason, with tracing still off. Call it on
// the main thread, before other threads write events.
std::string trace_start(const char* path) {
    trace_file = std::fopen(path, "wb");
    if (trace_file == nullptr) return std::strerror(errno);
    trace_epoch = std::chrono::steady_clock::now();
    std::string header = trace_header_start();
    trace_put_text(header, "program", program_name);
    trace_put_text(header, "version", program_version);
    trace_put_number(header, "read_bound_ms", read_bound_ms);
    trace_put_number(header, "write_attempts", write_attempts);
    trace_put_number(header, "write_retry_pause_ms", write_retry_pause_ms);
    trace_put_number(header, "red_attempts", red_attempts);
    trace_put_number(header, "red_pause_ms", red_pause_ms);
    trace_put_hex_number(header, "header_key", header_key);
    trace_put_text(header, "hidapi", HID_API_VERSION_STR);
    trace_put_text(header, "date", utc_date());
    header += '\n';
    // A short write may show up only when the buffer is flushed, so both results are checked
    // before the trace counts as started.
    if (std::fwrite(header.data(), 1, header.size(), trace_file) != header.size() ||
        std::fflush(trace_file) != 0) {
        // The reason is copied before fclose, which may change errno.
        const std::string reason = std::strerror(errno);
        std::fclose(trace_file);
        trace_file = nullptr;
        return reason;
    }
    thread_number();  // the main thread is t1
    // Set last: a thread that sees true also sees the open file and the epoch.
    tracing = true;
    return "";
}

void trace_console_line(std::span<const char> bytes) {
    if (!tracing) return;
    std::string fields;
    trace_put_text(fields, "text", std::string_view(bytes.data(), bytes.size()));
    write_event(trace_kind::line, fields);
}

void trace_input_end() {
    if (tracing) write_event(trace_kind::input_end, "");
}

void trace_answer(std::string_view text) {
    if (!tracing) return;
    std::string fields;
    trace_put_text(fields, "text", text);
    write_event(trace_kind::answer, fields);
}

void trace_enumeration(const hid_device_info* list) {
    if (!tracing) return;
    // Matches are collected first so that their count can precede the entries; a null list gives a
    // count of 0. Each line takes the lock separately, so another thread's event may land between
    // them.
    std::vector<const hid_device_info*> matches;
    for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
        if (is_accepted_device(entry->vendor_id, entry->product_id)) matches.push_back(entry);
    }
    std::string fields;
    trace_put_number(fields, "matches", static_cast<long long>(matches.size()));
    write_event(trace_kind::enumerate, fields);
    for (const hid_device_info* entry : matches) {
        fields.clear();
        trace_put_text(fields, "path", entry->path != nullptr ? entry->path : "");
        trace_put_hex_number(fields, "vid", entry->vendor_id);
        trace_put_hex_number(fields, "pid", entry->product_id);
        trace_put_text(fields, "serial", utf8_text(entry->serial_number));
        // A missing product string differs from an empty one: the program refuses the device.
        if (entry->product_string != nullptr)
            trace_put_text(fields, "product", utf8_text(entry->product_string));
        write_event(trace_kind::entry, fields);
    }
}

void trace_open(std::uint16_t vendor_id, std::uint16_t product_id, const hid_device* device) {
    if (!tracing) return;
    std::string fields;
    trace_put_hex_number(fields, "vid", vendor_id);
    trace_put_hex_number(fields, "pid", product_id);
    // An open yields a pointer, not a code, so 0 or -1 is written to match the other events'
    // result field.
    trace_put_number(fields, "result", device != nullptr ? 0 : -1);
    if (device == nullptr) put_error(fields, nullptr);
    write_event(trace_kind::open, fields);
}

void trace_product_string(int result, const wchar_t* text) {
    if (!tracing) return;
    std::string fields;
    trace_put_number(fields, "result", result);
    // After a failure the text field is left out, which keeps it distinct from an empty string.
    if (result >= 0) trace_put_text(fields, "text", utf8_text(text));
    write_event(trace_kind::product, fields);
}

void trace_nonblocking(int value, int result) {
    if (!tracing) return;
    std::string fields;
    trace_put_number(fields, "value", value);
    trace_put_number(fields, "result", result);
    write_event(trace_kind::nonblocking, fields);
}

void trace_write(std::span<const std::uint8_t> report, int attempt, int result,
                 hid_device* device) {
    if (!tracing) return;
    std::string fields;
    trace_put_number(fields, "attempt", attempt);
    trace_put_number(fields, "result", result);
    trace_put_bytes(fields, "bytes", report);
    if (result < 0) put_error(fields, device);
    write_event(trace_kind::write, fields);
}

void trace_read(int bound_ms, int result, std::span<const std::uint8_t> answer,
                hid_device* device) {
    if (!tracing) return;
    std::string fields;
    trace_put_number(fields, "bound", bound_ms);
    trace_put_number(fields, "result", result);
    // The sign is tested first, since a negative result would turn into a huge size. With a
    // 65-byte buffer, 64 logs the first 64 bytes, while 0 and -1 log none.
    const std::size_t count = result > 0 ? std::min<std::size_t>(result, answer.size()) : 0;
    trace_put_bytes(fields, "bytes", answer.first(count));
    if (result < 0) put_error(fields, device);
    write_event(trace_kind::read, fields);
}

// Writes the event only; the trace file stays open for the events that follow.
void trace_close() {
    if (tracing) write_event(trace_kind::close, "");
}

void trace_exit() {
    if (tracing) write_event(trace_kind::exit, "");
}

void trace_bound_reached(int bound_ms) {
    if (!tracing) return;
    std::string fields;
    trace_put_number(fields, "ms", bound_ms);
    write_event(trace_kind::bound, fields);
}

void trace_link_reset() {
    if (tracing) write_event(trace_kind::reset, "");
}

// Takes a mutex and builds strings, so it must not be called from a POSIX signal handler.
void trace_stop() {
    if (tracing) write_event(trace_kind::stop, "");
}
