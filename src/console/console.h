// Connection and console: the connection loop, device discovery and the command console.
#pragma once
#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "appcmd.h"
#include "link_state.h"
#include "options.h"

// ---- connection_loop.cpp ---------------------------------------------------------------------
// Applies the mode letter of the first argument (prints "waiting for ..."); `argument` may be null.
void apply_mode_letter(const char* argument);

// Runs the connection state machine until LINK_CLOSE; then closes the device and calls hid_exit.
void connection_loop();

// Ends the program when a stop was requested: waits until no command runs (a running command
// ends at its next safe point), closes the device, calls hid_exit, flushes standard output and
// exits with stop_status when the stop cut a command short, else with status 0 as "666" does.
// Returns at once when no stop was requested. Main thread only.
void end_if_stop_requested();

// ---- signals.cpp -----------------------------------------------------------------------------
// The one way into a stop, for the signal handlers and the console control handler: the first
// request sets stop_status to 128 + `signal_number` and raises stop_requested; a second one ends
// the program at once with 128 + its `signal_number`. Async-signal-safe.
void request_stop(int signal_number);

// Installs the SIGINT and SIGTERM handlers, which call request_stop; ignores SIGPIPE. On
// Windows also the console control handler.
void install_stop_handlers();

#ifdef _WIN32
// The console control handler (a PHANDLER_ROUTINE: BOOL WINAPI (DWORD), spelled without
// <windows.h>). Ctrl+C and Ctrl+Break request a stop as SIGINT and SIGBREAK and give TRUE at once;
// a closed console window and a system shutdown request it as SIGTERM and never return, as
// Windows ends the process when the handler returns: the main thread ends the program first.
// Any other event gives FALSE.
int __stdcall console_control_handler(unsigned long event);
#endif

// Starts console_worker on a thread that never takes SIGINT or SIGTERM itself.
std::thread start_console_worker(link_context_record* context);

// ---- timer_period.cpp ------------------------------------------------------------------------
// Makes the program's pauses end on time for the rest of the run: the finest timer period on
// Windows, a timer slack of 1 ns on Linux. Call once, from the main thread, before any thread is
// started.
void begin_fine_timer_period();

// Gives the timer period back (Windows). Safe to call on every way out, more than once.
void end_fine_timer_period();

// ---- discovery.cpp ---------------------------------------------------------------------------
// Keeps the device selectors of `options` (--serial, --port, --path) for every search of the run,
// those after a link reset included. Call once, before the connection loop.
void select_devices(const program_options& options);

// Waits for a matching device (one the profile accepts, matching every selector, not held by
// another process), opens it by its path, takes its lock and classifies it. Gives the accepted
// device or nullptr; link_state tells the outcome (LINK_CONNECTED, LINK_RESET, or LINK_SEARCH for
// a wrong mode). A device in the wrong mode sends the next search to the next matching device.
hid_device* discover_device();

// The header of --list and its columns, tab-separated.
inline constexpr const char* device_list_header = "path\tproduct_id\tserial\tport\tmode\tproduct";

// One device as --list prints it (no newline): HIDAPI path, product id as 0xF373, serial number,
// USB port, "bootloader" or "main" from the enumerated product string, product string; a field
// with nothing to show is "-".
std::string device_line(const hid_device_info& entry);

// --list: enumerates once and prints the header and one line per Brantix device of the profile
// that matches the selectors of `options`, in enumeration order.
void list_devices(const program_options& options);

// Reads the product string and looks for "BL" in its first 32 bytes; sets in_bootloader.
bool detect_mode(hid_device* device);

// Single-byte form of a product string as detect_mode searches it: at most 32 characters, those
// below 0x80 as they are, every other one as '?'. `wide` may be null (read as empty). Gives the
// number of bytes stored; `out` is not terminated.
std::size_t narrow_product_string(const wchar_t* wide, std::span<char, 32> out);

// True when the narrowed product string holds "BL" (case-sensitive) within its 32 bytes.
bool product_says_bootloader(const wchar_t* wide);

// ---- device_lock.cpp -------------------------------------------------------------------------
struct device_lock_result {
    bool taken = false;  // false: another process holds the device
    long holder = 0;     // that process's id when it can be known, else 0
};

// Takes the exclusive lock of the device at `path` (HIDAPI's path) for this process, giving up any
// lock held before: flock on the hidraw node on Linux, a named mutex from the path on Windows. A
// lock that cannot be set up at all (a node this process may not open by itself) counts as taken.
device_lock_result take_device_lock(const char* path);

// Gives the lock back; nothing when none is held. The process's end gives it back too.
void release_device_lock();

// ---- usb_port.cpp ----------------------------------------------------------------------------
// The USB port location of the hidraw device at `path` ("1-4.2"), from the node's place in sysfs;
// "" when it can't be told (and always on Windows).
std::string usb_port_of(const char* path);

// ---- console.cpp -----------------------------------------------------------------------------
// Line buffer of one console line: at most 99 characters read, a terminating zero and a spare.
inline constexpr std::size_t line_buffer_size = 101;
inline constexpr std::size_t line_read_limit = 99;

// The console worker thread: prompt, read, dispatch, until "666", a lost link or end of input.
void console_worker(link_context_record* context);

// Reads one line into the zero-filled `line`: characters up to and including the first newline,
// at most 99. Counts what it reads, so zero bytes inside the line are kept. Gives the count;
// 0 only at the end of the input (or a read error) before any character.
std::size_t read_console_line(std::FILE* input, std::span<char, line_buffer_size> line);

// Splits a console line in place (the spaces ending the first and second word become zero
// bytes) and copies at most n - 4 characters of the second word, cut at its first newline, into
// `argument` (n zeroed bytes, n = characters read, newline included). `line` holds its n
// characters followed by a zero byte.
void split_command_line(char* line, std::size_t n, char* argument);

// The digit in the line's fifth character, 0 for anything else.
int rco_value(const char* line);

// The eight bytes "Wrd" sends: characters 5 to 12 of the line buffer, whatever they hold.
std::array<std::uint8_t, wrd_argument_bytes> wrd_argument(const char* line);

// The command a line names, as the console dispatches it: the letters of the command equal to
// the line's first three characters (case-sensitive), or empty when they name none.
std::string_view console_command(const char* line);

// ---- raw_command.cpp -------------------------------------------------------------------------
// The report of the raw pass-through: kind 0x01, tail tag 0x00, one message whose command bytes
// are the line's characters 1 to 3 and whose data bytes are its characters 4 to 7.
app_report build_raw_report(const char* line);

// Sends a seven-character line as one application message and prints the answer as text.
// False when the write failed for good (link_state is then LINK_RESET).
bool send_raw_command(const char* line, hid_device* device);
