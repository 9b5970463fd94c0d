// What flashlink_trace prints for a trace: the session for a person, or one line per command.
#pragma once
#include <string>
#include <string_view>

// Reads the trace `text` into `out`: each event for a person (with --summary: one line per
// console command), then the number of flags. Gives "" or "line N: reason"; `out` then holds
// what came before that line.
std::string read_trace_for_person(std::string_view text, bool summary, std::string& out);
