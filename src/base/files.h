// The files that commands name (files.cpp).
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// An open file, closed when it goes out of scope.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens `path` for reading with `mode` when it names a regular file; empty otherwise (missing,
// unreadable, a folder, a FIFO, a device), without ever waiting for a writer.
file_ptr open_input_file(const char* path, const char* mode);

// Bytes in the open regular file `file` (0 when that can't be told); the position stays.
std::uint64_t file_size(std::FILE* file);

// Creates or empties `path` for binary writing; empty when that fails, and for a FIFO that
// nobody reads (never waits for a reader).
file_ptr create_output_file(const char* path);

// Why `path` does not open as open_input_file opens it, in a few words: the system's reason
// ("No such file or directory") or what the path names instead of a regular file.
std::string input_file_problem(const char* path);

// Says on standard error that `command` could not open its file, and why: "Vrf: cannot open
// PATH: REASON" followed by `consequence` (e.g. "; nothing was verified"). An empty path is
// said to be missing from the command line.
void say_input_not_opened(std::string_view command, const char* path,
                          std::string_view consequence = {});

// Says on standard error that `command` could not create `path`: `error_number` is the errno
// the failed creation left.
void say_output_not_created(std::string_view command, const char* path, int error_number);
