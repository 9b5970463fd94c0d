// The life cycle of the umockdev host and its devices: the testbed, plugging, vanishing and
// coming back, and the pump thread that delivers late answers, takes the sysfs trees of vanished
// devices away and restarts devices after "Rbt".
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "host_state.h"
#include "sysfs_description.h"

namespace {

// HIDAPI finds the device of an open handle by the real device number of the pty (fstat is not
// intercepted): makes the node's sysfs entry carry that number. Testbed lock held.
void publish_device_number(sim_host& host, const sim_node& node, int hidraw) {
    struct stat info {};
    if (fstat(node.slave, &info) != 0) return;
    const std::string& hidraw_path = node.sysfs_paths.front();
    const unsigned major_number = major(info.st_rdev);
    const unsigned minor_number = minor(info.st_rdev);
    const std::string numbers = std::to_string(major_number) + ":" + std::to_string(minor_number);
    umockdev_testbed_set_attribute(host.testbed, hidraw_path.c_str(), "dev", numbers.c_str());
    umockdev_testbed_set_property(host.testbed, hidraw_path.c_str(), "MAJOR",
                                  std::to_string(major_number).c_str());
    umockdev_testbed_set_property(host.testbed, hidraw_path.c_str(), "MINOR",
                                  std::to_string(minor_number).c_str());
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path char_dir = fs::path(host.root) / "sys/dev/char";
    fs::create_directories(char_dir, ignored);
    fs::remove(char_dir / numbers, ignored);
    fs::create_symlink(fs::path("../..") / hidraw_path.substr(5), char_dir / numbers, ignored);
    const fs::path node_entry =
        fs::path(host.root) / "dev/.node" / ("hidraw" + std::to_string(hidraw));
    if (fs::is_symlink(node_entry, ignored) || fs::exists(node_entry, ignored)) {
        fs::remove(node_entry, ignored);
        fs::create_symlink("c" + numbers, node_entry, ignored);
    }
}

// A new lane: a testbed of its own, whose worker thread will serve one device's nodes. Making a
// testbed points UMOCKDEV_DIR at it; the variable keeps naming the host's. Testbed lock held.
UMockdevTestbed* lane_start(const sim_host& host) {
    UMockdevTestbed* lane = umockdev_testbed_new();
    g_setenv("UMOCKDEV_DIR", host.root.c_str(), TRUE);
    return lane;
}

// Ends a lane and takes its folder away, once no node of it is attached.
void lane_end(UMockdevTestbed* lane) {
    if (lane == nullptr) return;
    gchar* root = umockdev_testbed_get_root_dir(lane);
    const std::string folder = root;
    g_free(root);
    g_object_unref(lane);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Adds a node for the slot's device to the testbed. Called without the lock.
bool add_node(sim_host& host, int device) {
    sim_usb_identity identity;
    sim_node* previous = nullptr;
    UMockdevTestbed* lane = nullptr;
    {
        std::lock_guard guard(host.lock);
        sim_slot& slot = *host.slots[static_cast<std::size_t>(device)];
        identity.product_id = slot.model.product_id;
        identity.product = model_product_string(slot.model);
        identity.serial = slot.model.serial;
        identity.port = slot.port;
        // The folder sorts by the device index, so devices list in the order of their index;
        // then it counts down with each appearance, so a device that comes back is listed
        // before its old appearance while both exist.
        char folder[32];
        std::snprintf(folder, sizeof(folder), "1-%04d.%03d", device + 1,
                      999 - slot.appearances++ % 1000);
        identity.folder = folder;
        identity.device_number = device + 2;
        identity.hidraw = host.next_hidraw++;
        previous = slot.node;
        lane = slot.lane;
    }
    const sim_sysfs_tree tree = sim_sysfs_description(identity);
    auto node = std::make_unique<sim_node>();
    node->device = device;
    node->host = &host;
    node->lane = lane;
    node->devnode = "/dev/hidraw" + std::to_string(identity.hidraw);
    node->sysfs_paths = tree.paths;

    std::unique_lock tree_guard(host.testbed_lock);
    // The handlers first: a program that lists the device as soon as its sysfs entry is there
    // must find its node answering, or its open fails as on a node that is no HID device.
    if (!node_attach_handlers(host, *node)) return false;
    GError* error = nullptr;
    for (const std::string* record : {&tree.parents, &tree.node}) {
        if (!umockdev_testbed_add_from_string(host.testbed, record->c_str(), &error)) {
            std::fprintf(stderr, "sim: cannot add device: %s\n", error ? error->message : "?");
            g_clear_error(&error);
            return false;
        }
    }
    if (!node_open_pty(host, *node)) return false;
    publish_device_number(host, *node, identity.hidraw);
    tree_guard.unlock();
    std::lock_guard guard(host.lock);
    // The appearance it replaces goes only now, so that a search never finds the device missing.
    if (previous != nullptr) host_mark_removed(host, *previous);
    host.slots[static_cast<std::size_t>(device)]->node = node.get();
    host.nodes.push_back(std::move(node));
    return true;
}

// Takes the sysfs trees of vanished devices out of the testbed. Called without the lock; each
// node is taken from the list by exactly one caller.
void flush_removals(sim_host& host) {
    std::unique_lock guard(host.lock);
    while (!host.removals.empty()) {
        sim_node* node = host.removals.front();
        host.removals.erase(host.removals.begin());
        guard.unlock();
        {
            std::lock_guard tree_guard(host.testbed_lock);
            // Child first: each level has its own bus and class links to take away.
            // The removal takes a device's node name away with it; the name already leads to
            // the refusing socket and must keep doing so, or an open in between would fall
            // through to the machine's own /dev. So the device forgets its name first.
            for (const std::string& path : node->sysfs_paths) {
                gchar* name = umockdev_testbed_get_property(host.testbed, path.c_str(), "DEVNAME");
                if (name != nullptr &&
                    (name == node->devnode || "/dev/" + std::string(name) == node->devnode))
                    umockdev_testbed_set_property(host.testbed, path.c_str(), "DEVNAME",
                                                  "/dev/flashlink-sim-removed");
                g_free(name);
                umockdev_testbed_remove_device(host.testbed, path.c_str());
            }
            node_close_name(*node);  // in case the removal took the name away all the same
        }
        guard.lock();
        node->sysfs_gone = true;
        host.wake.notify_all();
    }
}

// The restart whose next step comes first, of those that may take it: a device comes back only
// once the sysfs tree of the appearance that left is gone. Lock held.
std::vector<sim_restart>::iterator next_restart(sim_host& host) {
    auto next = host.restarts.end();
    for (auto it = host.restarts.begin(); it != host.restarts.end(); ++it) {
        if (it->left && !it->node->sysfs_gone) continue;
        if (next == host.restarts.end() || it->due < next->due) next = it;
    }
    return next;
}

// Takes the restart's next step: the device leaves, or comes back. Lock held by `guard`, which
// bringing the device back gives up for a while.
void step_restart(sim_host& host, std::unique_lock<std::mutex>& guard,
                  std::vector<sim_restart>::iterator it) {
    sim_restart restart = *it;
    host.restarts.erase(it);
    const int device = restart.node->device;
    sim_slot& slot = *host.slots[static_cast<std::size_t>(device)];
    if (!restart.left) {
        // Gone or replaced meanwhile by other means: nothing is left to restart.
        if (restart.node->removed || slot.node != restart.node) return;
        host_mark_removed(host, *restart.node, true);
        restart.left = true;
        restart.due = sim_clock::now() + restart.delay;
        host.restarts.push_back(restart);
        return;
    }
    if (slot.node != nullptr) return;
    model_set_mode(slot.model, restart.mode);
    guard.unlock();
    add_node(host, device);
    guard.lock();
}

// Restarts of `device` still under way are called off. Lock held.
void drop_restarts(sim_host& host, int device) {
    std::erase_if(host.restarts,
                  [device](const sim_restart& restart) { return restart.node->device == device; });
}

// Delivers delayed answers, takes the sysfs trees of vanished devices away and restarts devices.
void pump_loop(sim_host& host) {
    std::unique_lock guard(host.lock);
    while (!host.stopping) {
        if (!host.removals.empty()) {
            guard.unlock();
            flush_removals(host);
            guard.lock();
            continue;
        }
        const auto restart = next_restart(host);
        if (host.timers.empty() && restart == host.restarts.end()) {
            host.wake.wait(guard);
            continue;
        }
        auto next = std::min_element(host.timers.begin(), host.timers.end(),
                                     [](const sim_timed_input& a, const sim_timed_input& b) {
                                         return a.due != b.due ? a.due < b.due : a.order < b.order;
                                     });
        // An answer due at the same time goes first: it may be the one a leaving device waits for.
        if (restart != host.restarts.end() &&
            (next == host.timers.end() || restart->due < next->due)) {
            if (restart->due > sim_clock::now()) {
                const sim_clock::time_point due = restart->due;  // a copy, as below
                host.wake.wait_until(guard, due);
                continue;
            }
            step_restart(host, guard, restart);
            continue;
        }
        if (next->due > sim_clock::now()) {
            // A copy: wait_until reads the time again after each wake, and a timer added meanwhile
            // may have moved the vector's elements.
            const sim_clock::time_point due = next->due;
            host.wake.wait_until(guard, due);
            continue;
        }
        const sim_timed_input item = *next;
        host.timers.erase(next);
        node_push_input(*item.node, item.input);
    }
}

}  // namespace

void host_mark_removed(sim_host& host, sim_node& node, bool keep_input) {
    if (node.removed) return;
    node_fail_as_gone(node, keep_input);
    host.slots[static_cast<std::size_t>(node.device)]->node = nullptr;
    host.removals.push_back(&node);
    host.wake.notify_all();
}

void host_schedule_input(sim_host& host, sim_node& node, const sim_input& input,
                         std::chrono::milliseconds delay) {
    if (delay.count() <= 0) {
        node_push_input(node, input);
        return;
    }
    host.timers.push_back({sim_clock::now() + delay, host.next_order++, &node, input});
    host.wake.notify_all();
}

void host_schedule_restart(sim_host& host, sim_node& node, sim_mode mode,
                           std::chrono::milliseconds leave_after) {
    const sim_slot& slot = *host.slots[static_cast<std::size_t>(node.device)];
    host.restarts.push_back(
        {&node, mode, slot.model.reboot_delay, sim_clock::now() + leave_after, false});
    host.wake.notify_all();
}

void sim_host_deleter::operator()(sim_host* host) const {
    {
        std::lock_guard guard(host->lock);
        host->stopping = true;
        for (auto& node : host->nodes) {
            node_fail_pending_read(*node, EIO);
            node->removed = true;
        }
    }
    host->wake.notify_all();
    if (host->pump.joinable()) host->pump.join();
    for (auto& node : host->nodes)
        node_release(*node);
    for (auto& slot : host->slots)
        lane_end(slot->lane);
    g_object_unref(host->testbed);
    std::error_code ignored;
    std::filesystem::remove_all(host->root, ignored);
    delete host;
}

sim_host_ptr sim_host_start() {
    sim_host_ptr host(new sim_host);
    host->testbed = umockdev_testbed_new();
    if (host->testbed == nullptr) return nullptr;
    gchar* root = umockdev_testbed_get_root_dir(host->testbed);
    host->root = root;
    g_free(root);
    host->pump = std::thread(pump_loop, std::ref(*host));
    return host;
}

std::vector<std::string> sim_child_environment(const sim_host& host) {
    return {"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + host.root,
            // A sanitizer build of the child must accept the preload in front of its runtime.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

std::string sim_root_dir(const sim_host& host) {
    return host.root;
}

namespace {
// True for a USB port location "BUS-P[.P]...": numbers, the bus first.
bool valid_port(const std::string& port) {
    const auto dash = port.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == port.size()) return false;
    bool digit_before = false;
    for (std::size_t i = 0; i < port.size(); ++i) {
        const char c = port[i];
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digit_before) return false;
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}
}  // namespace

int sim_plug(sim_host& host, const sim_device_setup& setup) {
    int device = 0;
    if (!setup.port.empty() && !valid_port(setup.port)) return -1;
    UMockdevTestbed* lane = nullptr;
    {
        std::lock_guard tree_guard(host.testbed_lock);
        lane = lane_start(host);
    }
    if (lane == nullptr) return -1;
    {
        std::lock_guard guard(host.lock);
        auto slot = std::make_unique<sim_slot>();
        slot->lane = lane;
        slot->model.product_id = setup.product_id;
        slot->model.product_override = setup.product;
        if (!setup.app_version.empty()) slot->model.app_version = setup.app_version;
        slot->model.app_valid = setup.app_valid;
        slot->model.reboot_delay = setup.reboot_delay;
        model_set_mode(slot->model, setup.mode);
        const std::string number = std::to_string(host.slots.size() + 1);
        slot->model.serial = setup.serial.empty() ? "SIM000" + number : setup.serial;
        slot->port = setup.port.empty() ? "1-" + number : setup.port;
        host.slots.push_back(std::move(slot));
        device = static_cast<int>(host.slots.size()) - 1;
    }
    if (!add_node(host, device)) return -1;
    return device;
}

// Returns once the device's sysfs tree is gone (the pump thread may be the one taking it away).
void sim_unplug(sim_host& host, int device) {
    sim_node* node = nullptr;
    {
        std::lock_guard guard(host.lock);
        sim_slot* slot = host_find_slot(host, device);
        if (slot == nullptr) return;
        drop_restarts(host, device);
        if (slot->node == nullptr) return;
        node = slot->node;
        host_mark_removed(host, *node);
    }
    flush_removals(host);
    std::unique_lock guard(host.lock);
    host.wake.wait(guard, [&] { return node->sysfs_gone; });
}

void sim_replug(sim_host& host, int device, sim_mode mode) {
    {
        std::lock_guard guard(host.lock);
        sim_slot* slot = host_find_slot(host, device);
        if (slot == nullptr) return;
        drop_restarts(host, device);
        model_set_mode(slot->model, mode);
    }
    add_node(host, device);
    flush_removals(host);
}

bool sim_plugged(const sim_host& host, int device) {
    std::lock_guard guard(host.lock);
    const sim_slot* slot = host_find_slot(host, device);
    return slot != nullptr && slot->node != nullptr;
}

void sim_with_model(sim_host& host, int device, const std::function<void(device_model&)>& action) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) action(slot->model);
}
