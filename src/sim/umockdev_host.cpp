#include "umockdev_host.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "profile.h"
#include "sysfs_description.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct input_entry {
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
    int master = -1;  // pty master: a token byte per queued input report makes poll() see input
    int slave = -1;   // our own end of the pty, to take tokens back out
    bool removed = false;
    bool sysfs_gone = false;  // its sysfs tree has been taken out of the testbed
    std::size_t tokens = 0;
    std::deque<input_entry> queue;
    UMockdevIoctlClient* pending_read = nullptr;
    sim_host* host = nullptr;
};

struct sim_slot {
    device_model model;
    sim_node* node = nullptr;  // the current node; null while unplugged
    int write_failures = 0;
    int read_faults = 0;
    sim_read_fault read_fault_kind = sim_read_fault::fail;
    bool silent = false;
    std::deque<sim_report> scripted;
    std::chrono::milliseconds answer_delay{0};
    int unplug_after = -1;
    int appearances = 0;  // nodes made so far; each sorts before the one before it
};

struct scheduled_input {
    clock_type::time_point due;
    std::uint64_t order = 0;
    sim_node* node = nullptr;
    input_entry entry;
};

}  // namespace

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
    std::vector<scheduled_input> timers;
    std::vector<sim_node*> removals;  // nodes whose sysfs tree is still to be taken away
    std::uint64_t next_order = 0;
    int next_hidraw = 0;
    bool stopping = false;
    std::thread pump;
    std::vector<sim_wire_report> written;
    std::vector<std::pair<int, clock_type::time_point>> failed;
};

