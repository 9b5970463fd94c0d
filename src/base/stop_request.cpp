// The stop request and the safe points of the commands.
#include "base.h"

std::atomic<bool> stop_requested{false};
std::atomic<int> stop_status{0};
std::atomic<bool> command_cut_short{false};

namespace {
std::atomic<bool> stop_reported{false};
}  // namespace

bool stop_point() {
    if (!stop_requested) return false;
    command_cut_short = true;
    return true;
}

command_outcome run_outcome() {
    return command_cut_short ? command_outcome::stopped : command_outcome::done;
}

void report_stop(std::string_view what) {
    if (stop_reported.exchange(true)) return;
    print_diagnostic(what);
}
