// A recorded device played back (flashlink_sim --replay FILE): the device's identity, the reports
// it took and the answers it gave, read from a session trace, and a responder that compares
// each report the program writes with the recorded one and gives the recorded answers with
// their recorded delays.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "umockdev_host.h"

// One report the program wrote in the recorded session, and what the device did with it.
struct replay_step {
    sim_report report{};
    bool fail = false;    // the write failed
    bool vanish = false;  // the device vanished here (the writes after it failed as well)
    std::vector<sim_answer> answers;
    std::size_t line = 0;      // the write's line in the trace
    std::uint64_t micros = 0;  // and its time
};

// The device coming back after it vanished: this long after the vanishing write, in `mode`.
struct replay_return {
    std::chrono::milliseconds after{0};
    sim_mode mode = sim_mode::bootloader;
};

struct replay_script {
    sim_device_setup setup;
    std::string serial;
    std::vector<replay_step> steps;
    std::vector<replay_return> returns;  // one per vanishing step that came back, in order
};

// Reads the trace `text` into `script`. Gives "" or "line N: reason".
std::string load_replay(std::string_view text, replay_script& script);

// A replay in progress: the responder moves `next` on and notes the first difference; the
// launcher waits on `changed` to bring the device back and to stop the program.
struct replay_state {
    replay_script script;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t vanished = 0;  // vanishing steps taken
    std::string difference;    // the first report that differs from the trace, once there is one
    bool finished = false;     // the program has ended: replay_follow returns
};

// The responder that plays `state.script` (see sim_set_responder).
sim_responder replay_responder(replay_state& state);

// Follows the replay on `device` until state.finished: brings the device back after each
// recorded absence, and calls `stop_program` once at the first difference.
void replay_follow(sim_host& host, int device, replay_state& state,
                   const std::function<void()>& stop_program);
