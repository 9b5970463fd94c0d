// flashlink_soak: a long run of console commands of every kind against the simulated device,
// with link resets among them, that prints the program's resident memory and open descriptors
// at the start and at the end. Neither may grow over the run. Figures only, nothing is timed.
//
//   flashlink_soak [--commands N] [--resets N] [--resets-by fail|unplug|both] [--program PATH]
//   (default 10000 commands, 100 resets, the program of this build)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "build_config.h"
#include "byte_patterns.h"
#include "header.h"
#include "intel_hex_writer.h"
#include "process_stats.h"
#include "scratch_files.h"
#include "umockdev_host.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t flash_base = 0x9D000000;

// A console line and a text its answer must hold ("" when it prints nothing of its own).
struct soak_command {
    std::string line;
    std::string answer;
    bool heavy = false;  // long enough to run only in every fifth round
};

// Size and resident KiB of one mapping of the process.
struct mapping_kib {
    std::uint64_t size = 0;
    std::uint64_t rss = 0;
};

// Every mapping of the process by its start address and name (a heap that grows keeps its
// key), from /proc/PID/smaps: where a growth is.
std::map<std::string, mapping_kib> mappings_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, mapping_kib> mappings;
    std::string line;
    std::string current;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        std::uint64_t kib = 0;
        if (first == "Size:" && fields >> kib) {
            mappings[current].size += kib;
        } else if (first == "Rss:" && fields >> kib) {
            mappings[current].rss += kib;
        } else if (first.find('-') != std::string::npos && !first.ends_with(':')) {
            std::string permissions, offset, device, inode, name;
            fields >> permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            current =
                first.substr(0, first.find('-')) + " " + (name.empty() ? "[anonymous]" : name);
        }
    }
    return mappings;
}

struct process_figures {
    std::uint64_t rss_kib = 0;
    std::uint64_t anon_kib = 0;       // the heap, stacks and data: where a leak would show
    std::uint64_t file_kib = 0;       // pages of the program and its libraries, faulted in on use
    std::uint64_t heap_span_kib = 0;  // size of the heap (brk) mapping, touched or not
    std::size_t fds = 0;
    std::map<std::string, mapping_kib> mappings;
};

process_figures figures_of(pid_t pid) {
    process_figures f{process_status_kib(pid, "VmRSS").value_or(0),
                      process_status_kib(pid, "RssAnon").value_or(0),
                      process_status_kib(pid, "RssFile").value_or(0),
                      0,
                      process_fd_count(pid).value_or(0),
                      mappings_of(pid)};
    for (const auto& [name, kib] : f.mappings) {
        if (name.ends_with(" [heap]")) f.heap_span_kib += kib.size;
    }
    return f;
}

void print_figures(const char* when, std::size_t commands, std::size_t resets,
                   const process_figures& f) {
    std::printf(
        "%-22s %5zu commands %3zu resets: VmRSS %5llu KiB (anon %5llu, file %5llu; heap "
        "span %llu), descriptors %zu\n",
        when, commands, resets, static_cast<unsigned long long>(f.rss_kib),
        static_cast<unsigned long long>(f.anon_kib), static_cast<unsigned long long>(f.file_kib),
        static_cast<unsigned long long>(f.heap_span_kib), f.fds);
    std::fflush(stdout);
}

