#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

int remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads what is available on one of the child's pipes into `into`; false once it has ended (the
// descriptor is then closed and set to -1). Standard error is also copied to the test's own, so
// that sanitizer reports and diagnostics of the child stay in the test log.
bool take_available(int& fd, std::string& into, bool echo) {
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count > 0) {
        into.append(buffer, static_cast<std::size_t>(count));
        if (echo) (void)!write(STDERR_FILENO, buffer, static_cast<std::size_t>(count));
        return true;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    close(fd);
    fd = -1;
    return false;
}

// Reads what is available within `wait_ms` from standard output and standard error; false once
// standard output has ended.
bool pump_output(child_process& child, int wait_ms) {
    if (child.output_fd < 0) return false;
    pollfd entries[2] = {{child.output_fd, POLLIN, 0}, {child.errors_fd, POLLIN, 0}};
    const int ready = poll(entries, child.errors_fd >= 0 ? 2 : 1, wait_ms);
    if (ready <= 0) return ready == 0 || errno == EINTR;
    if (child.errors_fd >= 0 && entries[1].revents != 0)
        take_available(child.errors_fd, child.errors, true);
    if (entries[0].revents == 0) return true;
    return take_available(child.output_fd, child.output, false);
}

// Reads standard error alone within `wait_ms` (standard output is left in its pipe); false
// once standard error has ended.
bool pump_errors(child_process& child, int wait_ms) {
    if (child.errors_fd < 0) return false;
    pollfd entry{child.errors_fd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    if (ready <= 0) return ready == 0 || errno == EINTR;
    return take_available(child.errors_fd, child.errors, true);
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool reap(child_process& child, int options) {
    if (child.pid <= 0) return true;
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, options);
    if (done != child.pid) return false;
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child.pid = -1;
    return true;
}

}  // namespace

child_process::child_process(child_process&& other) noexcept {
    *this = std::move(other);
}

child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        stop_child(*this);
        pid = std::exchange(other.pid, -1);
        input = std::exchange(other.input, -1);
        output_fd = std::exchange(other.output_fd, -1);
        output = std::move(other.output);
        cursor = std::exchange(other.cursor, 0);
        errors_fd = std::exchange(other.errors_fd, -1);
        errors = std::move(other.errors);
        status = std::exchange(other.status, std::nullopt);
    }
    return *this;
}

child_process::~child_process() {
    stop_child(*this);
}

std::string program_path(deliverable which) {
    return which == deliverable::flashlink ? FLASHLINK_PATH : FLASHLINK_LEGACY_PATH;
}

std::string hid_probe_path() {
    return HID_PROBE_PATH;
}

