// flashlink_sim: runs the real flashlink (or flashlink_legacy) found next to it against
// simulated Brantix devices, passing standard input and output straight through; or, with
// --exec, any command (a production script starting several flashlink processes). For trying
// the program and developing a front end without hardware.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "replay.h"
#include "umockdev_host.h"

namespace {

constexpr char usage[] =
    "Usage: flashlink_sim [options] [-- program arguments]\n"
    "       flashlink_sim [options] --exec COMMAND [ARGUMENTS]\n"
    "Runs flashlink against simulated Brantix devices; standard input and output are the\n"
    "program's own. The exit status is the program's (or the command's).\n"
    "\n"
    "Options:\n"
    "  --mode boot|main     firmware every device runs unless it says otherwise (default boot)\n"
    "  --product ID         USB product id: 0xF373, 0xF374 or 0xF375 (default 0xF373)\n"
    "  --device SETUP       one more device; SETUP is KEY=VALUE[,KEY=VALUE]... of mode (boot or\n"
    "                       main), product, serial, port (default SIM000N and 1-N for device N),\n"
    "                       app-version (its main firmware's Red answer, at most 8 characters;\n"
    "                       default FW v2.31), app (valid, or none: Rbt restarts the bootloader\n"
    "                       only) and reboot-ms (Rbt in the bootloader takes it off the bus this\n"
    "                       long, then it is back on its port in main mode; default 300; off: it\n"
    "                       answers and stays)\n"
    "  --devices N          N more devices with the defaults\n"
    "  --legacy             run flashlink_legacy instead of flashlink\n"
    "  --answer-delay MS    the devices answer MS milliseconds late\n"
    "  --absent MS          no device at start; they are plugged in after MS milliseconds\n"
    "  --flash-dump FILE    write each device's 1 MiB flash (0x9D000000 on) to FILE at the end;\n"
    "                       with several devices to FILE.1, FILE.2, ... (device 1, 2, ...)\n"
    "  --dow-dump FILE      write what each device took by Dow (every block, 28 bytes each, in\n"
    "                       order) to FILE at the end, as --flash-dump names the files\n"
    "  --exec COMMAND ...   run COMMAND with the words after it, instead of flashlink; every\n"
    "                       process it starts sees the devices\n"
    "  --replay TRACE       play the device recorded in TRACE (flashlink --trace): its identity,\n"
    "                       its answers with their delays; stops at the first report that differs\n"
    "  --vanish-after N     the (first) device vanishes right after taking N reports, and is "
    "plugged\n"
    "                       in again half a second later\n"
    "  --answer HEX         the (first) device answers these bytes (at most 64, zero-filled) in "
    "place\n"
    "                       of its next answer; given again, in place of the one after\n"
    "  --help               this text\n"
    "\n"
    "Without --device or --devices there is one device.\n"
    "Examples: flashlink_sim --mode main -- m\n"
    "          flashlink_sim --devices 4 --exec examples/program-all.sh firmware.hex\n";

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t pending_signal = 0;  // came before the child was there
bool child_shares_group = false;           // set before the handlers can run

// SIGINT, SIGTERM and SIGHUP go on to the program, and the launcher stays to wait for it and
// clean up the testbed. A signal from the terminal (Ctrl+C) reaches a program that shares the
// launcher's process group by itself: a second copy would read as a second Ctrl+C, which ends
// the program at once instead of at its next safe point.
void forward_signal(int signal_number, siginfo_t* info, void*) {
    if (child_shares_group && info != nullptr && info->si_code == SI_KERNEL) return;
    if (child_pid > 0) {
        kill(child_pid, signal_number);
    } else {
        pending_signal = signal_number;
    }
}

// At a terminal the program stays in the launcher's process group, so that it may read the
// terminal and the shell's job control (Ctrl+Z) takes both. Otherwise it gets a group of its
// own: a signal sent to the launcher's group then reaches it once, through the launcher.
void install_forwarding() {
    child_shares_group = isatty(STDIN_FILENO) != 0;
    struct sigaction forward {};
    forward.sa_sigaction = forward_signal;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&forward.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &forward, nullptr);
}

