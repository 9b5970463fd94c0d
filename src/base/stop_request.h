// The stop request and the commands' safe points (stop_request.cpp).
#pragma once
#include <atomic>
#include <string_view>

#include "command_outcome.h"

// Stopping a command early: the flag that SIGINT and SIGTERM (and Windows' console control
// events) raise, and the check the command loops make at their safe points. It lives in the
// lowest layer because every command loop, bootloader and application alike, calls it.

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Raised by the first stop request and never lowered (set from a signal handler: lock-free).
extern std::atomic<bool> stop_requested;

// The exit status a command cut short ends the program with: 128 + the signal's number.
extern std::atomic<int> stop_status;

// Set when a command ended early because of the stop request: from then on no answer line
// reaches standard output, and the program ends with stop_status instead of 0.
extern std::atomic<bool> command_cut_short;

// A safe point of a running command (between frames, blocks or records, between the slices of
// a wait for an answer): true when a stop has been requested, and the command then ends here,
// printing no further answer line. Marks the command as cut short.
bool stop_point();

// Says on standard error what the stopped command leaves behind, as one diagnostic line
// ("flashlink: Upl stopped after 40 of 115 records: up.bin holds the first 40"). Only the first
// call of a run prints: the most precise account, given where the command stopped, wins.
void report_stop(std::string_view what);

// The outcome of a command that ran to its end: stopped when a stop request cut it short on the
// way (command_cut_short), else done.
command_outcome run_outcome();
