// The session trace's writer (trace_writer.cpp).
#pragma once
#include <cstdint>
#include <cwchar>
#include <span>
#include <string>
#include <string_view>

// HIDAPI's types as its header declares them, without its header: the layers that call HIDAPI
// include it themselves, and the rest of the base never needs it.
struct hid_device_;
typedef struct hid_device_ hid_device;  // NOLINT: spelled as hidapi.h spells it
struct hid_device_info;

// The session trace (--trace FILE): one line per event, written and flushed as it happens, so the
// file is whole up to the last event however the program ends. The line format is
// trace_format.h's. Every function here does nothing until trace_start has opened a file, so the
// calls stand beside each HIDAPI call and each output line whether or not a trace is taken.

// Creates or empties `path` and writes the header line. Gives "" or the system's reason
// ("No such file or directory"). Main thread, before any other thread starts.
std::string trace_start(const char* path);

// Standard input and output.
void trace_console_line(std::span<const char> bytes);
void trace_input_end();
void trace_answer(std::string_view text);

// HIDAPI calls, each with its arguments and result; the error text is asked from HIDAPI only
// for a failure.
void trace_enumeration(const hid_device_info* list);  // the entries discovery may accept
void trace_open(std::uint16_t vendor_id, std::uint16_t product_id, const hid_device* device);
void trace_product_string(int result, const wchar_t* text);
void trace_nonblocking(int value, int result);
void trace_write(std::span<const std::uint8_t> report, int attempt, int result, hid_device* device);
void trace_read(int bound_ms, int result, std::span<const std::uint8_t> answer, hid_device* device);
void trace_close();
void trace_exit();

// The program's own decisions.
void trace_bound_reached(int bound_ms);
void trace_link_reset();
void trace_stop();
