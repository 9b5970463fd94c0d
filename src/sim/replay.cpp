// The replay of a recorded device: the trace read into steps, and the responder that plays them.
#include "replay.h"

#include <algorithm>
#include <optional>

#include "trace_format.h"

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    append_hex(text, bytes);
    return text;
}

// Any product string with "BL" somewhere in it means the bootloader; everything else, an empty
// string included, means main mode.
sim_mode mode_of(std::string_view product) {
    return product.find("BL") != std::string_view::npos ? sim_mode::bootloader : sim_mode::main;
}

// Whole milliseconds, rounded down: 1999 microseconds give 1. A `to` that is not later than `from`
// gives 0 instead of wrapping the unsigned difference.
std::chrono::milliseconds millis_between(std::uint64_t from, std::uint64_t to) {
    return std::chrono::milliseconds(to > from ? (to - from) / 1000 : 0);
}

}  // namespace

// Feeds the trace through one callback that appends to `script` and tracks whether the device is
// present. On an error `script` keeps what was read so far, so use it only when the result is "".
std::string load_replay(std::string_view text, replay_script& script) {
    script = {};
    bool identified = false;
    bool mode_pending = false;           // a return was just seen: the next entry gives its mode
    std::optional<std::size_t> failing;  // first step of the current run of failed writes
    // Set while the device is absent, to the time of the write at which it vanished; until it
    // returns, writes and reads add nothing to the script.
    std::optional<std::uint64_t> vanished_at;
    std::uint64_t last_write = 0;
    trace_event header;
    const std::string error = read_trace_text(
        text, header, [&](const trace_event& event, std::size_t line) -> std::string {
            if (event.kind == trace_kind::entry) {
                const std::string* product = trace_field(event, "product");
                // The first entry alone fixes the identity; later ones can only supply the mode of
                // a return.
                if (!identified) {
                    const auto pid = trace_number(event, "pid");
                    if (!pid || *pid <= 0 || *pid > 0xFFFF) return "entry without a product id";
                    script.setup.product_id = static_cast<std::uint16_t>(*pid);
                    script.setup.product = product != nullptr ? *product : "";
                    script.setup.mode = mode_of(script.setup.product);
                    const std::string* serial = trace_field(event, "serial");
                    script.serial = serial != nullptr ? *serial : "";
                    identified = true;
                }
                // An entry without a product leaves the flag set, so a later entry can still give
                // the mode.
                if (mode_pending && product != nullptr) {
                    script.returns.back().mode = mode_of(*product);
                    mode_pending = false;
                }
            } else if (event.kind == trace_kind::write) {
                const auto result = trace_number(event, "result");
                const auto bytes = trace_bytes(event, "bytes");
                if (!result || !bytes || bytes->size() != 64)
                    return "write without its result or its 64 bytes";
                last_write = event.micros;
                // Writes to a vanished device fail without reaching it.
                if (vanished_at) return "";
                replay_step step;
                std::copy(bytes->begin(), bytes->end(), step.report.begin());
                step.fail = *result < 0;
                step.line = line;
                step.micros = event.micros;
                // Failures in a row keep the index of the first: if steps 4, 5 and 6 fail, this
                // stays 4. A successful write ends the run, so an earlier failure stays a plain
                // failed step.
                if (step.fail && !failing) failing = script.steps.size();
                if (!step.fail) failing.reset();
                script.steps.push_back(step);
            } else if (event.kind == trace_kind::read) {
                const auto result = trace_number(event, "result");
                const auto bytes = trace_bytes(event, "bytes");
                if (!result || !bytes) return "read without its result or its bytes";
                // Reads that brought no data, came before the first recorded write or fell into an
                // absence are no answers to any step.
                if (*result <= 0 || script.steps.empty() || vanished_at) return "";
                if (bytes->size() > 64) return "read of more than 64 bytes";
                sim_answer answer;
                std::copy(bytes->begin(), bytes->end(), answer.bytes.begin());
                // Each delay counts from the latest write, not from the previous answer: a write
                // at 10000 microseconds with reads at 12500 and 15000 gives 2 ms and 5 ms.
                answer.delay = millis_between(last_write, event.micros);
                script.steps.back().answers.push_back(answer);
            } else if (event.kind == trace_kind::enumerate) {
                const auto matches = trace_number(event, "matches");
                if (!matches) return "enumeration without its count";
                // Finding no device counts as vanishing only after a run of failed writes; an
                // empty enumeration by itself changes nothing.
                if (*matches == 0 && failing && !vanished_at) {
                    // The device vanished at the first failed write: the rest of the run never
                    // reached it.
                    script.steps[*failing].vanish = true;
                    // With steps 4, 5 and 6 failed this keeps 0 to 4, so the vanishing step is the
                    // last one and its time starts the absence.
                    script.steps.resize(*failing + 1);
                    vanished_at = script.steps.back().micros;
                    failing.reset();
                } else if (*matches > 0 && vanished_at) {
                    // The mode is provisional: it stays the one of the first entry unless a later
                    // entry names a product.
                    script.returns.push_back(
                        {millis_between(*vanished_at, event.micros), script.setup.mode});
                    mode_pending = true;
                    vanished_at.reset();
                }
            }
            return "";
        });
    if (!error.empty()) return error;
    if (!identified) return "the trace never found a device";
    return "";
}

