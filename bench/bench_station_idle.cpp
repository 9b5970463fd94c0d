// The reference of the station's idle figures: a program linked as flashlink_station is (the same
// shared libraries, loaded even where nothing here calls them) that runs the station's bus
// watcher listing the bus at every look, as the station did before it looked at the bus's
// fingerprint first, and nothing else, until it is killed. The station against it shows what
// listing only on a change saves; its memory is what any program linked alike holds.
#include <unistd.h>

#include <vector>

#include "device_watcher.h"

int main() {
    const device_watcher watcher([](const std::vector<listed_device>&) {},
                                 listing_rate::every_period);
    for (;;)
        ::pause();
}