bool parse_number(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

bool parse_mode(const std::string& text, sim_mode& mode) {
    if (text != "boot" && text != "main") return false;
    mode = text == "boot" ? sim_mode::bootloader : sim_mode::main;
    return true;
}

bool parse_product(const std::string& text, std::uint16_t& product_id) {
    long number = 0;
    if (!parse_number(text.c_str(), number) || number <= 0 || number > 0xFFFF) return false;
    product_id = static_cast<std::uint16_t>(number);
    return true;
}

// The reboot delay of --device: milliseconds, or "off" for a device that stays after "Rbt".
bool parse_reboot_delay(const std::string& text, std::chrono::milliseconds& delay) {
    long number = 0;
    if (text == "off") {
        delay = sim_reboot_off;
    } else if (parse_number(text.c_str(), number) && number >= 0 && number <= 600000) {
        delay = std::chrono::milliseconds(number);
    } else {
        return false;
    }
    return true;
}

// One device of --device or --devices. A device that names no mode or product takes those of
// --mode and --product, which may come after it on the command line.
struct device_request {
    sim_device_setup setup;
    bool mode_given = false;
    bool product_given = false;
};

// A device as "--device" describes it: KEY=VALUE pairs, separated by commas.
bool parse_device(const std::string& text, device_request& request) {
    sim_device_setup& setup = request.setup;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string pair = text.substr(start, comma - start);
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos) return false;
        const std::string key = pair.substr(0, equals);
        const std::string value = pair.substr(equals + 1);
        if (key == "mode") {
            if (!parse_mode(value, setup.mode)) return false;
            request.mode_given = true;
        } else if (key == "product") {
            if (!parse_product(value, setup.product_id)) return false;
            request.product_given = true;
        } else if (key == "serial" && !value.empty()) {
            setup.serial = value;
        } else if (key == "port" && !value.empty()) {
            setup.port = value;
        } else if (key == "app-version" && !value.empty() && value.size() <= sim_app_version_size) {
            setup.app_version = value;
        } else if (key == "app" && (value == "valid" || value == "none")) {
            setup.app_valid = value == "valid";
        } else if (key == "reboot-ms") {
            if (!parse_reboot_delay(value, setup.reboot_delay)) return false;
        } else {
            return false;
        }
        start = comma + 1;
    }
    return true;
}

// What the command line asks for.
struct launch_options {
    sim_device_setup setup;  // --mode and --product: what a device leaves unsaid
    std::vector<device_request> devices;
    bool legacy = false;
    long answer_delay_ms = 0;
    long absent_ms = -1;  // < 0: the device is there from the start
    std::string flash_dump;
    std::string dow_dump;
    std::string replay_path;
    long vanish_after = -1;  // < 0: the device stays
    std::vector<sim_report> answers;
    std::vector<std::string> program_arguments;
    std::vector<std::string> exec_command;  // --exec: the command and its arguments
};

// Hex digits, two a byte, into a zero-filled report; false for anything else or more than 64.
bool parse_report(const std::string& hex, sim_report& report) {
    report = {};
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * report.size()) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        report[i / 2] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
    }
    return true;
}

// Reads the command line into `options`. Gives -1 to go on, or the exit status to end with: 0
// after the help, 2 after a bad option (with the usage on stderr).
int parse_options(int argc, char** argv, launch_options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        long number = 0;
        sim_report answer{};
        if (option == "--") {
            for (++i; i < argc; ++i)
                options.program_arguments.emplace_back(argv[i]);
        } else if (option == "--exec" && has_value) {
            for (++i; i < argc; ++i)
                options.exec_command.emplace_back(argv[i]);
        } else if (option == "--device" && has_value) {
            device_request request;
            if (!parse_device(argv[++i], request)) {
                std::fprintf(stderr, "flashlink_sim: bad device %s\n%s", argv[i], usage);
                return 2;
            }
            options.devices.push_back(request);
        } else if (option == "--devices" && has_value && parse_number(argv[++i], number) &&
                   number > 0 && number <= 64) {
            options.devices.resize(options.devices.size() + static_cast<std::size_t>(number));
        } else if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (option == "--legacy") {
            options.legacy = true;
        } else if (option == "--mode" && has_value) {
            if (!parse_mode(argv[++i], options.setup.mode)) {
                std::fprintf(stderr, "flashlink_sim: --mode takes boot or main\n");
                return 2;
            }
        } else if (option == "--product" && has_value &&
                   parse_product(argv[++i], options.setup.product_id)) {
        } else if (option == "--answer-delay" && has_value && parse_number(argv[++i], number) &&
                   number >= 0) {
            options.answer_delay_ms = number;
        } else if (option == "--absent" && has_value && parse_number(argv[++i], number) &&
                   number >= 0) {
            options.absent_ms = number;
        } else if (option == "--flash-dump" && has_value) {
            options.flash_dump = argv[++i];
        } else if (option == "--dow-dump" && has_value) {
            options.dow_dump = argv[++i];
        } else if (option == "--replay" && has_value) {
            options.replay_path = argv[++i];
        } else if (option == "--vanish-after" && has_value && parse_number(argv[++i], number) &&
                   number > 0) {
            options.vanish_after = number;
        } else if (option == "--answer" && has_value && parse_report(argv[++i], answer)) {
            options.answers.push_back(answer);
        } else {
            std::fprintf(stderr, "flashlink_sim: bad option %s\n%s", option.c_str(), usage);
            return 2;
        }
    }
    if (options.devices.empty()) options.devices.resize(1);
    for (std::size_t i = 0; i < options.devices.size(); ++i) {
        device_request& request = options.devices[i];
        if (!request.mode_given) request.setup.mode = options.setup.mode;
        if (!request.product_given) request.setup.product_id = options.setup.product_id;
        // Main firmware runs only from a valid application.
        if (!request.setup.app_valid && request.setup.mode == sim_mode::main) {
            std::fprintf(stderr, "flashlink_sim: device %zu: app=none runs its bootloader only\n",
                         i + 1);
            return 2;
        }
    }
    return -1;
}

