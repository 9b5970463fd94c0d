/*
 * Drives one unit through programming by talking to a flashlink child over pipes: a command is
 * written, its answer lines are collected up to the prompt, and those lines decide whether the
 * step passed. command() sends and pump() reads; whatever ends a run early becomes a run_summary
 * that is handed straight back to the caller. When the plan asks for more after programming, the
 * unit is rebooted and a second child carries on with its main firmware. One runner serves one
 * run, with one child at a time, and its destructor stops a child that is still there.
 */
#include "unit_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "child.h"
#include "console_reader.h"
#include "record.h"

namespace {
using run_clock = std::chrono::steady_clock;

// Time a stopped flashlink has to reach its safe point before it is killed; it needs well under
// a second (docs/console.md, Stopping).
constexpr int stop_grace_ms = 5000;
// Time the watcher has to see a unit leave after the back end failed to write to it.
constexpr auto unplug_confirm_time = std::chrono::milliseconds(1500);
// Silence after which the child's state is looked at, and how often then.
constexpr auto quiet_before_look = std::chrono::seconds(1);

// Why pump() stopped reading. Only done lets the run go on; end_early() turns the others into a
// summary, save a timed_out wait for the rebooted unit, which has its own wording.
enum class pump_end { done, stopping, unplugged, timed_out, ended, write_failed, link_lost };

// Holds the plan and the observer by reference, so both must outlive it. The step's name, lines
// and diagnostics are replaced at each step, while the reader's buffers last as long as the child.
class runner {
public:
    runner(const run_plan& plan, const run_observer& observer) : plan_(plan), observer_(observer) {}

    // Goes through the steps in order and returns at the first that fails. A prompt only says that
    // a command has ended, so each step also looks for the line that means success.
    run_summary run() {
        const std::vector<std::string> argv{
            plan_.flashlink, plan_.selector,   plan_.unit, "--progress",
            "--trace",       plan_.trace_path, "b"};
        result<child> started = start_child(argv, plan_.firmware_dir);
        if (!started)
            return failed("connect", "flashlink could not be started: " + started.reason());
        child_ = std::move(*started);

        step("connect");
        // Nothing is sent yet: this waits for the console's start line and the prompt after it.
        if (const pump_end end = pump(false, plan_.step_timeout); end != pump_end::done)
            return end_early(end);

        const std::string& file = plan_.firmware_file;
        // Only a plan with a header has its data size checked by "Rdf"; the others begin at "Upg".
        if (plan_.has_header) {
            if (const auto fail = command("Rdf", "Rdf " + file)) return *fail;
            if (!has_line(console_line::data_size_match))
                return failed_with_diagnostic(std::string(console_line::data_size_mismatch));
        }
        if (const auto fail = command("Upg", "Upg " + file)) return *fail;
        if (!has_line(console_line::flash_erased) || !has_line(console_line::flash_programmed))
            return failed_with_diagnostic("not programmed");
        if (const auto fail = command("Vrf", "Vrf " + file)) return *fail;
        if (!has_line(console_line::crc_successful))
            return failed_with_diagnostic(std::string(console_line::crc_failed));
        if (const auto fail = command("Red", "Red")) return *fail;
        std::string version;
        for (const std::string& line : lines_)
            if (line.starts_with(console_line::version_tag) && line != console_line::version_failed)
                version = line.substr(console_line::version_tag.size());
        if (version.empty())
            return failed_with_diagnostic(std::string(console_line::version_failed));
        // The answer has a fixed length, so a short version comes padded: "1.2 " followed by NULs
        // is cut at the first NUL to "1.2 ", then loses its blank and reads "1.2".
        version = version.substr(0, version.find('\0'));
        while (!version.empty() && version.back() == ' ')
            version.pop_back();

        if (!plan_.after.on) {
            close_console();
            return run_summary{run_result::passed, "", "", version, "", false};
        }
        return after_programming_steps(version);
    }

