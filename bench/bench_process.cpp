/*
 * Runs child processes over pipes and reads their figures from /proc. start_process fills a
 * bench_child; from then on pump is the one place that reads the child's output, appending it to
 * text, and wait_for searches that text from the cursor on. wait_exit pumps too while it polls for
 * the end. A pid or descriptor of -1 means reaped or closed, which lets stop_process run again
 * from the destructor without harm.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace {

// Cut to whole milliseconds and held at 0 or more: a negative timeout would make poll wait without
// limit. Less than 1 ms left counts as expired.
int remaining_ms(bench_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads what comes within `wait_ms`; false once the output has ended.
bool pump(bench_child& child, int wait_ms) {
    if (child.output < 0) return false;
    pollfd entry{child.output, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    // A timeout or an interrupting signal is not the end of the output, so the caller may try
    // again until its own deadline.
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buffer[4096];
    const ssize_t count = read(child.output, buffer, sizeof(buffer));
    if (count > 0) {
        child.text.append(buffer, static_cast<std::size_t>(count));
        child.last_read = bench_clock::now();
        return true;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // End of file or a read error: -1 marks the output as ended for wait_for and keeps
    // stop_process from closing the descriptor twice.
    close(child.output);
    child.output = -1;
    return false;
}

// Compares up to and including the '=', so "PATH=/bin" matches "PATH=/usr" but not "PATHS=/bin".
bool same_name(std::string_view a, std::string_view b) {
    return a.substr(0, a.find('=') + 1) == b.substr(0, b.find('=') + 1);
}

}  // namespace

// The member initialisers have set pid and pipes to -1 by now, so the stop_process inside the
// assignment finds nothing to end.
bench_child::bench_child(bench_child&& other) noexcept {
    *this = std::move(other);
}

bench_child& bench_child::operator=(bench_child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; afterwards
        // nothing could reach it. The source is left with -1 values, so its destructor does not
        // touch the moved child.
        stop_process(*this);
        pid = std::exchange(other.pid, -1);
        input = std::exchange(other.input, -1);
        output = std::exchange(other.output, -1);
        text = std::move(other.text);
        cursor = std::exchange(other.cursor, 0);
        last_read = other.last_read;
    }
    return *this;
}

bench_child::~bench_child() {
    stop_process(*this);
}

bench_child start_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_environment) {
    // A child that ended must not end the driver when it writes to the child's input.
    signal(SIGPIPE, SIG_IGN);
    bench_child child;
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps these descriptors out of spawned programs. A child holding a copy of the
    // write end of its own input would never see that input end.
    if (pipe2(to_child, O_CLOEXEC) != 0) return child;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return child;
    }

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(extra_environment.begin(), extra_environment.end(),
                         [&](const std::string& mine) { return same_name(text, mine); })) {
            environment.emplace_back(text);
        }
    }
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> envp;
    // Pointers are taken once the vector is complete, since growing it would move the strings.
    // Both vectors must outlive the spawn call.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argument_copies = argv;
    std::vector<char*> args;
    for (std::string& argument : argument_copies)
        args.push_back(argument.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry O_CLOEXEC, so these two ends survive the exec as
    // standard input and output.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    pid_t pid = -1;
    // Returns an error number instead of setting errno. argv must not be empty, as args[0] names
    // the program.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: while this process held the write end of the output
    // pipe, reading it would never report the end.
    close(to_child[0]);
    close(from_child[1]);
    if (failed != 0) {
        close(to_child[1]);
        close(from_child[0]);
        return child;
    }
    child.pid = pid;
    child.input = to_child[1];
    child.output = from_child[0];
    return child;
}

bool send_line(bench_child& child, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        if (child.input < 0) return false;
        const ssize_t count = write(child.input, rest.data(), rest.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A pipe may take part of the text, so the loop goes on with what is left.
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

std::optional<bench_seen> wait_for(bench_child& child, std::string_view text,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = bench_clock::now() + timeout;
    for (;;) {
        // The search comes before the deadline and end checks, so text already buffered is found
        // even with a zero timeout or after the output has ended. With "ab->cd" and the cursor at
        // 0, "->" returns "ab->" and leaves the cursor at 4.
        const std::size_t found = child.text.find(text, child.cursor);
        if (found != std::string::npos) {
            const std::size_t end = found + text.size();
            bench_seen seen{child.text.substr(child.cursor, end - child.cursor), child.last_read};
            child.cursor = end;
            return seen;
        }
        const int wait_ms = remaining_ms(deadline);
        if (child.output < 0 || wait_ms == 0) return std::nullopt;
        pump(child, wait_ms);
    }
}

std::string pending_output(const bench_child& child) {
    return child.text.substr(std::min(child.cursor, child.text.size()));
}

void stop_process(bench_child& child) {
    if (child.pid > 0) {
        // The wait after SIGKILL reaps the child, and clearing pid keeps a later call from
        // signalling a process that got the same number.
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    if (child.input >= 0) close(child.input);
    if (child.output >= 0) close(child.output);
    child.input = -1;
    child.output = -1;
}

std::optional<int> wait_exit(bench_child& child, std::chrono::milliseconds timeout) {
    const auto deadline = bench_clock::now() + timeout;
    while (child.pid > 0) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.pid = -1;
            // An end by signal is reported the shell's way: SIGKILL (9) gives 137. The pipes stay
            // open for stop_process.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (remaining_ms(deadline) == 0) return std::nullopt;
        // Keep its output flowing so that it cannot block on a full pipe.
        if (!pump(child, 10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> process_cpu_ns(pid_t pid) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::uint64_t total = 0;
    bool any = false;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        // The first number in schedstat is the time on the CPU. A thread that ends between listing
        // and opening fails to read and is skipped; `any` tells a total of 0 from a process that
        // is gone.
        std::ifstream file(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (file >> on_cpu) {
            total += on_cpu;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return total;
}

std::optional<std::uint64_t> process_status_kib(pid_t pid, std::string_view field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(file, line)) {
        // The name must stand at the start of the line and end at the colon. From "VmHWM:  5120
        // kB" the stream skips the blanks and yields 5120.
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
    // Without the flush the write would still sit in the buffer, and the stream state could not
    // show that the kernel refused it.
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

std::string make_work_dir(const std::string& prefix) {
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards. Removing the
    // folder is up to the caller.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return "";
    return pattern;
}
