#include "base.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
using clock_type = std::chrono::steady_clock;

// At most ten redraws or machine lines a second: enough to look alive, too few to cost the
// device's pacing anything.
constexpr auto redraw_interval = std::chrono::milliseconds(100);

// "\r" and "erase to the end of the line": the terminal line is gone, the cursor at its start.
constexpr std::string_view erase_line = "\r\033[K";

struct progress_record {
    bool machine_lines = false;
    bool active = false;
    bool terminal = false;  // standard error is a terminal: the line is drawn
    bool drawn = false;     // the terminal line is on the screen now
    std::string_view command;
    std::string_view unit;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    clock_type::time_point start;
    clock_type::time_point last_output;
};

// The worker reports, and any thread may write an output line: one lock around the record.
std::mutex progress_lock;
progress_record state;

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void machine_line(std::uint64_t done) {
    write_stderr(encode_progress_line(progress_kind::progress, state.command, done, state.total));
}

void draw() {
    const double seconds = std::chrono::duration<double>(clock_type::now() - state.start).count();
    write_stderr(std::string(erase_line) + progress_terminal_text(state.command, state.done,
                                                                  state.total, state.unit,
                                                                  seconds));
    state.drawn = true;
}

void take_off_screen() {
    if (!state.drawn) return;
    write_stderr(erase_line);
    state.drawn = false;
}

void finish(bool complete) {
    std::lock_guard guard(progress_lock);
    if (!state.active) return;
    take_off_screen();
    if (complete && state.machine_lines) machine_line(state.total);
    state.active = false;
}
}  // namespace

void progress_machine_lines(bool on) {
    std::lock_guard guard(progress_lock);
    state.machine_lines = on;
}

void progress_begin(std::string_view command, std::uint64_t total, std::string_view unit) {
    std::lock_guard guard(progress_lock);
    take_off_screen();
    state.active = true;
    state.terminal = is_terminal(stderr);
    state.command = command;
    state.unit = unit;
    state.total = total;
    state.done = 0;
    state.start = clock_type::now();
    state.last_output = state.start;
    if (state.machine_lines) machine_line(0);
}

void progress_update(std::uint64_t done) {
    std::lock_guard guard(progress_lock);
    if (!state.active) return;
    state.done = done < state.total ? done : state.total;
    const auto now = clock_type::now();
    if (now - state.last_output < redraw_interval) return;
    state.last_output = now;
    // A machine line replaces the drawing: both on one stream would interleave.
    if (state.machine_lines) {
        take_off_screen();
        machine_line(state.done);
    } else if (state.terminal) {
        draw();
    }
}

void progress_end() {
    // A command the stop cut short did not do all its work, wherever it ends.
    finish(!command_cut_short);
}

void progress_write_failed() {
    std::lock_guard guard(progress_lock);
    if (!state.active || !state.machine_lines) return;
    write_stderr(
        encode_progress_line(progress_kind::write_failed, state.command, state.done, state.total));
}

void progress_abandon() {
    finish(false);
}

void progress_hide() {
    std::lock_guard guard(progress_lock);
    take_off_screen();
}

void progress_show() {
    std::lock_guard guard(progress_lock);
    if (state.active && state.terminal && !state.machine_lines &&
        clock_type::now() - state.start >= redraw_interval)
        draw();
}

std::string progress_terminal_text(std::string_view command, std::uint64_t done,
                                   std::uint64_t total, std::string_view unit, double seconds) {
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    char text[160];
    int length = std::snprintf(
        text, sizeof(text), "%.*s %3u%%  %llu/%llu %.*s", static_cast<int>(command.size()),
        command.data(), percent, static_cast<unsigned long long>(done),
        static_cast<unsigned long long>(total), static_cast<int>(unit.size()), unit.data());
    std::string line(text, static_cast<std::size_t>(length));
    if (seconds > 0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        const double left = static_cast<double>(total - done) / rate;
        length = std::snprintf(text, sizeof(text), "  %.1f %.*s/s  %.0f s left", rate,
                               static_cast<int>(unit.size()), unit.data(), left);
        line.append(text, static_cast<std::size_t>(length));
    }
    return line;
}
