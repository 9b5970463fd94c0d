// What a station runs in place of flashlink for the progress-delay figure (given through
// --flashlink): it runs the program named by FLASHLINK_BENCH_PROGRAM with the same arguments,
// standard input and output left to it untouched, and passes its standard error on as it comes.
// Each progress line is also appended to the file named by FLASHLINK_BENCH_STAMPS with the time
// it was read (CLOCK_MONOTONIC, the steady clock of every process here) and the unit's port:
//
//   NANOSECONDS PORT progress CMD DONE TOTAL
//
// The time is taken as the chunk arrives, before it is passed on, so the figure counts this
// extra hop once (the station's read of the pipe) and not the program's own write.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t program_pid = 0;

// The station stops a run with SIGTERM: the program gets it, as it would without this hop.
void hand_on(int signal_number) {
    if (program_pid > 0) ::kill(program_pid, signal_number);
}

bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0) return false;
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = std::getenv("FLASHLINK_BENCH_PROGRAM");
    const char* stamps_path = std::getenv("FLASHLINK_BENCH_STAMPS");
    if (program == nullptr || stamps_path == nullptr) {
        std::fprintf(stderr,
                     "bench_progress_stamp: FLASHLINK_BENCH_PROGRAM and "
                     "FLASHLINK_BENCH_STAMPS must be set\n");
        return 2;
    }
    std::string port = "-";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--port" || std::string(argv[i]) == "--path")
            port = argv[i + 1];
    const int stamps = ::open(stamps_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::array<int, 2> pipe_fds{};
    if (stamps < 0 || ::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        std::perror("bench_progress_stamp");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = hand_on;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        std::vector<char*> arguments(argv, argv + argc + 1);
        arguments[0] = const_cast<char*>(program);
        ::execv(program, arguments.data());
        std::perror("bench_progress_stamp: exec");
        ::_exit(127);
    }
    program_pid = pid;
    ::close(pipe_fds[1]);

    std::string pending;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        write_all(STDERR_FILENO, chunk.data(), static_cast<std::size_t>(got));
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            if (line.rfind("progress ", 0) != 0) continue;
            // One write per line: appends from several units never interleave.
            const std::string stamped = std::to_string(ns) + " " + port + " " + line;
            write_all(stamps, stamped.data(), stamped.size());
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