// The responder keeps a reference, so `state` must outlive it. It takes state.lock itself and must
// not be called with that lock held. After the first difference each further report just fails.
sim_responder replay_responder(replay_state& state) {
    return [&state](std::span<const std::uint8_t, 64> report) {
        sim_response response;
        // Failing is the default, so the early returns below refuse the write; a matching report
        // replaces it with the recorded outcome.
        response.fail = true;
        std::lock_guard guard(state.lock);
        if (!state.difference.empty()) return response;
        const std::size_t number = state.next + 1;
        if (state.next == state.script.steps.size()) {
            state.difference = "report " + std::to_string(number) +
                               " has no counterpart: the trace ends before it (" + hex(report) +
                               ")";
            state.changed.notify_all();
            return response;
        }
        const replay_step& step = state.script.steps[state.next];
        // The search stops at the first unequal byte, so reaching the end of `report` means that
        // the whole step matches.
        const auto [mine, theirs] = std::ranges::mismatch(report, step.report);
        if (mine != report.end()) {
            const auto at = static_cast<std::size_t>(mine - report.begin());
            state.difference = "report " + std::to_string(number) +
                               " differs from the trace's (line " + std::to_string(step.line) +
                               ") at byte " + std::to_string(at) + ": " + hex(report) +
                               " where the trace has " + hex(step.report);
            state.changed.notify_all();
            return response;
        }
        // Only a matching report uses up a step, and a write recorded as failed uses one up too:
        // the program has to repeat it as often as the trace does.
        ++state.next;
        response.fail = step.fail;
        response.vanish = step.vanish;
        response.answers = step.answers;
        // A count rather than a flag: replay_follow compares it with its own, so a vanishing noted
        // while it is busy elsewhere is not lost.
        if (step.vanish) {
            ++state.vanished;
            state.changed.notify_all();
        }
        return response;
    };
}

// Blocks its caller until `finished` is set under the lock and `changed` is notified. The callback
// and the replug both run with the lock released.
void replay_follow(sim_host& host, int device, replay_state& state,
                   const std::function<void()>& stop_program) {
    std::unique_lock hold(state.lock);
    std::size_t returned = 0;
    bool stopped = false;
    for (;;) {
        // Once the program has been told to stop, the difference no longer ends the wait;
        // otherwise the loop would spin until `finished`.
        state.changed.wait(hold, [&] {
            return state.finished || (!stopped && !state.difference.empty()) ||
                   state.vanished > returned;
        });
        if (state.finished) return;
        if (!state.difference.empty() && !stopped) {
            stopped = true;
            // Released so that the responder and whoever sets `finished` can go on while the
            // callback runs; the state may have changed afterwards, hence the new round.
            hold.unlock();
            stop_program();
            hold.lock();
            continue;
        }
        // The first vanishing pairs with returns[0], the second with returns[1]. Only the last one
        // can lack a return, because load_replay records no steps during an absence.
        const std::size_t index = returned++;
        if (index >= state.script.returns.size()) continue;  // it never came back
        const replay_return comeback = state.script.returns[index];
        // Only `finished` cuts this wait short; a difference found meanwhile is handled after the
        // replug.
        if (state.changed.wait_for(hold, comeback.after, [&] { return state.finished; })) return;
        // sim_replug takes the host's own lock; holding both could deadlock with a responder that
        // runs under that one.
        hold.unlock();
        sim_replug(host, device, comeback.mode);
        hold.lock();
    }
}
