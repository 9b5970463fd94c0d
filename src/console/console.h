// The console on top, as the program entry uses it: the command line, the connection loop,
// device discovery, --list, the stop handlers and the timer period. The link state, the permission
// hint, the device lock and the console worker are the folder's own (link_state.h,
// permission_hint.h, device_lock.h, console_worker.h).
#pragma once

#include "connection_loop.h"
#include "discovery.h"
#include "list_output.h"
#include "options.h"
#include "signals.h"
#include "timer_period.h"
