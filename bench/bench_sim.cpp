/*
 * Starts flashlink against a simulated host and takes it through connecting and closing. Each
 * start asks flashlink_path for the program, so use_flashlink_path affects later starts and not
 * children already running. connect_flashlink and close_flashlink frame a session at the prompt.
 */
#include "bench_sim.h"

#include <cstdio>

#include "deliverables.h"

namespace {
std::string program_override;
}

std::string flashlink_path() {
    return program_override.empty() ? program_path(deliverable::flashlink) : program_override;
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

child_process start_flashlink_on(const sim_host& host, const std::vector<std::string>& arguments,
                                 child_errors errors) {
    std::vector<std::string> argv{flashlink_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start_process(argv, sim_child_environment(host), errors);
}

child_process connect_flashlink(const sim_host& host) {
    child_process child = start_flashlink_on(host, {"b"});
    // A failed start short-circuits the wait. Otherwise the prompt has 10 seconds to appear, and
    // what came instead is printed before the child is stopped.
    if (child.pid < 0 || !try_read_until(child, "->", std::chrono::seconds(10))) {
        std::fprintf(stderr, "flashlink did not reach its prompt; it printed:\n%s\n",
                     pending_output(child).c_str());
        stop_child(child);
    }
    return child;
}

void close_flashlink(child_process& program) {
    send_line(program, "666");
    try_read_until(program, "Closing Device\n", std::chrono::seconds(10));
    stop_child(program);
}
