// Hosts simulated Brantix devices for a child program through umockdev: the real, unmodified
// libhidapi-hidraw in the child enumerates, opens, writes to and reads from them. Each device is
// a device_model behind a umockdev ioctl/read/write handler on a pty node. Faults can be set
// before the child starts and while it runs; every report written is recorded with its time.
// All functions are safe to call from any thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"

struct sim_host;
struct sim_host_deleter {
    void operator()(sim_host* host) const;
};
using sim_host_ptr = std::unique_ptr<sim_host, sim_host_deleter>;

// How a device looks when it is plugged.
struct sim_device_setup {
    std::uint16_t product_id = sim_default_product_id;
    sim_mode mode = sim_mode::bootloader;
    std::string product;      // product string; empty gives "Brantix BL" / "Brantix Device"
    std::string serial;       // USB serial number; empty gives "SIM000N" (N = index + 1)
    std::string port;         // USB port as "BUS-P[.P]..."; empty gives "1-N" (N = index + 1)
    std::string app_version;  // main firmware's "Red" text; empty gives sim_main_version
    bool app_valid = true;    // false: "Rbt" restarts the bootloader, never the application
    // Off the bus after "Rbt" in the bootloader; sim_reboot_off: the device stays.
    std::chrono::milliseconds reboot_delay = sim_default_reboot_delay;
};

// A device in `mode` with `product_id` and the default product string.
inline sim_device_setup sim_setup(sim_mode mode,
                                  std::uint16_t product_id = sim_default_product_id) {
    sim_device_setup setup;
    setup.mode = mode;
    setup.product_id = product_id;
    return setup;
}

// One report as the child wrote it.
struct sim_wire_report {
    int device = 0;              // index given by sim_plug
    sim_report bytes{};          // the 64 report bytes, report id dropped
    std::size_t length = 0;      // bytes the child handed to write(); hid_write gives 65
    std::uint8_t report_id = 0;  // the first byte written
    std::chrono::steady_clock::time_point time;
};

enum class sim_read_fault {
    fail,   // the read fails with EIO (hid_read gives -1)
    empty,  // the read gives 0 bytes
};

// Creates the testbed (no device yet). Null when umockdev cannot set it up.
sim_host_ptr sim_host_start();

// Environment entries ("NAME=value") a child needs to see the hosted devices.
std::vector<std::string> sim_child_environment(const sim_host& host);

// Root folder of the testbed (UMOCKDEV_DIR).
std::string sim_root_dir(const sim_host& host);

// Plugs a new device; gives its index (0, 1, ...), or -1 (also for a port not of the form
// "BUS-P[.P]..."). Devices enumerate in the order of their index. The device keeps its serial
// number and USB port through every unplug and replug.
int sim_plug(sim_host& host, const sim_device_setup& setup);

// The device vanishes: a pending read fails with EIO, later writes with ENODEV, and it leaves
// the enumeration. Its model (flash, records) is kept for sim_replug. A restart under way (see
// below) is called off: the device stays away.
void sim_unplug(sim_host& host, int device);

// The device comes back under the same index and place in the enumeration, in `mode`. A device
// still plugged re-enumerates without a gap: the new appearance is listed (first) before the old
// one goes, so a search never finds it missing. Unplug first to have a gap. A restart under way
// is called off.
void sim_replug(sim_host& host, int device, sim_mode mode);

// "Rbt" taken in bootloader mode restarts the device on its own (device_model::reboot_delay): once
// its answer is queued it leaves the bus, as sim_unplug, except that the answers already queued
// can still be read from the old node, as from a hidraw node whose device has gone; after the
// delay it comes back as sim_replug brings it, in main mode or (no valid application) in bootloader
// mode. A device that vanishes otherwise meanwhile (a fault, sim_unplug) does not come back.

// True while the device is plugged.
bool sim_plugged(const sim_host& host, int device);

// The next `count` writes fail with EIO (count < 0: every write fails until set again; 0: none).
void sim_fail_writes(sim_host& host, int device, int count);

// The device takes no more reports, as a hung device: each write waits, neither taken nor
// refused, until the device vanishes (then it fails with ENODEV) or the host ends.
void sim_hang_writes(sim_host& host, int device);

// The device's next `count` answers arrive as failed (EIO) or empty reads instead.
void sim_fail_reads(sim_host& host, int device, int count, sim_read_fault kind);

// A silent device takes every report but never answers.
void sim_set_silent(sim_host& host, int device, bool silent);

// Answers to use, in order, in place of the model's next answers (reports the model does not
// answer take none from the queue).
void sim_script_answers(sim_host& host, int device, const std::vector<sim_report>& answers);

// What a device does with one report when a responder stands in for its model.
struct sim_response {
    bool fail = false;    // the write fails (EIO) and the report is not recorded
    bool vanish = false;  // the device vanishes instead (the write fails with ENODEV)
    std::vector<sim_answer> answers;
};
using sim_responder = std::function<sim_response(std::span<const std::uint8_t, 64> report)>;

// The device's reports go to `responder` instead of its model (an empty one gives them back to
// the model). It runs under the host's lock: it must not call the sim_* functions.
void sim_set_responder(sim_host& host, int device, sim_responder responder);

// Every answer is sent this much later than the model gives it.
void sim_set_answer_delay(sim_host& host, int device, std::chrono::milliseconds delay);

// Queues an input report now, as if the device had sent it unasked (stale input).
void sim_inject_input(sim_host& host, int device, const sim_report& report);

// The device vanishes right after it has taken `count` more reports (count < 0: never).
void sim_unplug_after_reports(sim_host& host, int device, int count);

// The node's next `count` HID checks (the report descriptor's size asked for) fail with ENODEV,
// as on a node whose device is coming up or going away: it opens, but is not a HID device yet.
void sim_fail_hid_checks(sim_host& host, int device, int count);

// Every report written so far (device < 0: to any device), in order.
std::vector<sim_wire_report> sim_written(const sim_host& host, int device = -1);

// Times of the write attempts that failed (injected failures and writes to a vanished device).
std::vector<std::chrono::steady_clock::time_point> sim_failed_writes(const sim_host& host,
                                                                     int device = -1);

// Input reports queued for the child and not read yet.
std::size_t sim_queued_input(const sim_host& host, int device);

// Forgets the wire record and the failed writes.
void sim_clear_record(sim_host& host);

// Runs `action` on the device's model under the host's lock (to set it up or inspect it).
void sim_with_model(sim_host& host, int device, const std::function<void(device_model&)>& action);
