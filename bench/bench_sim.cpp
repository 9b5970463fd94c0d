#include "bench_sim.h"

#include <cstdio>

namespace {
std::string program_override;
}

std::string flashlink_path() {
    return program_override.empty() ? FLASHLINK_PATH : program_override;
}

void use_flashlink_path(const std::string& path) {
    program_override = path;
}

std::string trivial_path() {
    return BENCH_TRIVIAL_PATH;
}

std::string device_probe_path() {
    return BENCH_DEVICE_PROBE_PATH;
}

bench_child start_flashlink_on(const sim_host& host, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{flashlink_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start_process(argv, sim_child_environment(host));
}

bench_child connect_flashlink(const sim_host& host) {
    bench_child child = start_flashlink_on(host, {"b"});
    if (child.pid < 0 || !wait_for(child, "->", std::chrono::seconds(10))) {
        std::fprintf(stderr, "flashlink did not reach its prompt; it printed:\n%s\n",
                     pending_output(child).c_str());
        stop_process(child);
    }
    return child;
}
