// The stop handlers and the console worker's thread (signals.cpp).
#pragma once
#include <thread>

#include "link_state.h"

// The one way into a stop, for the signal handlers and the console control handler: the first
// request sets stop_status to 128 + `signal_number` and raises stop_requested; a second one ends
// the program at once with 128 + its `signal_number`. Async-signal-safe.
void request_stop(int signal_number);

// Installs the SIGINT and SIGTERM handlers, which call request_stop; ignores SIGPIPE. On
// Windows also the console control handler.
void install_stop_handlers();

#ifdef _WIN32
// The console control handler (a PHANDLER_ROUTINE: BOOL WINAPI (DWORD), spelled without
// <windows.h>). Ctrl+C and Ctrl+Break request a stop as SIGINT and SIGBREAK and give TRUE at once;
// a closed console window and a system shutdown request it as SIGTERM and never return, as
// Windows ends the process when the handler returns: the main thread ends the program first.
// Any other event gives FALSE.
int __stdcall console_control_handler(unsigned long event);
#endif

// Starts console_worker on a thread that never takes SIGINT or SIGTERM itself.
std::thread start_console_worker(link_context_record* context);
