// Finding, opening and classifying the device (discovery.cpp).
#pragma once
#include <hidapi.h>

#include "devices.h"

// Keeps the device selectors (--serial, --port, --path) for every search of the run, those after a
// link reset included, and starts the run's searches afresh. Call once, before the connection
// loop.
void select_devices(const device_selectors& selectors);

// Waits for a matching device (one the profile accepts, matching every selector, not held by
// another process), opens it by its path, takes its lock and classifies it. Gives the accepted
// device or nullptr; link_state tells the outcome (LINK_CONNECTED, LINK_RESET, or LINK_SEARCH for
// a wrong mode). A device in the wrong mode sends the next search to the next matching device.
hid_device* discover_device();

// Reads the product string and looks for "BL" in its first 32 bytes; sets in_bootloader.
bool detect_mode(hid_device* device);
