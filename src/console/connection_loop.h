// The connection state machine and the end of a stopped run (connection_loop.cpp).
#pragma once

// Applies the mode letter of the first argument (prints "waiting for ..."); `argument` may be null.
void apply_mode_letter(const char* argument);

// Runs the connection state machine until LINK_CLOSE; then closes the device and calls hid_exit.
void connection_loop();

// Ends the program when a stop was requested: waits until no command runs (a running command
// ends at its next safe point), closes the device, calls hid_exit, flushes standard output and
// exits with stop_status when the stop cut a command short, else with status 0 as "666" does.
// Returns at once when no stop was requested. Main thread only.
void end_if_stop_requested();
