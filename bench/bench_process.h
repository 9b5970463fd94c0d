// Child processes for the benchmark drivers: started with pipes on standard input and output,
// driven line by line, and looked at through /proc (CPU time of all threads, resident memory,
// open descriptors). Every wait has a time limit; a child still running is killed when its
// record goes away.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using bench_clock = std::chrono::steady_clock;

struct bench_child {
    pid_t pid = -1;
    int input = -1;                     // write end of the child's standard input
    int output = -1;                    // read end of the child's standard output
    std::string text;                   // everything read so far
    std::size_t cursor = 0;             // where the next wait_for starts looking
    bench_clock::time_point last_read;  // when the latest output arrived

    bench_child() = default;
    bench_child(const bench_child&) = delete;
    bench_child& operator=(const bench_child&) = delete;
    bench_child(bench_child&& other) noexcept;
    bench_child& operator=(bench_child&& other) noexcept;
    ~bench_child();
};

// Starts `argv` (argv[0] is the path, or a name looked up in PATH) with the current environment
// plus `extra_environment`
// ("NAME=value", replacing entries of the same name). pid stays -1 when it cannot start.
bench_child start_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_environment = {});

// Writes `line` and a newline to the child's input; false when the child does not read it.
bool send_line(bench_child& child, std::string_view line);

// What wait_for found: the output from the cursor up to and including the text, and the time
// the read that completed it returned.
struct bench_seen {
    std::string text;
    bench_clock::time_point time;
};

// Waits until `text` appears after the cursor and moves the cursor behind it. Nothing when the
// time runs out or the output ends first.
std::optional<bench_seen> wait_for(bench_child& child, std::string_view text,
                                   std::chrono::milliseconds timeout);

// Output after the cursor, for messages.
std::string pending_output(const bench_child& child);

// Kills (SIGKILL) and reaps the child if it runs; closes the pipes. Safe to call twice.
void stop_process(bench_child& child);

// Waits up to `timeout` for the child to end by itself; its exit status, or nothing.
std::optional<int> wait_exit(bench_child& child, std::chrono::milliseconds timeout);

// CPU time that all live threads of `pid` have used, in nanoseconds (from each thread's
// schedstat); nothing when the process is gone.
std::optional<std::uint64_t> process_cpu_ns(pid_t pid);

// A "Vm..." field of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"); nothing when missing.
std::optional<std::uint64_t> process_status_kib(pid_t pid, std::string_view field);

// Starts the peak resident size (VmHWM) afresh from the current size.
bool reset_peak_rss(pid_t pid);

// Open descriptors of `pid` (entries of /proc/PID/fd).
std::optional<std::size_t> process_fd_count(pid_t pid);

// Makes a fresh folder under the system's temporary folder; "" when it cannot.
std::string make_work_dir(const std::string& prefix);