// Every kind of console line, each with the files it needs in `dir`.
std::vector<soak_command> make_commands(const std::string& dir) {
    // Two small runs 12 KiB apart: one report to program, and a range long enough for the
    // verification to ask the device (ranges under 10000 bytes are not compared).
    const std::vector<hex_chunk> chunks{{flash_base, random_bytes(256, 1)},
                                        {flash_base + 0x3000, random_bytes(256, 2)}};
    const std::string hex = hex_text(chunks);
    write_file(dir + "/small.hex", hex);
    const std::vector<std::uint8_t> download = random_bytes(8 * 7, 3);
    write_file(dir + "/download.bin",
               std::string_view(reinterpret_cast<const char*>(download.data()), download.size()));
    const auto firmware =
        build_firmware_file(hex, {"Soak", "1.0", "2024-01-01", "run"}, header_key);
    if (firmware) write_file(dir + "/firmware.hex", *firmware);
    const std::string missing = dir + "/missing";

    return {
        {"Ers", "Ers|Flash Erased\n"},
        {"Upg " + dir + "/small.hex", "Upg|Flash Programmed\n"},
        {"Vrf " + dir + "/small.hex", "Vrf|CRC Successful\n"},
        {"Dow " + dir + "/download.bin", "Dow|OK\n"},
        {"Rdf " + dir + "/firmware.hex", "Data size match\n"},
        {"Red", "Red|"},
        {"Rbt", "Rbt|"},
        {"Wrd 12345678", "Wrd|"},
        {"RCo 5", ""},
        {"ABCDEFG", "ACK ABC"},  // seven characters: the raw pass-through
        {"Xyz", ""},             // no such command
        {"", ""},
        {"Upg " + missing, "Ers|Flash Erased\n"},
        {"Vrf " + missing, ""},
        {"Dow " + missing, "Error opening the file \n"},
        {"Rdf " + missing, ""},
        {"Upl " + dir + "/upload.bin", "Upl|OK\n", true},
    };
}

// Sends one line and waits for the next prompt; false when the answer lacks its text.
bool run_command(child_process& program, const soak_command& command, std::string& trouble) {
    send_line(program, command.line);
    const auto seen = try_read_until(program, "->", 60s);
    if (!seen) {
        trouble = "no prompt after \"" + command.line + "\": " + pending_output(program);
        return false;
    }
    if (seen->find(command.answer) == std::string::npos) {
        trouble = "\"" + command.line + "\" answered: " + *seen;
        return false;
    }
    return true;
}

