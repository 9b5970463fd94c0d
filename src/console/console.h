// The console on top: the command line, program-wide link state, the connection loop, device
// discovery, the command console, the stop handling and the permission hint.
#pragma once
#include <hidapi.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "appcmd.h"
#include "base.h"
#include "devices.h"

// ---- options.cpp: the command line ---------------------------------------------------------
// The command line: options and the mode word.
//
// Words that begin with "--" are options, wherever they stand; an option that takes a value takes
// the word after it, whatever that word is. The mode word is the first argument that is neither an
// option nor an option's value. An unknown option, a missing value, or one option given twice with
// different values ends the program with status 2 before the banner; so does a device selector
// with an empty value, which would otherwise select any device.

// What the command line asked for. Each option's row in option_table fills its own field.
struct program_options {
    const char* mode_word = nullptr;  // null when every argument is an option or a value
    bool help = false;
    bool version = false;
    const char* trace_path = nullptr;  // --trace FILE: record the session there
    bool progress = false;  // --progress: machine-readable progress lines on standard error
    bool list = false;      // --list: print the attached devices and exit
    // Device selectors (--serial, --port, --path): only a device matching every one given is
    // considered.
    device_selectors selectors;
};

// One option of the deliverables (base.h's rule).
using option_row = option_row_of<program_options>;

// The options of both deliverables.
extern const std::span<const option_row> option_table;

// Reads `arguments` (argv without the program's name) against `table` into `options`. Gives ""
// on success, else the reason in one line (without a newline), e.g. "unknown option '--x'".
std::string parse_options(std::span<char* const> arguments, std::span<const option_row> table,
                          program_options& options);

// The usage: the synopsis, the mode word and one line per option of `table`, each with its newline.
std::string usage_text(std::span<const option_row> table);

// Parses the program's own command line. Prints the usage on stdout and exits 0 for --help, the
// version for --version; prints "NAME: REASON" and the usage on stderr and exits 2 for a
// mistake. Gives the options otherwise. Runs before the banner.
program_options read_command_line(int argc, char** argv);

// ---- link_state.cpp: program-wide state --------------------------------------------------------
// Program-wide state shared by the connection loop (main thread) and the console worker.
// Each item is one atomic word, read and written whole; no lock is taken anywhere.

// Values of link_state.
inline constexpr std::int32_t LINK_SEARCH = 1;     // no device is open; discovery runs
inline constexpr std::int32_t LINK_CONNECTED = 2;  // a device is open; the worker serves commands
inline constexpr std::int32_t LINK_RESET = 3;      // take the link down, then search again
inline constexpr std::int32_t LINK_CLOSE = 4;      // close the device and end the program

// Values of wanted_mode.
inline constexpr std::int32_t MODE_ANY = 1;
inline constexpr std::int32_t MODE_BOOTLOADER = 2;
inline constexpr std::int32_t MODE_MAIN = 3;

// What the connection loop lends to the worker: the open device, or nullptr.
struct link_context_record {
    std::atomic<hid_device*> device{nullptr};
};

extern std::atomic<std::int32_t> link_state;
extern std::atomic<std::int32_t> wanted_mode;
extern std::atomic<bool> connect_prompt_shown;
extern std::atomic<bool> in_bootloader;
extern link_context_record link_context;

// SIGINT and SIGTERM raise stop_requested (base.h, where the command loops can see it);
// the main thread then ends the program. command_running is set by the worker from the moment it
// has read a line until that line's command is done, so the device is never closed under a
// command.
extern std::atomic<bool> command_running;

// ---- permission_hint.cpp -----------------------------------------------------------------------
// What to tell the user when a matching device is listed but can't be opened.
// The hint goes to standard error: standard output is the front ends' interface.

// The udev rule that gives the logged-in user access to the device's hidraw node.
inline constexpr const char* udev_rule_name = "70-brantix-flashlink.rules";

// Called after "unable to open device\n" with the device's enumeration path. On Linux, when the
// node can't be opened for lack of permission, prints a one-line hint on standard error, once per
// run. Does nothing on Windows.
void hint_open_permission(const char* device_path);

// The check behind hint_open_permission: when `device_path` can't be read and written for lack
// of permission, writes the hint on standard error unless `shown` is set. True when written now.
// Always false on Windows, where access is not a matter of file permissions.
bool hint_for_node(const char* device_path, bool& shown);

// True when `error_number` (errno of a failed access check) means the user lacks permission.
bool is_permission_error(int error_number);

// The hint for `device_path`. `installed_rule` is the path of the rule where udev reads it, or
// nullptr when it is not installed there.
std::string permission_hint_text(const char* device_path, const char* installed_rule);

// A search that fails the same way on every pass says so once: prints `text` as a diagnostic
// unless it is the last one said this way. forget_search_failure (a device was accepted) makes
// the next failure speak again. Discovery's thread only.
void say_search_failure(const std::string& text);
void forget_search_failure();

// Writes `text` on standard error unless `shown` is set, then sets `shown`. True when written now.
bool print_hint_once(const std::string& text, bool& shown);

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
// Keeps the device selectors (--serial, --port, --path) for every search of the run, those after a
// link reset included, and starts the run's searches afresh. Call once, before the connection
// loop.
void select_devices(const device_selectors& selectors);

// Waits for a matching device (one the profile accepts, matching every selector, not held by
// another process), opens it by its path, takes its lock and classifies it. Gives the accepted
// device or nullptr; link_state tells the outcome (LINK_CONNECTED, LINK_RESET, or LINK_SEARCH for
// a wrong mode). A device in the wrong mode sends the next search to the next matching device.
hid_device* discover_device();

// Reads the product string and looks for "BL" in its first 32 bytes; sets in_bootloader.
bool detect_mode(hid_device* device);

// ---- list_output.cpp: --list ----------------------------------------------------------------
// The header of --list and its columns, tab-separated.
inline constexpr const char* device_list_header = "path\tproduct_id\tserial\tport\tmode\tproduct";

// One device as --list prints it (no newline): HIDAPI path, product id as 0xF373, serial number,
// USB port, "bootloader" or "main" from the enumerated product string, product string; a field
// with nothing to show is "-".
std::string device_line(const listed_device& device);

// --list: prints the header and one line per listed device that matches `selectors`, in
// enumeration order.
void print_device_list(const device_selectors& selectors);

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
