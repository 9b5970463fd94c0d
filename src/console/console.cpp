// The console worker: reads command lines from standard input and runs their handlers.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "appcmd.h"
#include "base.h"
#include "bootlink.h"
#include "console_worker.h"
#include "header.h"
#include "link_state.h"
#include "signals.h"

namespace {
// What a handler may take from its line.
struct command_input {
    const char* line;      // the line buffer as the split left it
    const char* argument;  // the second word, cut at its newline
    hid_device* device;    // read from link_context when the command starts
};

struct command_entry {
    std::string_view letters;
    std::string_view argument;  // as the command list names it; empty for none
    std::string_view does;      // for the command list
    command_outcome (*run)(const command_input&);
};

// "666" and the end of the input both end the program this way.
command_outcome close_console() {
    print_answer_line(console_line::closing);
    link_state = LINK_CLOSE;
    return command_outcome::done;
}

// Compared on the first three characters, case-sensitively; listed in this order.
constexpr std::array<command_entry, 11> command_table{{
    {"Ers", "", "erases the application flash",
     [](const command_input& in) { return erase_flash(in.device); }},
    {"Upg", "FILE", "erases, then programs the Intel HEX file",
     [](const command_input& in) { return program_flash(in.argument, in.device); }},
    {"Vrf", "FILE", "compares the device's flash CRC with the HEX file's",
     [](const command_input& in) { return verify_flash(in.argument, in.device); }},
    {"Rdf", "FILE", "checks the firmware file's header line and line count",
     [](const command_input& in) { return check_header(in.argument); }},
    {"Dow", "FILE", "downloads the file to the device in blocks of four 7-byte records",
     [](const command_input& in) { return cmd_dow(in.argument, in.device); }},
    {"Upl", "FILE", "uploads 115 records of 7 bytes from the device into the file",
     [](const command_input& in) { return cmd_upl(in.argument, in.device); }},
    {"Red", "", "asks for the version",
     [](const command_input& in) { return cmd_red(in_bootloader, in.device); }},
    {"Rbt", "", "sends the Rbt frame", [](const command_input& in) { return cmd_rbt(in.device); }},
    {"Wrd", "XXXXXXXX", "sends the eight characters after \"Wrd \"",
     [](const command_input& in) { return cmd_wrd(wrd_argument(in.line), in.device); }},
    {"RCo", "D", "sends the digit D (0 when it is no digit)",
     [](const command_input& in) { return cmd_rco(rco_value(in.line), in.device); }},
    {"666", "", "closes the device and ends the program",
     [](const command_input&) { return close_console(); }},
}};

const command_entry* find_command(const char* line) {
    const std::string_view first_three(line, 3);
    for (const command_entry& entry : command_table) {
        if (entry.letters == first_three) return &entry;
    }
    return nullptr;
}

// What running a line's command came to: its letters ("" when the line names none) and its
// outcome.
struct command_run {
    std::string_view letters;
    command_outcome outcome = command_outcome::done;
};

command_run run_command(const command_input& input) {
    const command_entry* entry = find_command(input.line);
    if (entry == nullptr) return {};
    return {entry->letters, entry->run(input)};
}

// The outcome turned into the link's state: a lost link is taken down and searched for again.
void take_outcome(command_outcome outcome) {
    if (outcome == command_outcome::link_lost) link_state = LINK_RESET;
}

// ---- for a person at a terminal: the commands, when a line names none or asks for them ----
constexpr std::string_view raw_line_use = "any 7 characters";
constexpr std::string_view raw_line_does = "also sent to the device as a raw message";

std::string command_usage(const command_entry& entry) {
    std::string usage(entry.letters);
    if (!entry.argument.empty()) (usage += ' ') += entry.argument;
    return usage;
}

// The line's first word: after any spaces, up to a space, its end or its line end.
std::string_view first_word(const char* line) {
    std::string_view text(line);
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    return text.substr(0, text.find_first_of(" \r\n"));
}

// "help" or "?": the commands one a line, with what each does.
void print_command_list() {
    print_diagnostic("commands (the first three characters name one, case-sensitively):");
    const auto line = [](std::string_view usage, std::string_view does) {
        std::string text = "  " + std::string(usage);
        text.resize(std::max<std::size_t>(text.size() + 2, 20), ' ');
        print_diagnostic(text + std::string(does));
    };
    for (const command_entry& entry : command_table)
        line(command_usage(entry), entry.does);
    line(raw_line_use, raw_line_does);
}

// A typed line that named no command: a short hint with the commands, and the list on "help".
// Blank lines and seven-character lines (raw messages) are no mistake.
void hint_unknown_line(const char* line, bool raw_message) {
    const std::string_view word = first_word(line);
    if (word == "help" || word == "?") return print_command_list();
    if (word.empty() || raw_message) return;
    std::string hint =
        "no command matches that line (the first three characters name one, "
        "case-sensitively): ";
    for (const command_entry& entry : command_table)
        (hint += command_usage(entry)) += ", ";
    hint += "or " + std::string(raw_line_use) + " as a raw message; help lists what each does";
    print_diagnostic(hint);
}

// The raw pass-through of a seven-character line, unless a stop request came first.
command_outcome pass_through(const char* line, hid_device* device) {
    if (stop_point()) {
        report_stop("stopped before the line was sent as a raw message");
        return command_outcome::stopped;
    }
    const command_outcome outcome = send_raw_command(line, device);
    if (outcome == command_outcome::stopped)
        report_stop("the raw message stopped before the device answered");
    return outcome;
}
}  // namespace