// The program the launcher runs: the deliverable in its own folder.
std::string program_beside_launcher(bool legacy) {
    std::error_code error;
    const auto here = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    return (here / (legacy ? "flashlink_legacy" : "flashlink")).string();
}

// Starts `program` with `arguments` in a child that sees the host's devices; gives its pid, or
// -1 when it cannot fork.
pid_t start_child(const sim_host& host, const std::string& program,
                  std::vector<std::string> arguments) {
    std::fflush(stdout);
    const pid_t pid = fork();
    // Set on both sides, whichever runs first. exec resets the launcher's handlers.
    if (pid > 0 && !child_shares_group) setpgid(pid, pid);
    if (pid != 0) return pid;
    if (!child_shares_group) setpgid(0, 0);
    for (const std::string& entry : sim_child_environment(host)) {
        const auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    std::vector<char*> child_argv{const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments)
        child_argv.push_back(argument.data());
    child_argv.push_back(nullptr);
    // A command given by name is looked up on PATH; the launcher's own program has its path.
    execvp(program.c_str(), child_argv.data());
    std::fprintf(stderr, "flashlink_sim: cannot run %s: %s\n", program.c_str(),
                 std::strerror(errno));
    _exit(127);
}

// Writes the device's `bytes` (its flash, what it took by Dow) to `path`.
void dump_model_bytes(sim_host& host, int device, std::vector<std::uint8_t> device_model::*bytes,
                      const std::string& path) {
    sim_with_model(host, device, [&](device_model& model) {
        const std::vector<std::uint8_t>& content = model.*bytes;
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"),
                                                           &std::fclose);
        // A device that took nothing gets an empty file (and fwrite no null data pointer).
        if (!file || (!content.empty() && std::fwrite(content.data(), 1, content.size(),
                                                      file.get()) != content.size())) {
            std::fprintf(stderr, "flashlink_sim: cannot write %s\n", path.c_str());
        }
    });
}

// Reads the trace to replay into `replay`; false (and the reason on stderr) when it can't.
bool load_replay_file(const std::string& path, replay_state& replay) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const std::string error = file ? load_replay(text, replay.script) : "cannot be read";
    if (error.empty()) return true;
    std::fprintf(stderr, "flashlink_sim: %s: %s\n", path.c_str(), error.c_str());
    return false;
}