child_process start_child(const sim_host& host, const std::string& path,
                          const std::vector<std::string>& arguments) {
    // A child that ended must not kill the test when it writes to its input.
    signal(SIGPIPE, SIG_IGN);
    child_process child;
    int to_child[2];
    int from_child[2];
    int errors_from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return child;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return child;
    }
    if (pipe2(errors_from_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        return child;
    }

    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<std::string> environment;
    const std::vector<std::string> sim_environment = sim_child_environment(host);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(
            sim_environment.begin(), sim_environment.end(), [&](const std::string& mine) {
                return text.substr(0, text.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
            });
        if (!replaced) environment.emplace_back(text);
    }
    environment.insert(environment.end(), sim_environment.begin(), sim_environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argument_copies{path};
    argument_copies.insert(argument_copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argument_copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child stays in the test's session (a session leader would be hung up when the
        // simulated device goes away), but it dies with the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        // The test ignores SIGPIPE; the program starts with it as a shell would give it.
        signal(SIGPIPE, SIG_DFL);
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        dup2(errors_from_child[1], STDERR_FILENO);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    close(errors_from_child[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(to_child[1]);
        close(from_child[0]);
        close(errors_from_child[0]);
        return child;
    }
    child.pid = pid;
    child.input = to_child[1];
    child.output_fd = from_child[0];
    child.errors_fd = errors_from_child[0];
    return child;
}

child_process start_flashlink(const sim_host& host, const std::vector<std::string>& arguments,
                              deliverable which) {
    return start_child(host, program_path(which), arguments);
}

bool send_text(child_process& child, std::string_view bytes) {
    while (!bytes.empty()) {
        if (child.input < 0) return false;
        const ssize_t count = write(child.input, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

bool send_line(child_process& child, std::string_view line) {
    std::string text(line);
    text += '\n';
    return send_text(child, text);
}

void close_stdin(child_process& child) {
    if (child.input >= 0) close(child.input);
    child.input = -1;
}

std::optional<std::string> try_read_until(child_process& child, std::string_view text,
                                          std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const std::size_t found = child.output.find(text, child.cursor);
        if (found != std::string::npos) {
            const std::size_t end = found + text.size();
            std::string taken = child.output.substr(child.cursor, end - child.cursor);
            child.cursor = end;
            return taken;
        }
        const int wait_ms = remaining_ms(deadline);
        if (child.output_fd < 0 || wait_ms == 0) return std::nullopt;
        pump_output(child, wait_ms);
    }
}

std::string read_until(child_process& child, std::string_view text,
                       std::chrono::milliseconds timeout) {
    std::optional<std::string> taken = try_read_until(child, text, timeout);
    if (!taken) {
        // Drain what is already there so the message shows the whole picture.
        while (pump_output(child, 0) && child.output_fd >= 0) {
            pollfd entry{child.output_fd, POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) break;
        }
        ADD_FAILURE() << "no \"" << printable(text) << "\" within " << timeout.count()
                      << " ms; output after the cursor:\n"
                      << printable(std::string_view(child.output).substr(child.cursor));
        return "";
    }
    return *taken;
}

bool wait_for_errors(child_process& child, std::string_view text,
                     std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (child.errors.find(text) == std::string::npos) {
        const int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) return false;
        // Standard output keeps flowing too, so the child never blocks on it meanwhile.
        if (child.output_fd >= 0) {
            pump_output(child, wait_ms);
        } else if (!pump_errors(child, wait_ms)) {
            return false;
        }
    }
    return true;
}

std::string read_for(child_process& child, std::chrono::milliseconds duration) {
    const auto deadline = clock_type::now() + duration;
    for (int wait_ms = remaining_ms(deadline); wait_ms > 0; wait_ms = remaining_ms(deadline)) {
        if (!pump_output(child, wait_ms) || child.output_fd < 0) break;
    }
    std::string taken = child.output.substr(child.cursor);
    child.cursor = child.output.size();
    return taken;
}

bool child_running(child_process& child) {
    return child.pid > 0 && !reap(child, WNOHANG);
}

std::optional<int> expect_exit(child_process& child, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (!reap(child, WNOHANG)) {
        if (clock_type::now() >= deadline) {
            ADD_FAILURE() << "the program did not end within " << timeout.count()
                          << " ms; output after the cursor:\n"
                          << printable(std::string_view(child.output).substr(child.cursor));
            return std::nullopt;
        }
        // Keep its output flowing so that it cannot block on a full pipe.
        if (!pump_output(child, 10) && !pump_errors(child, 10)) std::this_thread::sleep_for(10ms);
    }
    while (pump_output(child, 0) && child.output_fd >= 0) {
        pollfd entry{child.output_fd, POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0) break;
    }
    // The child has ended: its standard error ends once whatever it left there is read.
    const auto drain_deadline = clock_type::now() + 1s;
    while (child.errors_fd >= 0 && remaining_ms(drain_deadline) > 0)
        pump_errors(child, remaining_ms(drain_deadline));
    return child.status;
}

void stop_child(child_process& child) {
    if (child.pid > 0) {
        if (!reap(child, WNOHANG)) {
            kill(child.pid, SIGKILL);
            reap(child, 0);
        }
    }
    close_stdin(child);
    if (child.output_fd >= 0) close(child.output_fd);
    child.output_fd = -1;
    if (child.errors_fd >= 0) close(child.errors_fd);
    child.errors_fd = -1;
}

sim_report make_report(std::string_view bytes) {
    sim_report report{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), report.size()), report.begin());
    return report;
}

void flashlink_e2e::SetUp() {
    host = sim_host_start();
    ASSERT_TRUE(host) << "umockdev testbed could not be created";
    static std::atomic<int> counter{0};
    scratch_dir = std::filesystem::path(::testing::TempDir()) /
                  ("flashlink_e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(scratch_dir);
}

void flashlink_e2e::TearDown() {
    stop_child(program);
    host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir, ignored);
}

int flashlink_e2e::plug(const sim_device_setup& setup) {
    const int device = sim_plug(*host, setup);
    EXPECT_GE(device, 0) << "the simulated device could not be plugged";
    return device;
}

void flashlink_e2e::start(const std::vector<std::string>& arguments, deliverable which) {
    program = start_flashlink(*host, arguments, which);
    ASSERT_GT(program.pid, 0) << "the program could not be started";
}

std::filesystem::path flashlink_e2e::scratch(const std::string& name) const {
    return scratch_dir / name;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
