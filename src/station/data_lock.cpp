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
    // A data folder on a read-only file system still takes its lock on the file a station made
    // there before (flock needs no write access); the record then reads the file as it stands.
    // Without that file there is nothing to lock, and nothing a second station could write.
    const bool read_only = fd.get() < 0 && errno == EROFS;
    if (read_only) fd = owned_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (read_only && fd.get() < 0 && errno == ENOENT) return owned_fd(-1);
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
    // The pid only tells a second station who holds the folder: a file system that is full or
    // read-only keeps the lock without it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (!read_only && ::ftruncate(fd.get(), 0) == 0)
        (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return fd;
}
