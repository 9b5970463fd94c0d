// Connection and console: the connection loop, device discovery and the command console.
#pragma once
#include <hidapi.h>

#include <cstddef>
#include <cstdint>

#include "link_state.h"

// ---- connection_loop.cpp ---------------------------------------------------------------------
// Applies the mode letter of the first argument (prints "waiting for ..."); `argument` may be null.
void apply_mode_letter(const char* argument);

// Runs the connection state machine until LINK_CLOSE; then closes the device and calls hid_exit.
void connection_loop();

// ---- discovery.cpp ---------------------------------------------------------------------------
// Waits for a matching device, opens and classifies it. Gives the accepted device or nullptr;
// link_state tells the outcome (LINK_CONNECTED, LINK_RESET, or LINK_SEARCH for a wrong mode).
hid_device* discover_device();

// Reads the product string and looks for "BL" in its first 32 bytes; sets in_bootloader.
bool detect_mode(hid_device* device);

// ---- console.cpp -----------------------------------------------------------------------------
// The console worker thread: prompt, read, dispatch, until "666" or a lost link.
void console_worker(link_context_record* context);

// Splits a console line in place (the spaces ending the first and second word become zero
// bytes) and copies at most n - 4 characters of the second word, cut at its first newline, into
// `argument` (n zeroed bytes, n = characters read, newline included).
void split_command_line(char* line, std::size_t n, char* argument);

// The digit in the line's fifth character, 0 for anything else.
int rco_value(const char* line);

// Sends a seven-character line as one application message and prints the answer as text.
// False when the write failed for good (link_state is then LINK_RESET).
bool send_raw_command(const char* line, hid_device* device);
