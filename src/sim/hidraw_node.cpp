// The hidraw node of a simulated device as the child's HIDAPI sees it: reads, writes and ioctls
// answered by the umockdev handler, each report whole, and the record of what was written.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host_state.h"
#include "profile.h"
#include "sysfs_description.h"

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

void complete_read(UMockdevIoctlClient* client, const sim_input& input) {
    if (input.is_fault) {
        if (input.fault == sim_read_fault::fail) {
            umockdev_ioctl_client_complete(client, -1, EIO);
        } else {
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        return;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t count = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(arg->data_len, 0)), input.bytes.size());
    std::memcpy(arg->data, input.bytes.data(), count);
    umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<sim_node*>(data);
    sim_host& host = *node.host;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t length = static_cast<std::size_t>(std::max(arg->data_len, 0));
    const auto now = sim_clock::now();

    std::lock_guard guard(host.lock);
    sim_slot& slot = *host.slots[static_cast<std::size_t>(node.device)];
    if (node.removed) {
        host.failed.emplace_back(node.device, now);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (slot.writes_hang) {
        // Neither taken nor refused: the child's write() waits until the device vanishes.
        node_fail_pending_write(node, EIO);
        node.pending_write = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        return TRUE;
    }
    if (fault_take_write_failure(slot)) {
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
    if (length > 1) {
        std::memcpy(record.bytes.data(), arg->data + 1,
                    std::min<std::size_t>(length - 1, record.bytes.size()));
    }
    sim_response response;
    if (slot.responder) {
        response = slot.responder(record.bytes);
    } else {
        response.answers = model_receive(slot.model, record.bytes);
    }
    if (response.fail) {
        host.failed.emplace_back(node.device, now);
        if (response.vanish) host_mark_removed(host, node);
        umockdev_ioctl_client_complete(client, -1, response.vanish ? ENODEV : EIO);
        return TRUE;
    }
    host.written.push_back(record);

    std::chrono::milliseconds last_answer{0};
    for (const sim_answer& answer : response.answers) {
        if (const auto shaped = fault_shape_answer(slot, answer)) {
            host_schedule_input(host, node, shaped->input, shaped->delay);
            last_answer = std::max(last_answer, shaped->delay);
        }
    }
    if (fault_unplug_due(slot)) host_mark_removed(host, node);
    // A device that vanished with the request (a lost link) is not restarting: it stays away.
    if (const auto restart = model_take_restart(slot.model); restart && !node.removed)
        host_schedule_restart(host, node, *restart, last_answer);
    umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<sim_node*>(data);
    std::lock_guard guard(node.host->lock);
    if (node.removed && node.queue.empty()) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (!node.queue.empty()) {
        const sim_input input = node.queue.front();
        node.queue.pop_front();
        take_token(node);
        complete_read(client, input);
        return TRUE;
    }
    // A blocking read with nothing queued: it waits until the device answers.
    node_fail_pending_read(node, EINTR);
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
    bool check_fails = false;
    {
        std::lock_guard guard(node.host->lock);
        sim_slot& slot = *node.host->slots[static_cast<std::size_t>(node.device)];
        product_id = slot.model.product_id;
        name = sim_hid_name(model_product_string(slot.model));
        removed = node.removed;
        // A failed HID check answers as a removed node does.
        if (request == HIDIOCGRDESCSIZE && slot.hid_check_failures > 0) {
            --slot.hid_check_failures;
            check_fails = true;
        }
    }
    if (removed || check_fails) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (request == HIDIOCGRDESCSIZE) {
        const int size = static_cast<int>(sim_report_descriptor.size());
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

// A socket file in the host's root: the name of every vanished node leads to it. A socket is a
// file open() refuses with ENXIO, as the system refuses a device file whose device is gone. Made
// once (bound, then closed: the file stays); a second making fails its bind and changes nothing.
std::filesystem::path gone_node(const sim_host& host) {
    const std::filesystem::path path = std::filesystem::path(host.root) / "gone-node";
    std::error_code error;
    if (std::filesystem::exists(path, error)) return path;
    const int made = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (made >= 0) {
        bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        close(made);
    }
    return path;
}

}  // namespace

bool node_open_pty(sim_host& host, sim_node& node) {
    node.master = umockdev_testbed_get_dev_fd(host.testbed, node.devnode.c_str());
    if (node.master < 0) {
        std::fprintf(stderr, "sim: no pty for %s\n", node.devnode.c_str());
        return false;
    }
    fcntl(node.master, F_SETFD, FD_CLOEXEC);
    node.slave = ioctl(node.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (node.slave < 0) {
        std::fprintf(stderr, "sim: no pty peer: %s\n", std::strerror(errno));
        return false;
    }
    // Raw mode: each token byte is input at once, with no echo and no line editing.
    termios mode{};
    if (tcgetattr(node.slave, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(node.slave, TCSANOW, &mode);
    }
    return true;
}

bool node_attach_handlers(sim_host& host, sim_node& node) {
    node.handler = umockdev_ioctl_base_new();
    g_signal_connect(node.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &node);
    g_signal_connect(node.handler, "handle-read", G_CALLBACK(on_read), &node);
    g_signal_connect(node.handler, "handle-write", G_CALLBACK(on_write), &node);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(node.lane, node.devnode.c_str(), node.handler, &error)) {
        std::fprintf(stderr, "sim: cannot attach handler: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    // The child's preload connects to ROOT/ioctl/DEVNODE of the testbed it is given: a second
    // name for the lane's socket there leads it to the lane's thread.
    gchar* lane_root = umockdev_testbed_get_root_dir(node.lane);
    const std::filesystem::path socket = std::filesystem::path(lane_root) / "ioctl" /
                                         std::filesystem::path(node.devnode).relative_path();
    g_free(lane_root);
    const std::filesystem::path link_path = std::filesystem::path(host.root) / "ioctl" /
                                            std::filesystem::path(node.devnode).relative_path();
    std::error_code failure;
    std::filesystem::create_directories(link_path.parent_path(), failure);
    if (!failure) std::filesystem::create_hard_link(socket, link_path, failure);
    if (failure) {
        std::fprintf(stderr, "sim: cannot link %s: %s\n", link_path.c_str(),
                     failure.message().c_str());
        return false;
    }
    node.socket_link = link_path;
    return true;
}

void node_push_input(sim_node& node, const sim_input& input) {
    if (node.removed) return;
    if (node.pending_read != nullptr) {
        UMockdevIoctlClient* client = node.pending_read;
        node.pending_read = nullptr;
        complete_read(client, input);
        g_object_unref(client);
        return;
    }
    node.queue.push_back(input);
    add_token(node);
}

void node_fail_pending_read(sim_node& node, int error) {
    if (node.pending_read == nullptr) return;
    umockdev_ioctl_client_complete(node.pending_read, -1, error);
    g_object_unref(node.pending_read);
    node.pending_read = nullptr;
}

void node_fail_pending_write(sim_node& node, int error) {
    if (node.pending_write == nullptr) return;
    umockdev_ioctl_client_complete(node.pending_write, -1, error);
    g_object_unref(node.pending_write);
    node.pending_write = nullptr;
}

void node_close_name(const sim_node& node) {
    namespace fs = std::filesystem;
    const fs::path name = fs::path(node.host->root) / fs::path(node.devnode).relative_path();
    const fs::path replacement = name.string() + ".gone";
    std::error_code ignored;
    fs::remove(replacement, ignored);
    fs::create_symlink(gone_node(*node.host), replacement, ignored);
    fs::rename(replacement, name, ignored);  // in one step: the name always leads somewhere
}

void node_fail_as_gone(sim_node& node, bool keep_input) {
    // Before the node fails: an open that succeeded was answered by a device still there.
    node_close_name(node);
    node.removed = true;
    node_fail_pending_read(node, EIO);  // none waits while input is queued
    node_fail_pending_write(node, ENODEV);
    if (!keep_input) node.queue.clear();
    // A token that is never taken back: a reader waiting in poll() wakes up and reads the EIO.
    add_token(node);
}

void node_release(sim_node& node) {
    node_fail_pending_write(node, EIO);
    if (!node.socket_link.empty()) unlink(node.socket_link.c_str());
    if (node.handler != nullptr) {
        umockdev_testbed_detach_ioctl(node.lane, node.devnode.c_str(), nullptr);
        g_object_unref(node.handler);
    }
    if (node.slave >= 0) close(node.slave);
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
    const sim_slot* slot = host_find_slot(host, device);
    return slot != nullptr && slot->node != nullptr ? slot->node->queue.size() : 0;
}

void sim_clear_record(sim_host& host) {
    std::lock_guard guard(host.lock);
    host.written.clear();
    host.failed.clear();
}

void sim_set_responder(sim_host& host, int device, sim_responder responder) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) slot->responder = std::move(responder);
}
