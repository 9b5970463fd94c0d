// A child process driven as a front end drives the program: pipes on its standard input and
// output, lines written, the output read until an expected text with a time limit. The child is
// killed and reaped when its record goes away, and dies with the process that started it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using child_clock = std::chrono::steady_clock;

struct child_process {
    pid_t pid = -1;
    int input = -1;                     // write end of the child's standard input
    int output_fd = -1;                 // read end of the child's standard output
    std::string output;                 // everything read so far, binary-safe (zero bytes kept)
    std::size_t cursor = 0;             // where the next read starts looking
    int errors_fd = -1;                 // read end of the child's standard error, when captured
    std::string errors;                 // everything read from standard error so far
    std::optional<int> status;          // exit status once reaped (128 + signal for a killed child)
    child_clock::time_point last_read;  // when the latest output arrived

    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    ~child_process();
};

// Where the child's standard error goes: this process's own, or a pipe read into `errors` while
// the output is read (and still copied to this process's standard error, so that diagnostics
// and sanitizer reports of the child stay in the log), or a pseudo-terminal read the same way,
// as a person's screen (raw output: what the child writes arrives as it is, "\n" not made
// "\r\n").
enum class child_errors { inherited, captured, terminal };

// What the child's standard input is: a pipe, as a front end gives it, or a pseudo-terminal, as
// when a person types (canonical lines, no echo; `input` is then its master side, and closing
// it is the end of input for the child). Standard output is a pipe either way.
enum class child_input { pipe, terminal };

// Starts `argv` (argv[0] is a path, or a name looked up in PATH) with the current environment
// plus `extra_environment` ("NAME=value", replacing entries of the same name). The child starts
// with SIGPIPE at its default, as from a shell. pid stays -1 when it cannot start.
child_process start_process(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_environment = {},
                            child_errors errors = child_errors::inherited,
                            child_input input = child_input::pipe);

// Writes `bytes` as they are; false once the child no longer reads.
bool send_text(child_process& child, std::string_view bytes);

// Writes `line` and a newline.
bool send_line(child_process& child, std::string_view line);

// Closes the child's standard input (end of file for it).
void close_stdin(child_process& child);

// Waits until `text` appears after the cursor: gives the output from the cursor up to and
// including `text` and moves the cursor behind it. Nothing (the cursor stays) when the time runs
// out or the output ends first. last_read then tells when the read that completed it returned.
std::optional<std::string> try_read_until(child_process& child, std::string_view text,
                                          std::chrono::milliseconds timeout);

// Waits until `text` is anywhere in the captured standard error: true, or false after `timeout`
// or once standard error has ended. Standard output keeps flowing meanwhile.
bool wait_for_errors(child_process& child, std::string_view text,
                     std::chrono::milliseconds timeout);

// Reads whatever comes during `duration` (or until the output ends); gives the output from the
// cursor on and moves the cursor to the end.
std::string read_for(child_process& child, std::chrono::milliseconds duration);

// Takes in what is already in the pipe, without waiting.
void drain_output(child_process& child);

// Output after the cursor.
std::string pending_output(const child_process& child);

// Waits up to `timeout` for the child to end by itself, keeping its output flowing; its exit
// status, or nothing. Once it has ended, what it left in its pipes is read.
std::optional<int> wait_exit(child_process& child, std::chrono::milliseconds timeout);

// True while the child runs.
bool child_running(child_process& child);

// Kills (SIGKILL) and reaps the child if it still runs; closes the pipes. Safe to call twice.
void stop_child(child_process& child);

// `text` with line ends shown as "\n" plus a break and other bytes outside printable ASCII as
// "\xNN", for messages.
std::string printable(std::string_view text);
