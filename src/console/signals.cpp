// SIGINT, SIGTERM and SIGPIPE, and Windows' console control events: the one place that knows how
// the platform delivers them.
//
// A stop request only raises flags (request_stop); everything else happens elsewhere: a running
// command ends at its next safe point (stop_point), and the main thread, in its poll loops
// (end_if_stop_requested), waits for it, closes the device, shuts HIDAPI down and ends the
// program. The worker may be blocked reading standard input and can't be joined, so the program
// ends with std::_Exit.
#include <csignal>
#include <cstdlib>

#include "console_worker.h"
#include "link_state.h"
#include "signals.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

void request_stop(int signal_number) {
    const int status = 128 + signal_number;
    int none = 0;
    // A second request while the first is served: someone can't wait for the safe point (a
    // device that takes no report can hold a write for seconds). The system closes the device.
    if (!stop_status.compare_exchange_strong(none, status)) std::_Exit(status);
    stop_requested = true;  // lock-free, so safe in a handler
}

namespace {
extern "C" void on_stop_signal(int signal_number) {
#ifdef _WIN32
    // Windows resets the handler before it calls it; the second request must find it again.
    std::signal(signal_number, on_stop_signal);
#endif
    request_stop(signal_number);
}
}  // namespace

#ifdef _WIN32

int __stdcall console_control_handler(unsigned long event) {
    switch (event) {
        case CTRL_C_EVENT:
            request_stop(SIGINT);
            return TRUE;  // handled: the main thread ends the program
        case CTRL_BREAK_EVENT:
            request_stop(SIGBREAK);  // the C library's name for Ctrl+Break
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request_stop(SIGTERM);
            // Windows ends the process as soon as this returns (or once the few seconds it
            // allows have passed): held here, it lets the main thread stop the command in
            // flight and close the device first, and the main thread's exit ends this thread
            // with the process.
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;  // the next handler, in the end Windows' own, deals with it
    }
}

void install_stop_handlers() {
    // Windows runs each handler on a thread of its own; no read is interrupted.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    // Ctrl+C, Ctrl+Break and a closed console window come as console control events. Installed
    // last, this handler is asked first, before the C library's own handler behind SIGINT.
    SetConsoleCtrlHandler(console_control_handler, TRUE);
}

std::thread start_console_worker(link_context_record* context) {
    return std::thread(console_worker, context);
}

#else

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // A system call of the main thread (discovery reads sysfs) goes on after the handler.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A front end that stops reading must not kill the program in the middle of a command:
    // answer lines then go nowhere, and the end of its input closes the device as usual.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::thread start_console_worker(link_context_record* context) {
    // The worker never takes the signals: a poll() in a device read would fail with EINTR and
    // turn a good answer into "Unable to read()". The new thread inherits the blocked set.
    sigset_t stop_signals;
    sigset_t previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    std::thread worker(console_worker, context);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker;
}

#endif
