// The stop path of SIGINT and SIGTERM, in a child process of the test: the command in flight
// ends first, then the device is closed and HIDAPI shut down, and the process ends with status 0.
// hid_close is discovery_test's stand-in; hid_exit is this file's and tells on standard error
// whether the device was closed by then.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "console.h"
#include "fake_hid.h"

int hid_exit() {
    std::fprintf(stderr, "hid_exit with the device %s\n",
                 link_context.device == nullptr ? "closed" : "open");
    return 0;
}

namespace {

TEST(stop_signal, the_command_in_flight_ends_then_the_device_is_closed_and_the_status_is_0) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        EXPECT_EXIT(
            {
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

}  // namespace
