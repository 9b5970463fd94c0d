// The timer the program's pauses run on, for the whole run. Every report the device takes is
// followed by a 5 ms pause, and a pause that ends late costs each report its lateness:
// - Linux lets a sleep end up to 50 us late by default (the timer slack), 1 % of each pause on
//   top of what the device needs; with 1 ns the pauses end when their time is up. Threads started
//   later inherit it.
// - Windows ends a sleep on a tick of the system timer, every 15.6 ms by default: a 5 ms pause
//   would take 15.6 ms, three times what the device needs. The program asks for the finest
//   period the system offers (1 ms on current machines) and gives it back on its way out.
#include "timer_period.h"

#ifdef _WIN32
#include <windows.h>
// <windows.h> first: the multimedia timer header builds on its types.
#include <timeapi.h>

#include <atomic>
#elif defined(__linux__)
#include <sys/prctl.h>
#endif

#ifdef _WIN32

namespace {
// The period asked for, 0 while none is held.
std::atomic<unsigned> period_held{0};
}  // namespace

void begin_fine_timer_period() {
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof(caps)) != MMSYSERR_NOERROR) return;
    if (timeBeginPeriod(caps.wPeriodMin) == TIMERR_NOERROR) period_held = caps.wPeriodMin;
}

void end_fine_timer_period() {
    // Once, whichever way out comes first.
    if (const unsigned period = period_held.exchange(0); period != 0) timeEndPeriod(period);
}

#else

void begin_fine_timer_period() {
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

void end_fine_timer_period() {}  // the slack is the process's own and ends with it

#endif
