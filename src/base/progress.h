// Progress of a long command on standard error (progress.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Progress of a long command ("Upg", "Vrf", "Dow", "Upl") on standard error, never on standard
// output: a line redrawn in place when standard error is a terminal, and with --progress the
// machine lines "progress CMD DONE TOTAL" for front ends. One command at a time (the console
// worker's); the output helpers call progress_hide / progress_show around every line they write.

// Turns the machine lines on (--progress). Off by default.
void progress_machine_lines(bool on);

// A command of `total` units (e.g. "bytes", "blocks", "records") begins: the machine line
// "progress CMD 0 TOTAL". `command` must outlive the command (a literal).
void progress_begin(std::string_view command, std::uint64_t total, std::string_view unit);

// `done` of the total units are done. Draws or prints at most ten times a second.
void progress_update(std::uint64_t done);

// The command did all its work: the machine line "progress CMD TOTAL TOTAL"; the terminal line
// goes away.
void progress_end();

// A report of the command in progress could not be written after all attempts: with machine
// lines on, "write-failed CMD DONE TOTAL" at once, DONE as the last update gave it. Nothing
// otherwise, and nothing when no command is in progress.
void progress_write_failed();

// The command ended early (a lost link, a stop): no final machine line; the terminal line goes
// away. Harmless when no command is in progress.
void progress_abandon();

// Takes the terminal line off the screen before another line is written to either stream, and
// draws it again after. Only the output helpers call these.
void progress_hide();
void progress_show();

// The terminal line for `done` of `total` units after `seconds`: command, percent, done/total
// with the unit, rate and time left ("Upg  42%  276480/655360 bytes  52.1 KB/s  4 s left").
std::string progress_terminal_text(std::string_view command, std::uint64_t done,
                                   std::uint64_t total, std::string_view unit, double seconds);
