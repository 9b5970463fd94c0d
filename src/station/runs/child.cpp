/*
 * Starts a program on three pipes, tells whether it has ended or is stopped, ends it, and looks up
 * where a program lies. start_child() gives its caller the station's pipe ends as owned_fd values;
 * stop_child_process() polls through child_ended() before it kills. An exit status can be
 * collected only once, so a caller must keep the one it was given and stop using that pid.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept {
    // A self-move must not reach reset(), which would close the very descriptor to be kept.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int owned_fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void owned_fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
int status_of(int raw) {
    // Exit status 3 gives 3; a child killed by SIGKILL (9) gives 128 + 9 = 137.
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}
}  // namespace

result<child> start_child(const std::vector<std::string>& argv, const std::string& cwd) {
    child started;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return failure{std::strerror(errno)};
    // Each pair gets its owners at once, so when a later pipe2 or the fork fails, the return
    // closes the earlier pairs.
    owned_fd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return failure{std::strerror(errno)};
    owned_fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return failure{std::strerror(errno)};
    owned_fd err_read(err[0]), err_write(err[1]);

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return failure{std::strerror(errno)};
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent ended between fork and prctl, the death signal would never come; a
        // changed parent pid shows that.
        if (::getppid() != parent) ::_exit(127);
        // Blocked and ignored signals stay so across execve: without this reset a child could
        // inherit a SIGTERM it never notices.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal_number, &standard, nullptr);
        // dup2 leaves the copies without close-on-exec; every other descriptor has it. The
        // folder is changed by the system call itself: a library that interposes chdir (one that
        // redirects paths, as the simulated bus's does) may take a lock that another thread held
        // at the fork, and this child would wait for it forever.
        if (::dup2(in_read.get(), 0) < 0 || ::dup2(out_write.get(), 1) < 0 ||
            ::dup2(err_write.get(), 2) < 0 || ::syscall(SYS_chdir, cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    // The child's ends close here on return. Were out_write left open in the station, reading the
    // output would never meet its end.
    started.pid = pid;
    started.input = std::move(in_write);
    started.output = std::move(out_read);
    started.errors = std::move(err_read);
    return started;
}

std::optional<int> child_ended(pid_t pid) {
    int raw = 0;
    const pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) return status_of(raw);
    if (got < 0 && errno == ECHILD) return -1;  // already reaped
    return std::nullopt;
}

bool child_stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "PID (NAME) STATE ...": the name may hold anything, the state follows its last ')'.
    const std::size_t name_end = stat.rfind(')');
    // In "812 (a) b) T 1" the last ')' is followed by a blank and then 'T'. A process that is gone
    // leaves the text empty, which counts as not stopped.
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    return state == 'T' || state == 't';
}

int stop_child_process(pid_t pid, int grace_ms) {
    // A child that has ended is reaped here and gets no signal, as its pid may then belong to
    // another process.
    if (const std::optional<int> status = child_ended(pid)) return *status;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<int> status = child_ended(pid)) return *status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return status_of(raw);
}

std::string find_program(const std::string& given, const std::string& name) {
    // A given path that cannot be executed gives "", with no search elsewhere.
    if (!given.empty()) return ::access(given.c_str(), X_OK) == 0 ? given : "";
    std::error_code ignored;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (!self.empty()) {
        const std::filesystem::path beside = self.parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // The end itself is still visited, so the empty last entry of "/bin:" is tried as the current
    // folder.
    while (at <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::absolute(candidate).string();
        at = end + 1;
    }
    return "";
}