namespace {

// Waits until the kernel has moved the token bytes to the pty's input side, so that a poll() in
// the child sees them as soon as the write or read that queued them returns.
void wait_tokens_visible(const sim_node& node) {
    for (int spin = 0; spin < 2000; ++spin) {
        int queued = 0;
        if (ioctl(node.slave, TIOCINQ, &queued) != 0) return;
        if (static_cast<std::size_t>(queued) >= node.tokens) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void add_token(sim_node& node) {
    const char token = 't';
    if (write(node.master, &token, 1) == 1) ++node.tokens;
    wait_tokens_visible(node);
}

void take_token(sim_node& node) {
    char token = 0;
    if (node.tokens > 0 && read(node.slave, &token, 1) == 1) --node.tokens;
}

void complete_read(UMockdevIoctlClient* client, const input_entry& entry) {
    if (entry.is_fault) {
        if (entry.fault == sim_read_fault::fail) {
            umockdev_ioctl_client_complete(client, -1, EIO);
        } else {
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        return;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(arg->data_len, 0)), 64);
    std::memcpy(arg->data, entry.bytes.data(), count);
    umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
}

// Hands an input report to a waiting read, or queues it with its token. Lock held.
void push_input(sim_node& node, const input_entry& entry) {
    if (node.removed) return;
    if (node.pending_read != nullptr) {
        UMockdevIoctlClient* client = node.pending_read;
        node.pending_read = nullptr;
        complete_read(client, entry);
        g_object_unref(client);
        return;
    }
    node.queue.push_back(entry);
    add_token(node);
}

// The node stops answering as a device that is gone. Lock held; the sysfs tree is taken away
// later by the pump thread, outside the lock.
void mark_removed(sim_host& host, sim_node& node) {
    if (node.removed) return;
    node.removed = true;
    if (node.pending_read != nullptr) {
        umockdev_ioctl_client_complete(node.pending_read, -1, EIO);
        g_object_unref(node.pending_read);
        node.pending_read = nullptr;
    }
    node.queue.clear();
    // A token that is never taken back: a reader waiting in poll() wakes up and reads the EIO.
    add_token(node);
    host.slots[static_cast<std::size_t>(node.device)]->node = nullptr;
    host.removals.push_back(&node);
    host.wake.notify_all();
}

void schedule_input(sim_host& host, sim_node& node, const input_entry& entry,
                    std::chrono::milliseconds delay) {
    if (delay.count() <= 0) {
        push_input(node, entry);
        return;
    }
    host.timers.push_back({clock_type::now() + delay, host.next_order++, &node, entry});
    host.wake.notify_all();
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<sim_node*>(data);
    sim_host& host = *node.host;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t length = static_cast<std::size_t>(std::max(arg->data_len, 0));
    const auto now = clock_type::now();

    std::lock_guard guard(host.lock);
    sim_slot& slot = *host.slots[static_cast<std::size_t>(node.device)];
    if (node.removed) {
        host.failed.emplace_back(node.device, now);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (slot.write_failures != 0) {
        if (slot.write_failures > 0) --slot.write_failures;
        host.failed.emplace_back(node.device, now);
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }

    // hidraw drops the report id byte in front of the report, as the kernel does.
    sim_wire_report record;
    record.device = node.device;
    record.length = length;
    record.report_id = length > 0 ? arg->data[0] : 0;
    record.time = now;
    if (length > 1)
        std::memcpy(record.bytes.data(), arg->data + 1, std::min<std::size_t>(length - 1, 64));
    host.written.push_back(record);

    for (const sim_answer& answer : model_receive(slot.model, record.bytes)) {
        if (slot.silent) continue;
        input_entry entry;
        entry.bytes = answer.bytes;
        if (!slot.scripted.empty()) {
            entry.bytes = slot.scripted.front();
            slot.scripted.pop_front();
        }
        if (slot.read_faults > 0) {
            --slot.read_faults;
            entry.is_fault = true;
            entry.fault = slot.read_fault_kind;
        }
        schedule_input(host, node, entry, answer.delay + slot.answer_delay);
    }
    if (slot.unplug_after > 0 && --slot.unplug_after == 0) {
        slot.unplug_after = -1;
        mark_removed(host, node);
    }
    umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<sim_node*>(data);
    std::lock_guard guard(node.host->lock);
    if (node.removed) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (!node.queue.empty()) {
        const input_entry entry = node.queue.front();
        node.queue.pop_front();
        take_token(node);
        complete_read(client, entry);
        return TRUE;
    }
    // A blocking read with nothing queued: it waits until the device answers.
    if (node.pending_read != nullptr) {
        umockdev_ioctl_client_complete(node.pending_read, -1, EINTR);
        g_object_unref(node.pending_read);
    }
    node.pending_read = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    return TRUE;
}

// Copies `bytes` into the memory the ioctl's pointer argument points to.
bool answer_pointer(UMockdevIoctlClient* client, const void* bytes, std::size_t size) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (target == nullptr) {
        g_clear_error(&error);
        return false;
    }
    std::memcpy(target->data, bytes, size);
    return true;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<sim_node*>(data);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::uint16_t product_id = 0;
    std::string name;
    bool removed = false;
    {
        std::lock_guard guard(node.host->lock);
        const device_model& model = node.host->slots[static_cast<std::size_t>(node.device)]->model;
        product_id = model.product_id;
        name = sim_hid_name(model_product_string(model));
        removed = node.removed;
    }
    if (removed) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (request == HIDIOCGRDESCSIZE) {
        const int size = sim_report_descriptor.size();
        const bool ok = answer_pointer(client, &size, sizeof(size));
        umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EFAULT);
        return TRUE;
    }
    if (request == HIDIOCGRDESC) {
        hidraw_report_descriptor descriptor{};
        descriptor.size = sim_report_descriptor.size();
        std::memcpy(descriptor.value, sim_report_descriptor.data(), sim_report_descriptor.size());
        const bool ok = answer_pointer(client, &descriptor, sizeof(descriptor));
        umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EFAULT);
        return TRUE;
    }
    if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info{};
        info.bustype = 3;  // BUS_USB
        info.vendor = static_cast<__s16>(brantix_vendor_id);
        info.product = static_cast<__s16>(product_id);
        const bool ok = answer_pointer(client, &info, sizeof(info));
        umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EFAULT);
        return TRUE;
    }
    if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWNAME(0)) &&
        _IOC_DIR(request) == _IOC_READ) {
        std::vector<char> text(_IOC_SIZE(request), '\0');
        if (!text.empty()) {
            std::strncpy(text.data(), name.c_str(), text.size() - 1);
        }
        const bool ok = text.empty() || answer_pointer(client, text.data(), text.size());
        const auto length = static_cast<glong>(std::min(text.size(), name.size() + 1));
        umockdev_ioctl_client_complete(client, ok ? length : -1, ok ? 0 : EFAULT);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

// Adds a node for the slot's device to the testbed. Called without the lock.
bool add_node(sim_host& host, int device) {
    sim_usb_identity identity;
    sim_node* previous = nullptr;
    {
        std::lock_guard guard(host.lock);
        sim_slot& slot = *host.slots[static_cast<std::size_t>(device)];
        identity.product_id = slot.model.product_id;
        identity.product = model_product_string(slot.model);
        identity.serial = slot.model.serial;
        // The hub port is the device index, so devices list in the order of their index; the
        // port behind it counts down with each appearance, so a device that comes back is
        // listed before its old appearance while both exist.
        identity.port =
            "1-" + std::to_string(device + 1) + "." + std::to_string(999 - slot.appearances++);
        identity.device_number = device + 2;
        identity.hidraw = host.next_hidraw++;
        previous = slot.node;
    }
    const sim_sysfs_tree tree = sim_sysfs_description(identity);
    auto node = std::make_unique<sim_node>();
    node->device = device;
    node->host = &host;
    node->devnode = "/dev/hidraw" + std::to_string(identity.hidraw);
    node->sysfs_paths = tree.paths;
    const std::string& hidraw_path = node->sysfs_paths.front();

    std::unique_lock tree_guard(host.testbed_lock);
    GError* error = nullptr;
    for (const std::string* record : {&tree.parents, &tree.node}) {
        if (!umockdev_testbed_add_from_string(host.testbed, record->c_str(), &error)) {
            std::fprintf(stderr, "sim: cannot add device: %s\n", error ? error->message : "?");
            g_clear_error(&error);
            return false;
        }
    }
    node->master = umockdev_testbed_get_dev_fd(host.testbed, node->devnode.c_str());
    if (node->master < 0) {
        std::fprintf(stderr, "sim: no pty for %s\n", node->devnode.c_str());
        return false;
    }
    fcntl(node->master, F_SETFD, FD_CLOEXEC);
    node->slave = ioctl(node->master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (node->slave < 0) {
        std::fprintf(stderr, "sim: no pty peer: %s\n", std::strerror(errno));
        return false;
    }
    // Raw mode: each token byte is input at once, with no echo and no line editing.
    termios mode{};
    if (tcgetattr(node->slave, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(node->slave, TCSANOW, &mode);
    }
    // HIDAPI finds the device of an open handle by the real device number of the pty (fstat is
    // not intercepted): make the node's sysfs entry carry that number.
    struct stat info {};
    if (fstat(node->slave, &info) == 0) {
        const unsigned major_number = major(info.st_rdev);
        const unsigned minor_number = minor(info.st_rdev);
        const std::string numbers =
            std::to_string(major_number) + ":" + std::to_string(minor_number);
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
            fs::path(host.root) / "dev/.node" / ("hidraw" + std::to_string(identity.hidraw));
        if (fs::is_symlink(node_entry, ignored) || fs::exists(node_entry, ignored)) {
            fs::remove(node_entry, ignored);
            fs::create_symlink("c" + numbers, node_entry, ignored);
        }
    }

    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(on_ioctl), node.get());
    g_signal_connect(node->handler, "handle-read", G_CALLBACK(on_read), node.get());
    g_signal_connect(node->handler, "handle-write", G_CALLBACK(on_write), node.get());
    if (!umockdev_testbed_attach_ioctl(host.testbed, node->devnode.c_str(), node->handler,
                                       &error)) {
        std::fprintf(stderr, "sim: cannot attach handler: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    tree_guard.unlock();
    std::lock_guard guard(host.lock);
    // The appearance it replaces goes only now, so that a search never finds the device missing.
    if (previous != nullptr) mark_removed(host, *previous);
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
            for (const std::string& path : node->sysfs_paths) {
                umockdev_testbed_remove_device(host.testbed, path.c_str());
            }
        }
        guard.lock();
        node->sysfs_gone = true;
        host.wake.notify_all();
    }
}

// Delivers delayed answers and takes the sysfs trees of vanished devices away.
void pump_loop(sim_host& host) {
    std::unique_lock guard(host.lock);
    while (!host.stopping) {
        if (!host.removals.empty()) {
            guard.unlock();
            flush_removals(host);
            guard.lock();
            continue;
        }
        if (host.timers.empty()) {
            host.wake.wait(guard);
            continue;
        }
        auto next = std::min_element(host.timers.begin(), host.timers.end(),
                                     [](const scheduled_input& a, const scheduled_input& b) {
                                         return a.due != b.due ? a.due < b.due : a.order < b.order;
                                     });
        if (next->due > clock_type::now()) {
            host.wake.wait_until(guard, next->due);
            continue;
        }
        const scheduled_input item = *next;
        host.timers.erase(next);
        push_input(*item.node, item.entry);
    }
}

sim_slot* find_slot(const sim_host& host, int device) {
    if (device < 0 || static_cast<std::size_t>(device) >= host.slots.size()) return nullptr;
    return host.slots[static_cast<std::size_t>(device)].get();
}

}  // namespace

void sim_host_deleter::operator()(sim_host* host) const {
    {
        std::lock_guard guard(host->lock);
        host->stopping = true;
        for (auto& node : host->nodes) {
            if (node->pending_read != nullptr) {
                umockdev_ioctl_client_complete(node->pending_read, -1, EIO);
                g_object_unref(node->pending_read);
                node->pending_read = nullptr;
            }
            node->removed = true;
        }
    }
    host->wake.notify_all();
    if (host->pump.joinable()) host->pump.join();
    for (auto& node : host->nodes) {
        if (node->handler != nullptr) {
            umockdev_testbed_detach_ioctl(host->testbed, node->devnode.c_str(), nullptr);
            g_object_unref(node->handler);
        }
        if (node->slave >= 0) close(node->slave);
    }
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

int sim_plug(sim_host& host, const sim_device_setup& setup) {
    int device = 0;
    {
        std::lock_guard guard(host.lock);
        auto slot = std::make_unique<sim_slot>();
        slot->model.product_id = setup.product_id;
        slot->model.product_override = setup.product;
        model_set_mode(slot->model, setup.mode);
        slot->model.serial = "SIM000" + std::to_string(host.slots.size() + 1);
        host.slots.push_back(std::move(slot));
        device = static_cast<int>(host.slots.size()) - 1;
    }
    if (!add_node(host, device)) return -1;
    return device;
}

// Marks the device's node removed and returns once its sysfs tree is gone (the pump thread may
// be the one taking it away).
void unplug_and_wait(sim_host& host, int device) {
    sim_node* node = nullptr;
    {
        std::lock_guard guard(host.lock);
        sim_slot* slot = find_slot(host, device);
        if (slot == nullptr || slot->node == nullptr) return;
        node = slot->node;
        mark_removed(host, *node);
    }
    flush_removals(host);
    std::unique_lock guard(host.lock);
    host.wake.wait(guard, [&] { return node->sysfs_gone; });
}

void sim_unplug(sim_host& host, int device) {
    unplug_and_wait(host, device);
}

void sim_replug(sim_host& host, int device, sim_mode mode) {
    {
        std::lock_guard guard(host.lock);
        sim_slot* slot = find_slot(host, device);
        if (slot == nullptr) return;
        model_set_mode(slot->model, mode);
    }
    add_node(host, device);
    flush_removals(host);
}

bool sim_plugged(const sim_host& host, int device) {
    std::lock_guard guard(host.lock);
    const sim_slot* slot = find_slot(host, device);
    return slot != nullptr && slot->node != nullptr;
}

void sim_fail_writes(sim_host& host, int device, int count) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = find_slot(host, device)) slot->write_failures = count;
}

