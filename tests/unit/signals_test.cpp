// The stop path of SIGINT and SIGTERM, in a child process of the test: the command in flight
// ends first, then the device is closed and HIDAPI shut down, and the process ends with status 0,
// or 128 + the signal when the command was cut short; a second signal ends it at once.
// fake_hid's hid_exit tells on standard error whether the device was closed by then.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "console.h"
#include "fake_hid.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void tell_device_at_exit() {
    fake_hid::state().on_exit = [] {
        std::fprintf(stderr, "hid_exit with the device %s\n",
                     link_context.device == nullptr ? "closed" : "open");
    };
}

TEST(stop_signal, the_command_in_flight_ends_then_the_device_is_closed_and_the_status_is_0) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        EXPECT_EXIT(
            {
                tell_device_at_exit();
                install_stop_handlers();
                link_context.device = fake_hid::device();
                command_running = true;
                std::thread command([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    std::fprintf(stderr, "command done\n");
                    command_running = false;
                });
                command.detach();
                std::raise(signal_number);  // the handler runs on this thread, before raise returns
                end_if_stop_requested();
                std::fprintf(stderr, "end_if_stop_requested returned\n");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "command done\nhid_exit with the device closed\n");
    }
}

TEST(stop_signal, a_command_cut_short_ends_the_program_with_128_plus_the_signal) {
    for (const auto& [signal_number, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(signal_number);
        EXPECT_EXIT(
            {
                tell_device_at_exit();
                install_stop_handlers();
                link_context.device = fake_hid::device();
                command_running = true;
                std::thread command([] {
                    // The command's loop reaches its next safe point.
                    while (!stop_point())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::fprintf(stderr, "stopped\n");
                    command_running = false;
                });
                command.detach();
                std::raise(signal_number);
                end_if_stop_requested();
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(status), "stopped\nhid_exit with the device closed\n");
    }
}

TEST(stop_signal, a_second_request_ends_the_program_at_once) {
    EXPECT_EXIT(
        {
            install_stop_handlers();
            link_context.device = fake_hid::device();
            command_running = true;  // a command that never reaches a safe point
            std::raise(SIGTERM);
            std::fprintf(stderr, "first request taken\n");
            std::raise(SIGINT);
            std::fprintf(stderr, "second request returned\n");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(130), "first request taken\n$");
}

TEST(stop_signal, nothing_happens_without_a_request) {
    EXPECT_EXIT(
        {
            stop_requested = false;
            link_context.device = fake_hid::device();
            end_if_stop_requested();
            std::fprintf(stderr, "returned with the device %s\n",
                         link_context.device == nullptr ? "closed" : "open");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "returned with the device open\n");
}

#ifdef _WIN32

// Windows delivers console control events on a thread of its own and ends the process once a
// close event's handler returns. Each event runs the handler on its own thread while a command
// runs to its next safe point and the main thread polls as the connection loop does; the handler
// tells on standard error if it returns.
struct control_event_case {
    const char* name;
    unsigned long event;
    int status;            // 128 + the signal the event stands for
    bool handler_returns;  // Ctrl+C and Ctrl+Break: at once, with TRUE
};

TEST(console_control_event, stops_the_command_closes_the_device_and_ends_as_its_signal_would) {
    const control_event_case cases[] = {
        {"Ctrl+C", CTRL_C_EVENT, 128 + SIGINT, true},
        {"Ctrl+Break", CTRL_BREAK_EVENT, 128 + SIGBREAK, true},
        {"console closed", CTRL_CLOSE_EVENT, 128 + SIGTERM, false},
        {"shutdown", CTRL_SHUTDOWN_EVENT, 128 + SIGTERM, false},
    };
    for (const control_event_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = std::string(c.handler_returns ? "handler gave 1\n" : "") +
                                     "stopped\nhid_exit with the device closed\n";
        EXPECT_EXIT(
            {
                tell_device_at_exit();
                install_stop_handlers();
                link_context.device = fake_hid::device();
                command_running = true;
                std::thread([] {
                    // Busy a while, then at safe points until the stop shows.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    while (!stop_point())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::fprintf(stderr, "stopped\n");
                    command_running = false;
                }).detach();
                const unsigned long event = c.event;
                std::thread([event] {
                    const int handled = console_control_handler(event);
                    std::fprintf(stderr, "handler gave %d\n", handled);
                }).detach();
                for (int poll = 0; poll < 500; ++poll) {
                    end_if_stop_requested();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::fprintf(stderr, "no stop within 5 s\n");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(c.status), expected);
    }
}

TEST(console_control_event, leaves_log_off_to_the_next_handler) {
    stop_requested = false;
    EXPECT_EQ(console_control_handler(CTRL_LOGOFF_EVENT), FALSE);
    EXPECT_FALSE(stop_requested);
}

#endif

}  // namespace
