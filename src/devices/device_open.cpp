// Opening a listed device through HIDAPI, past a fault of HIDAPI 0.13.
#include "devices.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

hid_device* open_device(const char* path, bool& not_hid) {
    not_hid = false;
#ifndef _WIN32
    // HIDAPI 0.13's hid_open_path, when the node opens but fails its HID check, frees its handle
    // and then stores the error in it: the heap is corrupted, and the program crashes soon after
    // or at once. So the same check is made here first, and a node that fails it never reaches
    // HIDAPI. A node that does not open at all is left to HIDAPI, whose reason then says why. A
    // device that leaves between HIDAPI's own open and its check still meets the fault: only a
    // HIDAPI that stores the error elsewhere closes that gap.
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        int descriptor_size = 0;
        const bool answers = ::ioctl(fd, HIDIOCGRDESCSIZE, &descriptor_size) >= 0;
        ::close(fd);
        if (!answers) {
            not_hid = true;
            return nullptr;
        }
    }
#endif
    return hid_open_path(path);
}