    ~runner() {
        // A step that failed on its answer returns with the child still running, and it is stopped
        // here. The pid test matters when no child was started: -1 would address every process the
        // station may signal.
        if (child_.pid > 0 && !reaped_) stop_child_process(child_.pid, stop_grace_ms);
    }

private:
    // "Rbt", then a child for the unit in its main firmware: "Red" against the order's version,
    // "Dow" and "Upl" as the order asks, "666".
    run_summary after_programming_steps(const std::string& boot_version) {
        const after_programming& after = plan_.after;
        // Set before "Rbt" goes out, because the unit leaves the bus on purpose and pump() must
        // not take that for an unplugging. A plan with after.on needs observer_.phase set, as it
        // is used here without a test.
        observer_.phase->store(run_phase::rebooting);
        // The reader must know how many bytes follow the tag, and "Rbt" has its own count. It is
        // put back right after the command, whether that failed or not, or the next "Red" would be
        // cut at the wrong place.
        binary_length_ = console_line::reboot_answer_bytes;
        const auto sent = command("Rbt", "Rbt", console_line::reboot_tag);
        binary_length_ = console_line::version_answer_bytes;
        if (sent) {
            observer_.phase->store(run_phase::main_firmware);
            return with_version(*sent, boot_version);
        }
        close_console();

        // The unit is back as a new node on the same port: a new back end waits for it there.
        const std::vector<std::string> argv{
            plan_.flashlink, plan_.selector,   plan_.unit, "--progress",
            "--trace",       after.trace_path, "m"};
        // Comes before the start, so that if the start fails the destructor finds pid -1 and
        // leaves the old, reaped pid alone.
        start_again();
        result<child> started = start_child(argv, after.work_dir);
        if (!started) {
            observer_.phase->store(run_phase::main_firmware);
            return with_version(
                failed("Rbt", "flashlink could not be started: " + started.reason()), boot_version);
        }
        child_ = std::move(*started);
        // No new step is begun here, so a failure while the unit comes back is still told as one
        // of "Rbt".
        const pump_end back = pump(false, after.come_back);
        observer_.phase->store(run_phase::main_firmware);
        // Handled here because end_early() would name step_timeout, while the limit that ran out
        // was come_back.
        if (back == pump_end::timed_out) {
            stop_child();
            return with_version(failed("Rbt", "the unit did not come back in main mode within " +
                                                  seconds_text(after.come_back)),
                                boot_version);
        }
        if (back != pump_end::done) return with_version(end_early(back), boot_version);

        if (const auto fail = command("Red", "Red", console_line::version_tag))
            return with_version(*fail, boot_version);
        std::string app_version;
        // Kept apart from the text: a unit that answers only blanks has answered, though its
        // version is "".
        bool answered = false;
        for (const std::string& line : lines_)
            if (line.starts_with(console_line::version_tag) &&
                line != console_line::version_failed) {
                app_version = version_text(line.substr(console_line::version_tag.size()));
                answered = true;
            }
        if (!answered)
            return with_version(failed_with_diagnostic(std::string(console_line::version_failed)),
                                boot_version);
        // From here on both versions are known, and each outcome carries them, failed ones too.
        const auto finish = [&](run_summary outcome) {
            outcome.version = boot_version;
            outcome.app_version = app_version;
            return outcome;
        };
        // An empty expect_version means that the order asks for no check. Otherwise the texts must
        // be equal, the unit's without its trailing blanks and NULs.
        if (!after.expect_version.empty() && app_version != after.expect_version) {
            close_console();
            return finish(failed("Red", "the unit answered \"" + app_version +
                                            "\", the order expects \"" + after.expect_version +
                                            "\""));
        }
        if (!after.data_file.empty()) {
            if (const auto fail = command("Dow", "Dow " + after.data_file)) return finish(*fail);
            const auto rejected =
                std::count(lines_.begin(), lines_.end(), std::string(console_line::download_error));
            // Looked at before the counts: a file that was never opened is no matter of rejected
            // blocks.
            if (has_line(console_line::download_file_error))
                return finish(failed_with_diagnostic("the data file could not be opened"));
            // One rejected block fails the step even when the others were taken: 2 errors and 6
            // good answers read "the unit rejected 2 of 8 blocks of the data file".
            if (rejected > 0 || !has_line(console_line::download_ok)) {
                const auto taken = std::count(lines_.begin(), lines_.end(),
                                              std::string(console_line::download_ok));
                return finish(failed_with_diagnostic(
                    "the unit rejected " + std::to_string(rejected) + " of " +
                    std::to_string(rejected + taken) + " blocks of the data file"));
            }
        }
        bool read_back = false;
        if (!after.readback_file.empty()) {
            if (const auto fail = command("Upl", "Upl " + after.readback_file))
                return finish(*fail);
            if (!has_line(console_line::upload_ok))
                return finish(failed_with_diagnostic("the read-back file could not be written"));
            read_back = true;
        }
        close_console();
        run_summary passed{run_result::passed, "", "", boot_version, app_version, read_back};
        return passed;
    }

