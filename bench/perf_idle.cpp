// Idle cost: the CPU the program uses while it searches for a device and while it waits at the
// prompt, against bare sleep loops measured over the same window.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "process_stats.h"
#include "umockdev_host.h"

using namespace std::chrono_literals;

void figure_idle(const std::string& self, std::chrono::seconds window) {
    const std::string searching_figure = "5a idle, searching: CPU of one core";
    const std::string connected_figure = "5b idle, connected: CPU / bare 10 ms loop";
    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) < 0)
        return failed(connected_figure, "no simulated device");

    // The reference loops are this same executable started again in its sleep-loop mode, running
    // alongside the two measured programs.
    child_process bare10 = start_process({self, "--sleep-loop", "10"});
    child_process bare50 = start_process({self, "--sleep-loop", "50"});
    // No simulated device: the machine's own HID devices, none of them a Brantix.
    child_process searching = start_process({flashlink_path()});
    child_process connected = connect_flashlink(*host);
    // Both programs must have reached their waiting state before the first reading, or their
    // startup work would count as idle CPU.
    if (!try_read_until(searching, "Please connect a Brantix device\n", 10s) || connected.pid < 0)
        return failed(connected_figure, "programs did not reach their idle state");

    // The order here fixes the indices passed to used_ms: 0 searching, 1 connected, 2 the 10 ms
    // loop, 3 the 50 ms loop.
    const std::vector<pid_t> pids{searching.pid, connected.pid, bare10.pid, bare50.pid};
    std::vector<std::uint64_t> before, after;
    for (const pid_t pid : pids)
        before.push_back(process_cpu_ns(pid).value_or(0));
    std::this_thread::sleep_for(window);
    for (const pid_t pid : pids)
        after.push_back(process_cpu_ns(pid).value_or(0));
    // CPU nanoseconds spent between the two readings, as milliseconds; what a process used before
    // the window drops out.
    auto used_ms = [&](std::size_t i) { return (after[i] - before[i]) / 1e6; };
    const double seconds = static_cast<double>(window.count());

    // Share of one core: 60 ms of CPU in a 10 s window is 60 / 10000 * 100 = 0.6 %. This row
    // passes on that share, not on its ratio to the 50 ms loop.
    const double searching_percent = used_ms(0) / (seconds * 1000) * 100;
    const double bare50_percent = used_ms(3) / (seconds * 1000) * 100;
    add_row({searching_figure, format("%.3f %% (%.1f ms)", searching_percent, used_ms(0)),
             format("bare 50 ms loop %.3f %%", bare50_percent), searching_percent / bare50_percent,
             "< 1 %", searching_percent < 1});
    // Here the ratio decides: 30 ms against 20 ms for the bare loop is 1.5 and still passes.
    add_row({connected_figure, format("%.1f ms CPU in %.0f s", used_ms(1), seconds),
             format("bare 10 ms loop %.1f ms", used_ms(2)), used_ms(1) / used_ms(2), "<= 1.5",
             used_ms(1) / used_ms(2) <= 1.5});
}
