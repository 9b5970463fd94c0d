// Opening the files that commands name. A path may name anything: a folder opens but gives no
// bytes, a FIFO with no writer (or reader) makes open() wait forever, a device file may never
// end. Only what can be read to its end, a regular file, is taken as a file to read.
#include <cstdio>

#include "bootlink.h"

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
