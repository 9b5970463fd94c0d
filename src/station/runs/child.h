// One flashlink child: started with pipes on its standard input, output and error, in its own
// process group (a Ctrl+C at the station's terminal reaches the station alone, which stops its
// children itself), ending with the thread that started it.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "result.h"

// An owned file descriptor, closed when it goes.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() { reset(); }
    int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct child {
    pid_t pid = -1;
    owned_fd input;   // the child's standard input
    owned_fd output;  // its standard output
    owned_fd errors;  // its standard error
};

// Starts `argv` (argv[0] a path) in the folder `cwd` with the station's environment. The child
// gets SIGTERM when the thread that started it ends, so a station that dies stops its runs at
// their next safe point. Fails, with the system's reason, when it cannot start.
result<child> start_child(const std::vector<std::string>& argv, const std::string& cwd);

// The exit status of the child once it has ended (128 + the signal's number for a killed one);
// none while it runs. Reaps it.
std::optional<int> child_ended(pid_t pid);

// True while the child is stopped by a signal (SIGSTOP, SIGTSTP), as /proc tells.
bool child_stopped(pid_t pid);

// Sends SIGTERM (and SIGCONT, so a stopped child can serve it), waits up to `grace_ms` for the
// child to end, then SIGKILL; reaps it and gives its exit status.
int stop_child_process(pid_t pid, int grace_ms);

// The program to run: `given` when set, else `name` beside the station's own executable, else
// `name` on PATH; "" when none is found.
std::string find_program(const std::string& given, const std::string& name);
