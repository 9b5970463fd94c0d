// Program-wide state shared by the connection loop and the console worker (link_state.cpp).
#pragma once
#include <hidapi.h>

#include <atomic>
#include <cstdint>

// Program-wide state shared by the connection loop (main thread) and the console worker.
// Each item is one atomic word, read and written whole; no lock is taken anywhere.

// Values of link_state.
inline constexpr std::int32_t LINK_SEARCH = 1;     // no device is open; discovery runs
inline constexpr std::int32_t LINK_CONNECTED = 2;  // a device is open; the worker serves commands
inline constexpr std::int32_t LINK_RESET = 3;      // take the link down, then search again
inline constexpr std::int32_t LINK_CLOSE = 4;      // close the device and end the program

// Values of wanted_mode.
inline constexpr std::int32_t MODE_ANY = 1;
inline constexpr std::int32_t MODE_BOOTLOADER = 2;
inline constexpr std::int32_t MODE_MAIN = 3;

// What the connection loop lends to the worker: the open device, or nullptr.
struct link_context_record {
    std::atomic<hid_device*> device{nullptr};
};

extern std::atomic<std::int32_t> link_state;
extern std::atomic<std::int32_t> wanted_mode;
extern std::atomic<bool> connect_prompt_shown;
extern std::atomic<bool> in_bootloader;
extern link_context_record link_context;

// SIGINT and SIGTERM raise stop_requested (base.h, where the command loops can see it);
// the main thread then ends the program. command_running is set by the worker from the moment it
// has read a line until that line's command is done, so the device is never closed under a
// command.
extern std::atomic<bool> command_running;