    // failed() leaves the versions empty; this adds the bootloader's, so that a run that fails
    // after programming still tells it.
    static run_summary with_version(run_summary outcome, const std::string& version) {
        outcome.version = version;
        return outcome;
    }

    static std::string seconds_text(std::chrono::milliseconds time) {
        const auto ms = time.count();
        // Tenths are cut, not rounded: 2000 ms gives "2 s", 1500 gives "1.5 s" and 2390 gives "2.3
        // s".
        if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
        return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
    }

    // A fresh console for the next child: the last one has ended and been reaped.
    void start_again() {
        // Closes the old pipe ends and forgets the old pid, which is why the last child must be
        // reaped before. Text left in the old readers would otherwise be taken for the new
        // console's.
        child_ = child{};
        reaped_ = false;
        reader_ = console_reader{};
        errors_ = line_splitter{};
        heard_at_ = run_clock::now();
        said_stopped_ = false;
    }

    void step(const std::string& name) {
        step_ = name;
        // Cleared so that has_line() and the failure reasons see this step alone; a success line
        // of an earlier step must not pass a later one.
        lines_.clear();
        diagnostics_.clear();
        if (observer_.on_step) observer_.on_step(name);
    }

    bool has_line(std::string_view text) const {
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }

    // Sends one command and reads until its prompt; the failure when it did not come.
    std::optional<run_summary> command(const std::string& name, const std::string& line,
                                       std::string_view binary_tag = {}) {
        step(name);
        const std::string sent = line + "\n";
        // A short or failed write means that the child no longer reads, so it is handled as ended.
        // This needs SIGPIPE ignored or caught in the station: by default, writing to a pipe
        // without a reader ends the process.
        if (::write(child_.input.get(), sent.data(), sent.size()) !=
            static_cast<ssize_t>(sent.size()))
            return end_early(pump_end::ended);
        // With a tag the reader takes binary_length_ bytes as they are, so a newline among them
        // does not split the answer. "Red" gets its tag by default; it is dropped after the pump,
        // so later commands are read by lines again.
        binary_tag_ = binary_tag.empty() && name == "Red" ? console_line::version_tag
                                                          : std::string(binary_tag);
        const pump_end end = pump(true, plan_.step_timeout);
        binary_tag_.clear();
        if (end != pump_end::done) return end_early(end);
        return std::nullopt;
    }

    // Reads the child's output until the prompt that ends the command (or, before the first
    // command, the console's start), or until something ends the run.
    pump_end pump(bool in_command, std::chrono::milliseconds limit) {
        // The limit covers the whole call: neither answers nor progress lines move it.
        const auto deadline = run_clock::now() + limit;
        // Before the first command a prompt counts only once the console's start line was seen;
        // earlier ones are skipped.
        bool started = in_command;
        std::array<pollfd, 2> fds{pollfd{child_.output.get(), POLLIN, 0},
                                  pollfd{child_.errors.get(), POLLIN, 0}};
        std::array<char, 4096> chunk{};
        for (;;) {
            // One read may bring several lines and the prompt, so the buffer is emptied before
            // anything else is looked at. An answer that is already here therefore wins over a
            // stop, an unplugging or the deadline.
            while (const std::optional<console_item> item =
                       reader_.next(binary_tag_, binary_length_)) {
                if (item->prompt) {
                    if (started) return pump_end::done;
                    continue;
                }
                lines_.push_back(item->line);
                // A connect line is only collected while the console starts; in the middle of a
                // command it means that the link was lost.
                if (!in_command) {
                    if (item->line == console_line::console_started) started = true;
                } else if (is_connect_line(item->line)) {
                    return pump_end::link_lost;
                } else if (is_write_failure_line(item->line)) {
                    return pump_end::write_failed;
                }
            }
            notice_stopped_child();
            if (observer_.station_stopping.load()) return pump_end::stopping;
            if (observer_.unplugged.load() &&
                !(observer_.phase != nullptr && observer_.phase->load() == run_phase::rebooting))
                return pump_end::unplugged;
            if (run_clock::now() >= deadline) return pump_end::timed_out;
            // Asked last, after the buffer was emptied, so the final lines of a child that ended
            // still count. Only the end of standard output matters: standard error may close
            // earlier.
            if (fds[0].fd < 0) return pump_end::ended;

            // Wakes at least every 100 ms, so that the stop and unplug flags and the deadline are
            // noticed while the child is silent.
            if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return pump_end::ended;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // A hangup is read as well: the pipe may still hold bytes of a child that has
                // ended, and the read after them gives the end of the stream.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
                if (got <= 0) {
                    fds[i].fd = -1;  // the stream ended: poll skips it
                    continue;
                }
                heard_at_ = run_clock::now();
                const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
                if (i == 0) {
                    reader_.feed(bytes);
                } else {
                    errors_.feed(bytes);
                    take_errors();
                }
            }
        }
    }

