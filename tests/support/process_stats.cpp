/*
 * Reads a process's figures from the kernel's files under /proc, opening them afresh on each call
 * and keeping nothing between calls. Where nothing can be read, the readers return an empty
 * optional, so a zero is a real reading. To measure the peak memory of one phase, call
 * reset_peak_rss before it and read VmHWM after it.
 */
#include "process_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

std::optional<std::uint64_t> process_cpu_ns(pid_t pid) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::uint64_t total = 0;
    bool any = false;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream file(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        // A thread may end between the listing and this read; it is then left out and the sum goes
        // on.
        if (file >> on_cpu) {
            total += on_cpu;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return total;
}

std::optional<std::uint64_t> process_stat_cpu_ns(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The command name in parentheses may hold spaces: the fields count from after it.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    std::string skipped;
    // The first word after the name is field 3, so eleven words are skipped to reach user and
    // system time, fields 14 and 15.
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    std::uint64_t user_ticks = 0, system_ticks = 0;
    if (!(fields >> user_ticks >> system_ticks)) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    // At 100 ticks a second, one tick counts as 10000000 ns.
    return (user_ticks + system_ticks) *
           (1000000000ULL / static_cast<std::uint64_t>(ticks_per_second));
}

std::optional<std::uint64_t> process_status_kib(pid_t pid, std::string_view field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon keeps a name from matching a longer one that begins with it.
    const std::string key = std::string(field) + ":";
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream values(line.substr(key.size()));
            std::uint64_t kib = 0;
            if (values >> kib) return kib;
        }
    }
    return std::nullopt;
}

bool reset_peak_rss(pid_t pid) {
    std::ofstream file("/proc/" + std::to_string(pid) + "/clear_refs");
    file << "5";
    // The buffered write reaches the kernel here, so a refusal shows in the stream state returned
    // below.
    file.flush();
    return static_cast<bool>(file);
}

std::optional<std::size_t> process_fd_count(pid_t pid) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    std::size_t count = 0;
    for (const auto& entry : entries) {
        (void)entry;
        ++count;
    }
    return count;
}
