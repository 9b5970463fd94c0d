// What a running process uses, read from /proc: CPU time, resident memory, open descriptors.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

// CPU time that all live threads of `pid` have used, in nanoseconds (from each thread's
// schedstat); nothing when the process is gone.
std::optional<std::uint64_t> process_cpu_ns(pid_t pid);

// CPU time (user and system) of `pid` as /proc/PID/stat counts it, in nanoseconds: in clock
// ticks, threads that have ended included; nothing when the process is gone.
std::optional<std::uint64_t> process_stat_cpu_ns(pid_t pid);

// A "Vm..." field of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"); nothing when missing.
std::optional<std::uint64_t> process_status_kib(pid_t pid, std::string_view field);

// Starts the peak resident size (VmHWM) afresh from the current size.
bool reset_peak_rss(pid_t pid);

// Open descriptors of `pid` (entries of /proc/PID/fd).
std::optional<std::size_t> process_fd_count(pid_t pid);