    // A back end that went quiet may have been stopped (SIGSTOP): said once a stop, while its
    // step's timeout goes on running.
    void notice_stopped_child() {
        const auto now = run_clock::now();
        // Both times must be a second old, so a silent child costs one look into /proc a second
        // and a talking one none.
        if (now - heard_at_ < quiet_before_look || now - looked_at_ < quiet_before_look) return;
        looked_at_ = now;
        const bool stopped = child_stopped(child_.pid);
        if (stopped && !said_stopped_ && observer_.say) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(plan_.step_timeout).count();
            observer_.say("flashlink for " + plan_.unit + " (process " +
                          std::to_string(child_.pid) + ") is stopped during " + step_ +
                          "; its step ends after " + std::to_string(seconds) +
                          " s without an answer");
        }
        // Follows the state, so a child that was continued and is then stopped again is told
        // again.
        said_stopped_ = stopped;
    }

    void take_errors() {
        // Progress goes to the observer; any other line with text is kept as a diagnostic, the
        // last of which may become the failure's reason. A cut line stays in the splitter until
        // its newline comes.
        while (std::optional<std::string> line = errors_.next()) {
            if (const std::optional<progress_line> progress = read_progress_line(*line)) {
                if (observer_.on_progress)
                    observer_.on_progress(progress->command, progress->done, progress->total);
            } else if (!line->empty()) {
                diagnostics_.push_back(*line);
            }
        }
    }

    // The child's last diagnostic lines may still be in the pipe when it ends.
    void drain_errors() {
        std::array<char, 4096> chunk{};
        pollfd fd{child_.errors.get(), POLLIN, 0};
        // Ends with the stream, or once 50 ms pass without a byte.
        while (::poll(&fd, 1, 50) > 0) {
            const ssize_t got = ::read(fd.fd, chunk.data(), chunk.size());
            if (got <= 0) break;
            errors_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        }
        take_errors();
    }

    // Waits a moment for the watcher to see the unit leave (its port gone, or its node): a
    // command that failed for good is most often a unit pulled out.
    bool unplug_confirmed() {
        // Returns as soon as the flag is set; a failure that was no unplugging costs the full 1.5
        // s. The last look catches a flag set during the final sleep.
        const auto until = run_clock::now() + unplug_confirm_time;
        while (run_clock::now() < until) {
            if (observer_.unplugged.load()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return observer_.unplugged.load();
    }

    int stop_child() {
        // Tells the destructor that this child is dealt with. The errors are drained only once the
        // child has ended, when its last words are in the pipe.
        reaped_ = true;
        const int status = stop_child_process(child_.pid, stop_grace_ms);
        drain_errors();
        return status;
    }

    // Turns an early end into the run's summary. The child is stopped or reaped before the return,
    // and its last diagnostics are read before a reason quotes them.
    run_summary end_early(pump_end end) {
        switch (end) {
            case pump_end::stopping:
                // The only end told as stopped and not as failed.
                stop_child();
                return run_summary{
                    run_result::stopped, step_, "the station was stopped", "", "", false};
            case pump_end::unplugged:
                stop_child();
                return failed(step_, "unplugged during " + step_);
            case pump_end::timed_out: {
                const auto seconds =
                    std::chrono::duration_cast<std::chrono::seconds>(plan_.step_timeout).count();
                stop_child();
                return failed(step_, "no answer within " + std::to_string(seconds) + " s");
            }
            case pump_end::write_failed:
            case pump_end::link_lost: {
                // The watcher may notice the unit leave a little later than the back end does, so
                // it gets its time before the reason is chosen.
                const bool gone = unplug_confirmed();
                stop_child();
                if (gone) return failed(step_, "unplugged during " + step_);
                const std::string what = end == pump_end::write_failed
                                             ? "a report could not be written during "
                                             : "the link was lost during ";
                return failed(step_, what + step_ + last_diagnostic(": "));
            }
            case pump_end::ended:
            // Callers go on by themselves after done and never bring it here.
            case pump_end::done:
                break;
        }
        // The child ended by itself: its status, and what it said last.
        reaped_ = true;
        // The output can close a moment before the process ends, so it gets 2 s. If the status is
        // still -1, a child that may be running on without its output is stopped.
        int status = -1;
        const auto until = run_clock::now() + std::chrono::seconds(2);
        while (run_clock::now() < until) {
            if (const std::optional<int> got = child_ended(child_.pid)) {
                status = *got;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status == -1) status = stop_child_process(child_.pid, stop_grace_ms);
        drain_errors();
        if (unplug_confirmed()) return failed(step_, "unplugged during " + step_);
        return failed(
            step_, "flashlink ended with status " + std::to_string(status) + last_diagnostic(": "));
    }

    std::string last_diagnostic(const std::string& before) const {
        return diagnostics_.empty() ? "" : before + diagnostics_.back();
    }

    run_summary failed(const std::string& at, const std::string& reason) {
        return run_summary{run_result::failed, at, reason, "", "", false};
    }

    // A command that ran to its prompt without the answer that means success: the back end's
    // diagnostic says why, else the answer it gave.
    // A unit that left the bus fails its command in any of several ways (a read or a write that
    // failed, a CRC not answered): whatever the back end said, it was unplugged.
    run_summary failed_with_diagnostic(const std::string& answer) {
        // The prompt and the diagnostic come through different pipes with no order between them:
        // pump() may have returned on the prompt before the error line was read. The child is left
        // running for the destructor to stop.
        drain_errors_nonblocking();
        if (unplug_confirmed()) return failed(step_, "unplugged during " + step_);
        return failed(step_, diagnostics_.empty() ? answer : diagnostics_.back());
    }

    void drain_errors_nonblocking() {
        std::array<char, 4096> chunk{};
        pollfd fd{child_.errors.get(), POLLIN, 0};
        // Waits 20 ms at most for each piece, since the child still runs and the stream need not
        // end.
        while (fd.fd >= 0 && ::poll(&fd, 1, 20) > 0 && (fd.revents & POLLIN) != 0) {
            const ssize_t got = ::read(fd.fd, chunk.data(), chunk.size());
            if (got <= 0) break;
            errors_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        }
        take_errors();
    }

    // "666": the back end closes the device and ends.
    void close_console() {
        static constexpr std::string_view close_line = "666\n";
        // The result does not matter: if the child has already gone, the loop below finds that out
        // at once.
        [[maybe_unused]] const ssize_t sent =
            ::write(child_.input.get(), close_line.data(), close_line.size());
        // Closing the pipe also gives the child the end of its input.
        child_.input.reset();
        const auto until = run_clock::now() + std::chrono::seconds(10);
        while (run_clock::now() < until) {
            // Tests whether there is a status, not its value: the verdict rests on the answers, so
            // the back end's exit status does not change it.
            if (child_ended(child_.pid)) {
                reaped_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop_child();
    }

    const run_plan& plan_;
    const run_observer& observer_;
    child child_;
    // Once true, the pid must not be signalled or waited for again by the destructor.
    bool reaped_ = false;
    console_reader reader_;
    line_splitter errors_;
    std::string binary_tag_;
    std::size_t binary_length_ = console_line::version_answer_bytes;
    run_clock::time_point heard_at_ = run_clock::now();  // the child's last output
    run_clock::time_point looked_at_;                    // the last look at its state
    bool said_stopped_ = false;
    std::string step_;
    std::vector<std::string> lines_;
    std::vector<std::string> diagnostics_;
};
}  // namespace

// Reads one answer line without knowing the command, which lets a trace be judged after the run:
// "Red|1.2" gives "Red", while "Red|err" gives "".
std::string_view step_passed_by(std::string_view answer) {
    if (answer == console_line::data_size_match) return "Rdf";
    if (answer == console_line::flash_programmed) return "Upg";
    if (answer == console_line::crc_successful) return "Vrf";
    if (answer.starts_with(console_line::version_tag) && answer != console_line::version_failed)
        return "Red";
    return "";
}

// Drops blanks and NULs from the end in any mixture; one inside the text stays, where the
// bootloader's version is cut at its first NUL.
std::string version_text(std::string_view answer) {
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\0'))
        answer.remove_suffix(1);
    return std::string(answer);
}

// Blocks until the run is over. The runner's destructor ends before this returns, so no path
// leaves the child behind.
run_summary run_unit(const run_plan& plan, const run_observer& observer) {
    runner one(plan, observer);
    return one.run();
}
