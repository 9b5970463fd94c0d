// The reference of the station's idle figures: a program linked as flashlink_station is (the same
// shared libraries, loaded even where nothing here calls them) that runs the station's own bus
// watcher and nothing else, listing the bus at the station's rate until it is killed. What the
// station uses beyond it while idle is its own doing; what this uses, any station that watches
// the bus by listing it pays.
#include <unistd.h>

#include <vector>

#include "device_watcher.h"

int main() {
    const device_watcher watcher([](const std::vector<listed_device>&) {});
    for (;;)
        ::pause();
}
