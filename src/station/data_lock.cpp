#include "data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {
// The pid the holder wrote, as it wrote it; "" when the file holds none yet.
std::string holder_of(int fd) {
    std::array<char, 32> text{};
    const ssize_t got = ::pread(fd, text.data(), text.size() - 1, 0);
    if (got <= 0) return "";
    std::string pid(text.data(), static_cast<std::size_t>(got));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : "";
}
}  // namespace

result<owned_fd> lock_data_folder(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / data_lock_file;
    owned_fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return failure{"cannot open " + file.string() + ": " + std::strerror(errno)};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return failure{"cannot lock " + file.string() + ": " + std::strerror(errno)};
        }
        const std::string pid = holder_of(fd.get());
        return failure{"the data folder " + folder.string() + " is in use by " +
                       (pid.empty() ? std::string("another process") : "process " + pid)};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return failure{"cannot write " + file.string() + ": " + std::strerror(errno)};
    }
    return fd;
}