// The link is lost and found again: the device refuses every write attempt of the raw line,
// or it has gone; the program searches and connects anew.
bool reset_link(sim_host& host, child_process& program, bool unplug, std::string& trouble) {
    if (unplug) {
        sim_unplug(host, 0);
    } else {
        sim_fail_writes(host, 0, 10);
    }
    send_line(program, "ABCDEFG");
    if (!try_read_until(program, "Error: ", 30s)) {
        trouble = "the write did not fail: " + pending_output(program);
        return false;
    }
    if (unplug) {
        std::this_thread::sleep_for(200ms);  // the program searches meanwhile
        sim_replug(host, 0, sim_mode::bootloader);
    }
    if (!try_read_until(program, "HID Terminal Started \n", 30s) ||
        !try_read_until(program, "->", 10s)) {
        trouble = "no new connection: " + pending_output(program);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t command_count = 10000;
    std::size_t reset_count = 100;
    std::string resets_by = "both";  // refused writes, the device gone, or the two in turn
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--commands") {
            command_count = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (option == "--resets-by") {
            resets_by = argv[i + 1];
        } else if (option == "--resets") {
            reset_count = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (option == "--program") {
            use_flashlink_path(argv[i + 1]);
        }
    }
    const std::string dir = make_scratch_folder("flashlink_soak_").string();
    sim_host_ptr host = sim_host_start();
    if (dir.empty() || !host || sim_plug(*host, sim_setup(sim_mode::bootloader)) < 0) {
        std::fprintf(stderr, "flashlink_soak: no work folder or simulated device\n");
        return 2;
    }
    const std::vector<soak_command> commands = make_commands(dir);
    child_process program = connect_flashlink(*host);
    if (program.pid < 0) return 2;

    const auto started = child_clock::now();
    print_figures("at the first prompt", 0, 0, figures_of(program.pid));

    std::size_t sent = 0;
    std::size_t resets = 0;
    std::size_t wrong = 0;
    std::string trouble;
    auto report_trouble = [&] {
        if (++wrong <= 5) std::fprintf(stderr, "flashlink_soak: %s\n", trouble.c_str());
    };
    // Resets fall evenly among the commands, the two kinds in turn. The first tenth of the run
    // is the warm-up: by its end every kind of command and of reset has run several times, so
    // what the program keeps for the whole run (the 1 MiB verification image, the pages of
    // its code, the heap it settles on) is in place when the start figures are taken.
    const std::size_t reset_every =
        reset_count > 0 ? std::max<std::size_t>(command_count / reset_count, 1) : 0;
    const std::size_t warm_up = command_count / 10;
    process_figures start = figures_of(program.pid);
    for (std::size_t round = 0; sent < command_count && wrong <= 50; ++round) {
        for (const soak_command& command : commands) {
            if (sent >= command_count || program.output_fd < 0) break;
            if (command.heavy && round % 5 != 0) continue;
            if (!run_command(program, command, trouble)) report_trouble();
            ++sent;
            if (reset_every > 0 && sent % reset_every == 0 && resets < reset_count) {
                const bool unplug = resets_by == "unplug" || (resets_by == "both" && resets % 2);
                if (!reset_link(*host, program, unplug, trouble)) report_trouble();
                ++resets;
            }
            if (sent == warm_up) {
                start = figures_of(program.pid);
                print_figures("start (after warm-up)", sent, resets, start);
            } else if (sent % 1000 == 0) {
                sim_clear_record(*host);  // the host's own record, not the program's memory
                print_figures("", sent, resets, figures_of(program.pid));
            }
        }
    }
    const process_figures end = figures_of(program.pid);
    print_figures("end", sent, resets, end);
    // Where the resident memory changed, mapping by mapping.
    auto print_change = [](const std::string& mapping, mapping_kib was, mapping_kib is) {
        if (was.rss != is.rss || was.size != is.size) {
            std::printf("  %s: resident %+lld KiB, size %+lld KiB (now %llu)\n", mapping.c_str(),
                        static_cast<long long>(is.rss) - static_cast<long long>(was.rss),
                        static_cast<long long>(is.size) - static_cast<long long>(was.size),
                        static_cast<unsigned long long>(is.size));
        }
    };
    for (const auto& [mapping, kib] : end.mappings) {
        const auto before = start.mappings.find(mapping);
        print_change(mapping, before == start.mappings.end() ? mapping_kib{} : before->second, kib);
    }
    for (const auto& [mapping, kib] : start.mappings) {
        if (!end.mappings.contains(mapping)) print_change(mapping, kib, {});
    }

    send_line(program, "666");
    const bool closed = try_read_until(program, "Closing Device\n", 10s).has_value();
    const std::optional<int> status = wait_exit(program, 10s);
    const double minutes = std::chrono::duration<double>(child_clock::now() - started).count() / 60;

    auto growth = [](std::uint64_t from, std::uint64_t to) {
        return static_cast<long long>(to) - static_cast<long long>(from);
    };
    const long long rss_growth = growth(start.rss_kib, end.rss_kib);
    const long long fd_growth = growth(start.fds, end.fds);
    const bool held = rss_growth <= 0 && fd_growth <= 0;
    const long long span_growth = growth(start.heap_span_kib, end.heap_span_kib);
    std::printf(
        "\n%zu commands, %zu link resets, %zu wrong answers, in %.1f min; "
        "closed by \"666\": %s, exit status %d\n",
        sent, resets, wrong, minutes, closed ? "yes" : "no", status.value_or(-1));
    std::printf(
        "from start to end: VmRSS %+lld KiB (anon %+lld, file %+lld; heap span %+lld), open "
        "descriptors %+lld: %s\n",
        rss_growth, growth(start.anon_kib, end.anon_kib), growth(start.file_kib, end.file_kib),
        span_growth, fd_growth, held ? "no growth" : "GREW");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return held && wrong == 0 && closed && status == 0 && sent == command_count ? 0 : 1;
}
