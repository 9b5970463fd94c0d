// The exclusive lock of a device (device_lock.cpp).
#pragma once

struct device_lock_result {
    bool taken = false;  // false: another process holds the device
    long holder = 0;     // that process's id when it can be known, else 0
};

// Takes the exclusive lock of the device at `path` (HIDAPI's path) for this process, giving up any
// lock held before: flock on the hidraw node on Linux, a named mutex from the path on Windows. A
// lock that cannot be set up at all (a node this process may not open by itself) counts as taken.
device_lock_result take_device_lock(const char* path);

// Gives the lock back; nothing when none is held. The process's end gives it back too.
void release_device_lock();
