// One process per device: an exclusive advisory lock tied to the device, taken right after the
// open and given up with the device. Two programs on one device would interleave their frames
// and corrupt its flash. The lock belongs to the process, so one that dies leaves none behind.
#include <string>

#include "device_lock.h"

#ifdef _WIN32
#include <windows.h>

namespace {
HANDLE held_mutex = nullptr;
}  // namespace

device_lock_result take_device_lock(const char* path) {
    release_device_lock();
    // A named mutex per device path; the path's backslashes are not allowed in the name.
    std::string name = std::string("Global\\flashlink-device-") + path;
    for (std::size_t i = std::string("Global\\").size(); i < name.size(); ++i) {
        if (name[i] == '\\') name[i] = '/';
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return {true, 0};  // no lock to be had: the device is used unlocked
    const DWORD outcome = WaitForSingleObject(mutex, 0);
    if (outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED) {
        held_mutex = mutex;
        return {true, 0};
    }
    CloseHandle(mutex);
    return {false, 0};  // Windows does not tell who holds a mutex
}

void release_device_lock() {
    if (held_mutex == nullptr) return;
    ReleaseMutex(held_mutex);
    CloseHandle(held_mutex);
    held_mutex = nullptr;
}

#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {
int held_node = -1;

// The pid of the process holding a flock on the file with this device and inode, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 00:1a:1234 0 EOF"); 0 when it can't be told.
long flock_holder(const struct stat& node) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, place;
        long pid = 0;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiter, listed under the lock it waits for
        if (kind != "FLOCK" || !(fields >> advisory >> access >> pid >> place)) continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
            continue;
        if (inode == node.st_ino && makedev(major_number, minor_number) == node.st_dev) return pid;
    }
    return 0;
}
}  // namespace

device_lock_result take_device_lock(const char* path) {
    release_device_lock();
    const int node = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A node this process cannot open on its own (HIDAPI could) leaves the device unlocked
    // rather than unusable.
    if (node < 0) return {true, 0};
    if (flock(node, LOCK_EX | LOCK_NB) == 0) {
        held_node = node;
        return {true, 0};
    }
    device_lock_result result{errno != EWOULDBLOCK, 0};
    struct stat info {};
    if (!result.taken && fstat(node, &info) == 0) result.holder = flock_holder(info);
    close(node);
    return result;
}

void release_device_lock() {
    if (held_node < 0) return;
    close(held_node);
    held_node = -1;
}
#endif
