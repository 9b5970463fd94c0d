// The program-wide state of console.h, defined once.
#include "link_state.h"

std::atomic<std::int32_t> link_state{LINK_SEARCH};
std::atomic<std::int32_t> wanted_mode{MODE_ANY};
std::atomic<bool> connect_prompt_shown{false};
std::atomic<bool> in_bootloader{false};
link_context_record link_context;
std::atomic<bool> command_running{false};
