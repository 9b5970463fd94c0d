// The timer period of the program's pauses (timer_period.cpp).
#pragma once

// Makes the program's pauses end on time for the rest of the run: the finest timer period on
// Windows, a timer slack of 1 ns on Linux. Call once, from the main thread, before any thread is
// started.
void begin_fine_timer_period();

// Gives the timer period back (Windows). Safe to call on every way out, more than once.
void end_fine_timer_period();
