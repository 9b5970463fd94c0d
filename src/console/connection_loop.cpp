// The connection loop: a state machine over link_state on the main thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base.h"
#include "connection_loop.h"
#include "console_worker.h"
#include "device_lock.h"
#include "discovery.h"
#include "link_state.h"
#include "signals.h"
#include "timer_period.h"

namespace {
constexpr auto worker_start_pause = std::chrono::milliseconds(100);
constexpr auto connected_poll = std::chrono::milliseconds(10);
constexpr auto reset_pause = std::chrono::milliseconds(100);
constexpr auto close_pause = std::chrono::milliseconds(100);

constexpr auto stop_poll = std::chrono::milliseconds(10);

void close_device() {
    if (hid_device* device = link_context.device.exchange(nullptr)) {
        hid_close(device);
        trace_close();
        release_device_lock();
    }
}

// A pause of the loop, after which a stop request is served.
void pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
    end_if_stop_requested();
}
}  // namespace

void end_if_stop_requested() {
    if (!stop_requested) return;
    trace_stop();
    // The worker sets command_running before it looks at stop_requested, and the handler set
    // stop_requested before this reads command_running (all seq_cst): either the worker sees the
    // request and runs nothing more, or this sees its command and waits for it. The command
    // ends at its next safe point: between frames, blocks or records, or within one slice of a
    // wait for an answer.
    while (command_running)
        std::this_thread::sleep_for(stop_poll);
    close_device();
    hid_exit();
    trace_exit();
    end_fine_timer_period();
    std::fflush(stdout);
    // Nothing cut short (the request came at the prompt, while searching, or as the last command
    // finished): the clean close of "666".
    std::_Exit(command_cut_short ? stop_status.load() : 0);
}

void apply_mode_letter(const char* argument) {
    // Only the first character counts, case-sensitively.
    const char letter = argument != nullptr ? argument[0] : '\0';
    if (letter == 'b') {
        print_answer_line(console_line::waiting_for_bootloader);
        wanted_mode = MODE_BOOTLOADER;
    } else if (letter == 'm') {
        print_answer_line(console_line::waiting_for_main);
        wanted_mode = MODE_MAIN;
    } else {
        wanted_mode = MODE_ANY;
    }
}

void connection_loop() {
    // One worker per connection. It ends by itself (after "666", the end of input, or a command
    // that lost the link) and is joined here; the main thread prints only while none runs.
    std::thread worker;
    for (;;) {
        switch (link_state.load()) {
            case LINK_SEARCH:
                link_context.device = discover_device();
                end_if_stop_requested();
                break;
            case LINK_CONNECTED:
                pause(worker_start_pause);
                print_answer_line(console_line::console_started);
                worker = start_console_worker(&link_context);
                while (link_state == LINK_CONNECTED)
                    pause(connected_poll);
                if (link_state != LINK_CLOSE) link_state = LINK_RESET;
                break;
            case LINK_RESET:
                trace_link_reset();
                pause(reset_pause);
                // A worker ran: it ended with the link, so the device it used goes too.
                if (worker.joinable()) {
                    worker.join();
                    close_device();
                }
                link_state = LINK_SEARCH;
                break;
            case LINK_CLOSE:
                pause(close_pause);
                // The worker set LINK_CLOSE as its last act; joining only collects it.
                if (worker.joinable()) worker.join();
                close_device();
                hid_exit();
                trace_exit();
                return;
            default:
                link_state = LINK_RESET;  // no other value is ever stored
                break;
        }
    }
}
