// Faults of a simulated device: failing or hanging writes, failed or empty reads, silence, scripted
// and late answers, stale input, failed HID checks and vanishing after some reports. Set from any
// thread; the node's write handler asks the fault_* calls what each write and answer becomes.
#include "host_state.h"

// A positive count is used up one write at a time, zero means writes succeed, and a negative count
// fails every write without running down.
bool fault_take_write_failure(sim_slot& slot) {
    if (slot.write_failures == 0) return false;
    if (slot.write_failures > 0) --slot.write_failures;
    return true;
}

// Silence is tested first, so a swallowed answer uses up neither a scripted answer nor a read
// fault. Otherwise one answer can use up both: the scripted bytes are taken even when the read
// then fails. The delays add up: 50 ms from the model and 200 ms set here give 250 ms.
std::optional<sim_shaped_answer> fault_shape_answer(sim_slot& slot, const sim_answer& answer) {
    if (slot.silent) return std::nullopt;
    sim_shaped_answer shaped;
    shaped.input.bytes = answer.bytes;
    if (!slot.scripted.empty()) {
        shaped.input.bytes = slot.scripted.front();
        slot.scripted.pop_front();
    }
    if (slot.read_faults > 0) {
        --slot.read_faults;
        shaped.input.is_fault = true;
        shaped.input.fault = slot.read_fault_kind;
    }
    shaped.delay = answer.delay + slot.answer_delay;
    return shaped;
}

// Set to 3, it gives false twice and true on the third call, then disarms itself with -1. Zero or
// less means no unplugging is planned.
bool fault_unplug_due(sim_slot& slot) {
    if (slot.unplug_after <= 0 || --slot.unplug_after != 0) return false;
    slot.unplug_after = -1;
    return true;
}

// Replaces any count still running; an unknown device is ignored.
void sim_fail_writes(sim_host& host, int device, int count) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) slot->write_failures = count;
}

void sim_hang_writes(sim_host& host, int device) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) slot->writes_hang = true;
}

void sim_fail_reads(sim_host& host, int device, int count, sim_read_fault kind) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) {
        slot->read_faults = count;
        slot->read_fault_kind = kind;
    }
}

void sim_set_silent(sim_host& host, int device, bool silent) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) slot->silent = silent;
}

// Queues behind answers still waiting. Each one replaces the bytes of an answer the device gives
// anyway and adds none of its own.
void sim_script_answers(sim_host& host, int device, const std::vector<sim_report>& answers) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) {
        slot->scripted.insert(slot->scripted.end(), answers.begin(), answers.end());
    }
}

void sim_set_answer_delay(sim_host& host, int device, std::chrono::milliseconds delay) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) slot->answer_delay = delay;
}

// Goes straight to the node, past fault_shape_answer, so silence, delays and read faults do not
// touch it.
void sim_inject_input(sim_host& host, int device, const sim_report& report) {
    std::lock_guard guard(host.lock);
    sim_slot* slot = host_find_slot(host, device);
    if (slot == nullptr || slot->node == nullptr) return;
    sim_input input;
    input.bytes = report;
    node_push_input(*slot->node, input);
}

void sim_fail_hid_checks(sim_host& host, int device, int count) {
    std::lock_guard guard(host.lock);
    if (sim_slot* slot = host_find_slot(host, device)) slot->hid_check_failures = count;
}

void sim_unplug_after_reports(sim_host& host, int device, int count) {
    std::lock_guard guard(host.lock);
    sim_slot* slot = host_find_slot(host, device);
    if (slot == nullptr) return;
    // Zero removes a device that has a node at once, since fault_unplug_due would take a stored
    // zero as not armed.
    if (count == 0 && slot->node != nullptr) {
        host_mark_removed(host, *slot->node);
        return;
    }
    slot->unplug_after = count;
}