std::array<std::uint8_t, wrd_argument_bytes> wrd_argument(const char* line) {
    std::array<std::uint8_t, wrd_argument_bytes> bytes{};
    std::memcpy(bytes.data(), line + 4, bytes.size());
    return bytes;
}

std::string_view console_command(const char* line) {
    const command_entry* entry = find_command(line);
    return entry != nullptr ? entry->letters : std::string_view();
}

std::size_t read_console_line(std::FILE* input, std::span<char, line_buffer_size> line) {
    // Counted character by character: a line may hold zero bytes, which a text read would take
    // for its end.
    std::size_t count = 0;
    while (count < line_read_limit) {
        const int c = std::getc(input);
        if (c == EOF) break;
        line[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return count;
}

void split_command_line(char* line, std::size_t n, char* argument) {
    // Words are separated by runs of spaces (tabs belong to the word) and taken from the text up
    // to its first zero byte. Only the spaces ending the first two words are overwritten.
    char* p = line;
    while (*p == ' ')
        ++p;
    if (*p == '\0') return;
    while (*p != '\0' && *p != ' ')
        ++p;
    if (*p == '\0') return;  // a single word
    *p++ = '\0';
    while (*p == ' ')
        ++p;
    if (*p == '\0') return;
    const char* second = p;
    while (*p != '\0' && *p != ' ')
        ++p;
    *p = '\0';  // the ending space, or the terminating zero already there
    // At most n - 4 characters: this shortens the argument only after a first word of fewer than
    // three characters, which names no command.
    if (n > 3) {
        const std::size_t length = std::min(std::strlen(second), n - 4);
        std::memcpy(argument, second, length);
    }
    if (char* newline = std::strchr(argument, '\n')) *newline = '\0';
}

int rco_value(const char* line) {
    const char c = line[4];
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

void console_worker(link_context_record* context) {
    // A person types here: a mistyped command gets a hint. A front end's pipe never does, as
    // lines that name no command are the raw messages' and the front end's business there.
    const bool person_typing = is_terminal(stdin);
    // After a stop request no prompt and no command: the main thread is ending the program.
    while (!stop_requested) {
        std::array<char, line_buffer_size> line{};
        print_answer(console_line::prompt);
        const std::size_t n = read_console_line(stdin, line);
        if (n == 0) {
            trace_input_end();
            // End of input: nobody can send "666" any more, so close as "666" does rather than
            // wait on a stream that will never give another line.
            close_console();
            return;
        }
        trace_console_line(std::span<const char>(line.data(), n));
        // Set before the stop request is looked at: the main thread waits while it is set.
        command_running = true;
        if (stop_requested) {
            command_running = false;
            return;
        }
        std::vector<char> argument(n, '\0');
        split_command_line(line.data(), n, argument.data());
        hid_device* const device = context->device;
        const command_run command = run_command({line.data(), argument.data(), device});
        // Exactly seven characters before the newline: also sent raw, after any command.
        const bool raw_message = line[7] == '\n';
        if (command.letters.empty() && person_typing) hint_unknown_line(line.data(), raw_message);
        // A command that ended early (a lost link, a file that could not be written) leaves
        // its progress without a final line.
        progress_abandon();
        // A stop request wins over whatever else the command met on the way (a write that
        // failed because the stop ended its retries, for one). A command whose wait for an
        // answer was cut short says so here; the long commands have said more precisely where
        // they stopped.
        if (command.outcome == command_outcome::stopped || command_cut_short) {
            report_stop(std::string(command.letters) + " stopped before the device answered");
            command_running = false;
            return;
        }
        take_outcome(command.outcome);
        // "666", and every command that lost the link, end the worker here.
        if (link_state == LINK_CONNECTED && raw_message)
            take_outcome(pass_through(line.data(), device));
        command_running = false;
        if (link_state != LINK_CONNECTED) return;
    }
}
