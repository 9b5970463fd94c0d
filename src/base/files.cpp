// Opening the files that commands name. A path may name anything: a folder opens but gives no
// bytes, a FIFO with no writer (or reader) makes open() wait forever, a device file may never
// end. Only what can be read to its end, a regular file, is taken as a file to read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base.h"

#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32

file_ptr open_input_file(const char* path, const char* mode) {
    return file_ptr{path != nullptr ? std::fopen(path, mode) : nullptr};
}

file_ptr create_output_file(const char* path) {
    return file_ptr{path != nullptr ? std::fopen(path, "wb") : nullptr};
}

#else

namespace {
// Opened without waiting (O_NONBLOCK), then read and written as usual.
file_ptr open_blocking(int fd, const char* mode) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    file_ptr file{fdopen(fd, mode)};
    if (!file) close(fd);
    return file;
}
}  // namespace

file_ptr open_input_file(const char* path, const char* mode) {
    if (path == nullptr) return nullptr;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    return open_blocking(fd, mode);
}

file_ptr create_output_file(const char* path) {
    if (path == nullptr) return nullptr;
    // A FIFO that nobody reads fails here (ENXIO) instead of holding the console.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return open_blocking(fd, "wb");
}

#endif

std::uint64_t file_size(std::FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || status.st_size < 0) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

namespace {
// The start of a file diagnostic, or the whole of it when the command line named no file.
std::string file_diagnostic(std::string_view command, std::string_view verb, const char* path) {
    std::string text(command);
    if (path == nullptr || *path == '\0') return text + ": no file named (" + text + " FILE)";
    text += ": cannot ";
    text += verb;
    text += " ";
    text += path;
    text += ": ";
    return text;
}

bool named(const char* path) {
    return path != nullptr && *path != '\0';
}
}  // namespace

std::string input_file_problem(const char* path) {
    if (!named(path)) return "no file named";
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) return error.message();
    switch (status.type()) {
        case fs::file_type::regular:
            break;
        case fs::file_type::directory:
            return "a folder, not a regular file";
        case fs::file_type::fifo:
            return "a FIFO, not a regular file";
        case fs::file_type::character:
        case fs::file_type::block:
            return "a device, not a regular file";
        default:
            return "not a regular file";
    }
    // A regular file that still did not open: most often one the user may not read.
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return std::strerror(errno);
    std::fclose(file);
    return "it could not be opened";
}

void say_input_not_opened(std::string_view command, const char* path,
                          std::string_view consequence) {
    std::string text = file_diagnostic(command, "open", path);
    if (named(path)) text += input_file_problem(path);
    text += consequence;
    print_diagnostic(text);
}

void say_output_not_created(std::string_view command, const char* path, int error_number) {
    std::string text = file_diagnostic(command, "create", path);
    // A FIFO that nobody reads is refused at once rather than waited on.
    if (named(path))
        text +=
            error_number == ENXIO ? "a FIFO that no process reads" : std::strerror(error_number);
    print_diagnostic(text);
}
