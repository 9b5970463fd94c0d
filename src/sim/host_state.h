// What the parts of the umockdev host share: the host, one slot per device and one hidraw node
// per appearance of a device in the testbed, and the calls each part offers the others.
// Internal to sim_host; its users see umockdev_host.h only. `sim_host::lock` guards all of it
// but the testbed's tree, which `sim_host::testbed_lock` guards.
#pragma once
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_model.h"
#include "umockdev_host.h"

using sim_clock = std::chrono::steady_clock;

// One input report for the child, or a read fault that takes its place.
struct sim_input {
    bool is_fault = false;
    sim_read_fault fault = sim_read_fault::fail;
    sim_report bytes{};
};

// One appearance of a device in the testbed: a hidraw node with its pty and handler. A device
// that is unplugged and plugged again gets a new node; the old one keeps failing for the child
// that still holds it open.
struct sim_node {
    int device = 0;
    std::string devnode;                   // "/dev/hidrawN"
    std::vector<std::string> sysfs_paths;  // the node's sysfs tree, hidraw node first
    UMockdevIoctlBase* handler = nullptr;
    UMockdevTestbed* lane = nullptr;  // its device's lane, whose thread runs the handler
    std::string socket_link;          // the lane's socket for the node, under the host's root
    int master = -1;  // pty master: a token byte per queued input report makes poll() see input
    int slave = -1;   // our own end of the pty, to take tokens back out
    bool removed = false;
    bool sysfs_gone = false;  // its sysfs tree has been taken out of the testbed
    std::size_t tokens = 0;
    std::deque<sim_input> queue;
    UMockdevIoctlClient* pending_read = nullptr;
    UMockdevIoctlClient* pending_write = nullptr;  // held by a device that takes no report
    sim_host* host = nullptr;
};

// A device under its index: its model, its current node and the faults set on it.
struct sim_slot {
    // umockdev answers every node of one testbed on that testbed's single worker thread, one
    // request at a time, and a written report takes two round trips with the child: units
    // programmed at once would queue behind each other there, as no USB bus makes them. So each
    // device has a testbed of its own, a lane, whose worker serves only this device's nodes; the
    // node's socket is linked into the host's testbed, where the child looks for it.
    UMockdevTestbed* lane = nullptr;
    device_model model;
    sim_node* node = nullptr;  // the current node; null while unplugged
    int write_failures = 0;
    bool writes_hang = false;
    int read_faults = 0;
    sim_read_fault read_fault_kind = sim_read_fault::fail;
    bool silent = false;
    std::deque<sim_report> scripted;
    std::chrono::milliseconds answer_delay{0};
    sim_responder responder;  // when set, it takes the reports in place of the model
    int unplug_after = -1;
    int hid_check_failures = 0;
    int appearances = 0;  // nodes made so far; each sorts before the one before it
    std::string port;     // USB port, "BUS-P[.P]..."; the same for every appearance
};

// A device restarting after "Rbt": its appearance `node` leaves at `due`, and then comes back
// `delay` later, in `mode`.
struct sim_restart {
    sim_node* node = nullptr;
    sim_mode mode = sim_mode::main;
    std::chrono::milliseconds delay{0};
    sim_clock::time_point due;  // of the leaving, then of the coming back
    bool left = false;
};

// An answer waiting for its time.
struct sim_timed_input {
    sim_clock::time_point due;
    std::uint64_t order = 0;  // keeps answers due at the same time in the order they were given
    sim_node* node = nullptr;
    sim_input input;
};

struct sim_host {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex lock;
    std::condition_variable wake;
    // umockdev's testbed is not safe against a device added on one thread while another is taken
    // away on another (both make and remove folders and links under the same root): every change
    // to the testbed's tree holds this. Never taken together with `lock`.
    std::mutex testbed_lock;
    std::vector<std::unique_ptr<sim_node>> nodes;
    std::vector<std::unique_ptr<sim_slot>> slots;
    std::vector<sim_timed_input> timers;
    std::vector<sim_node*> removals;  // nodes whose sysfs tree is still to be taken away
    std::vector<sim_restart> restarts;
    std::uint64_t next_order = 0;
    int next_hidraw = 0;
    bool stopping = false;
    std::thread pump;
    std::vector<sim_wire_report> written;
    std::vector<std::pair<int, sim_clock::time_point>> failed;
};

// The slot of `device`, or null for an index that was never plugged. Lock held.
inline sim_slot* host_find_slot(const sim_host& host, int device) {
    if (device < 0 || static_cast<std::size_t>(device) >= host.slots.size()) return nullptr;
    return host.slots[static_cast<std::size_t>(device)].get();
}

// hidraw_node.cpp: the node's side of the child's open, read, write and ioctl.

// Takes the pty the testbed made for node.devnode and opens our own end of it. False, with a
// message on stderr, when the testbed has none. Testbed lock held.
bool node_open_pty(sim_host& host, sim_node& node);
// Answers the child's read(), write() and ioctl() on the node from now on, on the thread of
// node.lane. Testbed lock held.
bool node_attach_handlers(sim_host& host, sim_node& node);
// Hands an input report to a waiting read, or queues it where poll() sees it. Lock held.
void node_push_input(sim_node& node, const sim_input& input);
// A read that waits, if any, fails with `error`. Lock held.
void node_fail_pending_read(sim_node& node, int error);
// A write the device holds, if any, fails with `error`. Lock held.
void node_fail_pending_write(sim_node& node, int error);
// The node's name stops opening, as a device file whose device is gone: a program that listed the
// device just before must not get a node that opens and then fails the HID check (HIDAPI 0.13's
// open then loses its reason, and the memory holding it). The name stays in the testbed, leading
// to a socket, which open() refuses with ENXIO: without it the child's open would fall through to
// the machine's own /dev. Again after umockdev took the device away, which removes the name.
void node_close_name(const sim_node& node);
// Every open, read and write fails from now on as on a device that is gone; a reader waiting in
// poll() wakes up. Input already queued is dropped, or with `keep_input` still read first, as a
// hidraw node gives the reports it holds before it fails. Lock held.
void node_fail_as_gone(sim_node& node, bool keep_input = false);
// Detaches the handlers and closes our end of the pty, once the pump has stopped.
void node_release(sim_node& node);

// fault_injection.cpp: what the faults set on a slot make of the child's writes and the model's
// answers. Lock held for each.

// True when this write is to fail (and counts it).
bool fault_take_write_failure(sim_slot& slot);
// What the child reads for one answer of the model, and how late; none from a silent device.
struct sim_shaped_answer {
    sim_input input;
    std::chrono::milliseconds delay{0};
};
std::optional<sim_shaped_answer> fault_shape_answer(sim_slot& slot, const sim_answer& answer);
// True when the report just taken is the last before the device vanishes.
bool fault_unplug_due(sim_slot& slot);

// device_lifecycle.cpp: plugging, vanishing and the pump thread that delivers late answers.

// The node's device vanishes; the pump takes its sysfs tree away outside the lock. Lock held.
void host_mark_removed(sim_host& host, sim_node& node, bool keep_input = false);
// The node's device restarts in `mode` (sim_restart): it leaves after `leave_after`, once the
// answers given with the request are queued. Lock held.
void host_schedule_restart(sim_host& host, sim_node& node, sim_mode mode,
                           std::chrono::milliseconds leave_after);
// `input` reaches the node after `delay` (at once when it is 0). Lock held.
void host_schedule_input(sim_host& host, sim_node& node, const sim_input& input,
                         std::chrono::milliseconds delay);