void sim_fail_reads(sim_host& host, int device, int count, sim_read_fault kind) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = find_slot(host, device)) {
        slot->read_faults = count;
        slot->read_fault_kind = kind;
    }
}

void sim_set_silent(sim_host& host, int device, bool silent) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = find_slot(host, device)) slot->silent = silent;
}

void sim_script_answers(sim_host& host, int device, const std::vector<sim_report>& answers) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = find_slot(host, device)) {
        slot->scripted.insert(slot->scripted.end(), answers.begin(), answers.end());
    }
}

void sim_set_answer_delay(sim_host& host, int device, std::chrono::milliseconds delay) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = find_slot(host, device)) slot->answer_delay = delay;
}

void sim_inject_input(sim_host& host, int device, const sim_report& report) {
    std::lock_guard guard(host.lock);
    sim_slot* slot = find_slot(host, device);
    if (slot == nullptr || slot->node == nullptr) return;
    input_entry entry;
    entry.bytes = report;
    push_input(*slot->node, entry);
}

void sim_unplug_after_reports(sim_host& host, int device, int count) {
    std::lock_guard guard(host.lock);
    sim_slot* slot = find_slot(host, device);
    if (slot == nullptr) return;
    if (count == 0 && slot->node != nullptr) {
        mark_removed(host, *slot->node);
        return;
    }
    slot->unplug_after = count;
}

std::vector<sim_wire_report> sim_written(const sim_host& host, int device) {
    std::lock_guard guard(host.lock);
    std::vector<sim_wire_report> out;
    for (const sim_wire_report& record : host.written) {
        if (device < 0 || record.device == device) out.push_back(record);
    }
    return out;
}

std::vector<std::chrono::steady_clock::time_point> sim_failed_writes(const sim_host& host,
                                                                     int device) {
    std::lock_guard guard(host.lock);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& [which, time] : host.failed) {
        if (device < 0 || which == device) out.push_back(time);
    }
    return out;
}

std::size_t sim_queued_input(const sim_host& host, int device) {
    std::lock_guard guard(host.lock);
    const sim_slot* slot = find_slot(host, device);
    return slot != nullptr && slot->node != nullptr ? slot->node->queue.size() : 0;
}

void sim_clear_record(sim_host& host) {
    std::lock_guard guard(host.lock);
    host.written.clear();
    host.failed.clear();
}

void sim_with_model(sim_host& host, int device, const std::function<void(device_model&)>& action) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = find_slot(host, device)) action(slot->model);
}
