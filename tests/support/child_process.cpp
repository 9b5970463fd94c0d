#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace {

int remaining_ms(child_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - child_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads what is available on one of the child's pipes into `into`; false once it has ended (the
// descriptor is then closed and set to -1). `echo` copies it to this process's standard error.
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

// Reads what comes within `wait_ms` on standard output and a captured standard error; false
// once standard output has ended.
bool pump_output(child_process& child, int wait_ms) {
    if (child.output_fd < 0) return false;
    pollfd entries[2] = {{child.output_fd, POLLIN, 0}, {child.errors_fd, POLLIN, 0}};
    const int ready = poll(entries, child.errors_fd >= 0 ? 2 : 1, wait_ms);
    if (ready <= 0) return ready == 0 || errno == EINTR;
    if (child.errors_fd >= 0 && entries[1].revents != 0)
        take_available(child.errors_fd, child.errors, true);
    if (entries[0].revents == 0) return true;
    const bool more = take_available(child.output_fd, child.output, false);
    if (more) child.last_read = child_clock::now();
    return more;
}

// Reads a captured standard error alone within `wait_ms` (standard output stays in its pipe);
// false once standard error has ended.
bool pump_errors(child_process& child, int wait_ms) {
    if (child.errors_fd < 0) return false;
    pollfd entry{child.errors_fd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    if (ready <= 0) return ready == 0 || errno == EINTR;
    return take_available(child.errors_fd, child.errors, true);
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

bool same_name(std::string_view a, std::string_view b) {
    return a.substr(0, a.find('=') + 1) == b.substr(0, b.find('=') + 1);
}

// The file exec would run for `name`: itself when it holds a slash, else the first executable
// of that name on PATH; "" when there is none.
std::string executable_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// What a pseudo-terminal is for: the child's standard input, in canonical mode without echo
// (nobody reads the echo, which would fill the master's buffer), or its standard error, with
// output passed on as written.
enum class terminal_use { input, output };

// A pseudo-terminal for the child: fds[0] its master side (this process's end), fds[1] the
// terminal the child uses. False when there is none.
bool open_terminal(int (&fds)[2], terminal_use use) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int terminal = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios settings{};
    if (terminal < 0 || tcgetattr(terminal, &settings) != 0) {
        if (terminal >= 0) close(terminal);
        close(master);
        return false;
    }
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (use == terminal_use::input) {
        settings.c_lflag |= ICANON;
    } else {
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    }
    tcsetattr(terminal, TCSANOW, &settings);
    fds[0] = master;
    fds[1] = terminal;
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
        last_read = other.last_read;
    }
    return *this;
}

child_process::~child_process() {
    stop_child(*this);
}

child_process start_process(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_environment, child_errors errors,
                            child_input input) {
    // A child that ended must not end this process when it writes to the child's input.
    signal(SIGPIPE, SIG_IGN);
    child_process child;
    if (argv.empty()) return child;
    const std::string file = executable_path(argv[0]);
    if (file.empty()) return child;
    const bool capture = errors != child_errors::inherited;
    // [0] the child reads, [1] this process writes.
    int to_child[2];
    int from_child[2];
    int errors_from_child[2] = {-1, -1};
    if (input == child_input::terminal) {
        int terminal[2];
        if (!open_terminal(terminal, terminal_use::input)) return child;
        to_child[0] = terminal[1];
        to_child[1] = terminal[0];
    } else if (pipe2(to_child, O_CLOEXEC) != 0) {
        return child;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return child;
    }
    if (errors == child_errors::terminal) {
        int terminal[2];
        if (!open_terminal(terminal, terminal_use::output)) {
            for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
                close(fd);
            return child;
        }
        errors_from_child[0] = terminal[0];
        errors_from_child[1] = terminal[1];
    } else if (capture && pipe2(errors_from_child, O_CLOEXEC) != 0) {
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        return child;
    }

    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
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
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argument_copies = argv;
    std::vector<char*> args;
    for (std::string& argument : argument_copies)
        args.push_back(argument.data());
    args.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child stays in this session (a session leader would be hung up when a simulated
        // device goes away), but it dies with the process that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        if (capture) dup2(errors_from_child[1], STDERR_FILENO);
        execve(file.c_str(), args.data(), envp.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (capture) close(errors_from_child[1]);
    if (pid < 0) {
        close(to_child[1]);
        close(from_child[0]);
        if (capture) close(errors_from_child[0]);
        return child;
    }
    child.pid = pid;
    child.input = to_child[1];
    child.output_fd = from_child[0];
    child.errors_fd = errors_from_child[0];
    return child;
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
    const auto deadline = child_clock::now() + timeout;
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

bool wait_for_errors(child_process& child, std::string_view text,
                     std::chrono::milliseconds timeout) {
    const auto deadline = child_clock::now() + timeout;
    while (child.errors.find(text) == std::string::npos) {
        const int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) return false;
        if (child.output_fd >= 0) {
            pump_output(child, wait_ms);
        } else if (!pump_errors(child, wait_ms)) {
            return false;
        }
    }
    return true;
}

std::string read_for(child_process& child, std::chrono::milliseconds duration) {
    const auto deadline = child_clock::now() + duration;
    for (int wait_ms = remaining_ms(deadline); wait_ms > 0; wait_ms = remaining_ms(deadline)) {
        if (!pump_output(child, wait_ms) || child.output_fd < 0) break;
    }
    std::string taken = child.output.substr(child.cursor);
    child.cursor = child.output.size();
    return taken;
}

void drain_output(child_process& child) {
    while (pump_output(child, 0) && child.output_fd >= 0) {
        pollfd entry{child.output_fd, POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0) break;
    }
}

std::string pending_output(const child_process& child) {
    return child.output.substr(std::min(child.cursor, child.output.size()));
}

std::optional<int> wait_exit(child_process& child, std::chrono::milliseconds timeout) {
    const auto deadline = child_clock::now() + timeout;
    while (!reap(child, WNOHANG)) {
        if (remaining_ms(deadline) == 0) return std::nullopt;
        // Keep its output flowing so that it cannot block on a full pipe.
        if (!pump_output(child, 10) && !pump_errors(child, 10))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain_output(child);
    // The child has ended: its standard error ends once whatever it left there is read.
    const auto drain_deadline = child_clock::now() + std::chrono::seconds(1);
    while (child.errors_fd >= 0 && remaining_ms(drain_deadline) > 0)
        pump_errors(child, remaining_ms(drain_deadline));
    return child.status;
}

bool child_running(child_process& child) {
    return child.pid > 0 && !reap(child, WNOHANG);
}

void stop_child(child_process& child) {
    if (child.pid > 0 && !reap(child, WNOHANG)) {
        kill(child.pid, SIGKILL);
        reap(child, 0);
    }
    close_stdin(child);
    if (child.output_fd >= 0) close(child.output_fd);
    child.output_fd = -1;
    if (child.errors_fd >= 0) close(child.errors_fd);
    child.errors_fd = -1;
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