// Waits for the program to end and gives its wait status. A device that vanished on
// --vanish-after is plugged in again meanwhile, once, as a unit that reset comes back. The wait
// looks every 10 ms rather than blocking in waitpid: a runtime that defers signal handlers to its
// next call (ThreadSanitizer's does) would otherwise hold a forwarded SIGTERM until the program
// ended by itself.
int wait_for_program(sim_host& host, int device, pid_t pid, const launch_options& options) {
    constexpr auto gone_for = std::chrono::milliseconds(500);
    bool replug_due = options.vanish_after > 0 && device >= 0;
    std::chrono::steady_clock::time_point gone_since{};
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) return status;
        if (replug_due) {
            const auto now = std::chrono::steady_clock::now();
            // A device back by itself meanwhile (restarted after "Rbt") is not gone.
            if (sim_plugged(host, device)) {
                gone_since = {};
            } else if (gone_since == std::chrono::steady_clock::time_point{}) {
                gone_since = now;
            }
            if (gone_since != std::chrono::steady_clock::time_point{} &&
                now - gone_since >= gone_for) {
                sim_replug(host, device, options.devices.front().setup.mode);
                replug_due = false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Hosts the devices as `options` describe them (the one device played from `replay` when not
// null), runs `program` with `arguments` against them until it ends and gives its exit status (2
// when the launcher cannot set it up, 3 when the replay stopped it at a report that differs from
// the trace).
int run_child(const launch_options& options, const std::string& program,
              const std::vector<std::string>& arguments, replay_state* replay) {
    sim_host_ptr host = sim_host_start();
    if (!host) {
        std::fprintf(stderr, "flashlink_sim: cannot set up the simulated device\n");
        return 2;
    }
    std::vector<int> devices;
    auto plug = [&] {
        for (const device_request& request : options.devices) {
            const int device = sim_plug(*host, request.setup);
            if (device < 0) {
                std::fprintf(stderr, "flashlink_sim: cannot plug device %zu (port %s)\n",
                             devices.size() + 1, request.setup.port.c_str());
                return false;
            }
            sim_set_answer_delay(*host, device, std::chrono::milliseconds(options.answer_delay_ms));
            if (replay != nullptr) sim_set_responder(*host, device, replay_responder(*replay));
            // Scripted answers and a vanishing link are the first device's.
            if (devices.empty()) {
                sim_script_answers(*host, device, options.answers);
                if (options.vanish_after > 0)
                    sim_unplug_after_reports(*host, device, options.vanish_after);
            }
            devices.push_back(device);
        }
        return true;
    };
    if (options.absent_ms < 0 && !plug()) return 2;

    install_forwarding();
    const pid_t pid = start_child(*host, program, arguments);
    if (pid < 0) {
        std::perror("flashlink_sim: fork");
        return 2;
    }
    child_pid = pid;
    if (pending_signal != 0) kill(pid, pending_signal);

    if (options.absent_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.absent_ms));
        plug();
    }

    std::thread follower;
    if (replay != nullptr && !devices.empty()) {
        // A replay hosts the one recorded device.
        follower = std::thread(
            [&] { replay_follow(*host, devices.front(), *replay, [pid] { kill(pid, SIGTERM); }); });
    }

    const int status =
        wait_for_program(*host, devices.empty() ? -1 : devices.front(), pid, options);
    if (follower.joinable()) {
        {
            std::lock_guard guard(replay->lock);
            replay->finished = true;
        }
        replay->changed.notify_all();
        follower.join();
        if (!replay->difference.empty()) {
            std::fprintf(stderr, "flashlink_sim: replay stopped: %s\n", replay->difference.c_str());
            return 3;
        }
        if (replay->next < replay->script.steps.size()) {
            std::fprintf(stderr,
                         "flashlink_sim: replay: the program ended after %zu of the trace's %zu "
                         "reports\n",
                         replay->next, replay->script.steps.size());
        }
    }

    const std::pair<const std::string*, std::vector<std::uint8_t> device_model::*> dumps[] = {
        {&options.flash_dump, &device_model::flash},
        {&options.dow_dump, &device_model::downloaded},
    };
    for (const auto& [base, bytes] : dumps) {
        if (base->empty()) continue;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            dump_model_bytes(*host, devices[i], bytes,
                             devices.size() == 1 ? *base : *base + "." + std::to_string(i + 1));
        }
    }
    host.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    launch_options options;
    if (const int status = parse_options(argc, argv, options); status >= 0) return status;
    if (!options.exec_command.empty()) {
        return run_child(options, options.exec_command.front(),
                         {options.exec_command.begin() + 1, options.exec_command.end()}, nullptr);
    }
    const std::string program = program_beside_launcher(options.legacy);
    if (access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "flashlink_sim: %s not found\n", program.c_str());
        return 2;
    }
    // The replayed device is the recorded one: the trace gives its setup.
    replay_state replay;
    if (!options.replay_path.empty()) {
        if (!load_replay_file(options.replay_path, replay)) return 2;
        options.devices = {device_request{replay.script.setup, true, true}};
    }
    return run_child(options, program, options.program_arguments,
                     options.replay_path.empty() ? nullptr : &replay);
}
