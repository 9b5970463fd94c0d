// The trace reader of flashlink_trace: bootloader frames put back together from their reports and
// decoded with the program's own frame decoder, application reports with its report layout,
// every crc16 checked, and what looks wrong flagged with "!".
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "appcmd.h"
#include "bootlink.h"
#include "trace_format.h"
#include "trace_reader.h"

namespace {

// The device needs this pause after every report it takes.
constexpr std::uint64_t device_pause_us = 5000;

using bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> data) {
    std::string text;
    append_hex(text, data);
    return text;
}

// `width` is the least number of digits: 0x1F with width 4 gives "0x001F", and a longer value is
// not cut.
std::string hex_number(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

// Printable text of `data` up to its first zero byte, non-printable bytes as \xHH.
std::string visible_text(std::span<const std::uint8_t> data) {
    std::string text;
    for (const std::uint8_t b : data) {
        if (b == 0) break;
        // The backslash is escaped as well, so a "\x" in the output comes from an escaped byte and
        // not from the text itself.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            text += static_cast<char>(b);
        } else {
            text += "\\x" + hex(std::span(&b, 1));
        }
    }
    return text;
}

// Inherits the stop at the first zero byte from visible_text; what follows such a byte is not
// shown.
std::string quoted(std::string_view text) {
    return "\"" + visible_text({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) +
           "\"";
}

// Seconds padded to four places, then six digits of microseconds: 1234567 gives "   1.234567".
std::string time_of(std::uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%4llu.%06llu",
                  static_cast<unsigned long long>(micros / 1000000),
                  static_cast<unsigned long long>(micros % 1000000));
    return text;
}

// A text field, or "" when the event lacks it.
std::string text_or(const trace_event& event, std::string_view key) {
    const std::string* value = trace_field(event, key);
    return value != nullptr ? *value : "";
}

std::string boot_command_name(std::uint8_t code) {
    switch (code) {
        case boot_command_version:
            return "version request";
        case boot_command_erase:
            return "erase";
        case boot_command_program:
            return "program";
        case boot_command_crc:
            return "CRC request";
        case boot_command_write_word:
            return "word write";
        case boot_command_reboot:
            return "reboot";
        default:
            return "unknown command " + hex_number(code, 2);
    }
}

// One console command and what it caused, for the summary and the pause figures.
struct command_record {
    std::string line;
    std::uint64_t start = 0;
    // 0 marks a command that is still open; on_event and end_command both test for it.
    std::uint64_t end = 0;
    // Counts writes that succeeded, whichever attempt it was.
    int reports = 0;
    // Counts writes with an attempt number above 1, failed ones included.
    int retries = 0;
    int bounds = 0;
    std::vector<std::uint64_t> pauses;  // between consecutive writes
    std::string answers;
};

// What one event leaves behind for later ones. Writes fill pending_frame and set the three "asked"
// members, which tell on_read what the next answer should look like; console lines open and close
// entries of `commands`.
struct reader_state {
    bool summary = false;
    std::vector<command_record> commands;
    // Emptied at each console line, so the idle time between two commands is not measured as a
    // pause.
    std::optional<std::uint64_t> last_write;
    bytes pending_frame;                     // reports of a boot frame not ended yet
    std::optional<std::uint8_t> boot_asked;  // command byte of the last complete request frame
    std::optional<std::uint16_t> upl_asked;  // selector of the last upload request
    // Set when the last decoded application report was a download block, whose answer should start
    // with "OK".
    bool dow_asked = false;
    // Whether the latest enumeration found a match, so that a loss is flagged once and not at each
    // repeated search.
    bool connected = false;
    // HEX address base: it lasts from one program frame to the next, until an erase.
    std::uint32_t address_base = 0;
    int flags = 0;
    std::string out;
};

// Adds one line to the full listing; in summary mode the text is dropped, so callers need no test
// of their own.
void say(reader_state& state, const std::string& text) {
    if (state.summary) return;
    state.out += text;
    state.out += '\n';
}

// Counts before printing, because the total is shown in summary mode too, where say drops the
// line.
void flag(reader_state& state, const std::string& text) {
    ++state.flags;
    say(state, "             ! " + text);
}

// True when `frame` (from its SOH on) holds an unescaped EOT after the SOH.
bool frame_complete(std::span<const std::uint8_t> frame) {
    // Starts at 1 to pass over the SOH.
    for (std::size_t i = 1; i < frame.size(); ++i) {
        if (frame[i] == DLE) {
            // Skips the byte after a DLE, so an escaped EOT does not end the frame: in SOH DLE EOT
            // EOT the second EOT is the one that counts.
            ++i;
        } else if (frame[i] == EOT) {
            return true;
        }
    }
    return false;
}

// The records of a program frame: each as its HEX line would read, with the addresses covered.
void describe_program_frame(reader_state& state, std::span<const std::uint8_t> records) {
    // A reference into the state, so a base set by a record here still holds for the data records
    // of the next program frame.
    std::uint32_t& base = state.address_base;
    std::size_t at = 0;
    while (at < records.size()) {
        const std::size_t length = records[at];
        // A record is a length byte, two offset bytes, a type, the data and a checksum, so 16 data
        // bytes take 21 in all. This test also covers the fixed reads of record[1] to record[3]
        // below. After a short record the start of a next one can't be known, so the walk ends.
        if (at + 5 + length > records.size()) {
            flag(state, "record cut short at payload byte " + std::to_string(at + 1));
            return;
        }
        const auto record = records.subspan(at, 5 + length);
        // The sum takes in the checksum byte, so a sound record adds up to 0 modulo 256: 00 00 00
        // 01 FF gives 0x100.
        unsigned sum = 0;
        for (const std::uint8_t b : record)
            sum += b;
        const std::uint32_t offset = (std::uint32_t{record[1]} << 8) | record[2];
        const std::uint8_t type = record[3];
        std::string text = "               :" + hex(record) + "  ";
        // The base that a type 02 or 04 record carries, high byte first. The length test keeps
        // record[4] and record[5] from being read as a value where they are not both data.
        const std::uint32_t value = length == 2 ? (std::uint32_t{record[4]} << 8) | record[5] : 0;
        if (type == 0x00) {
            // With base 0x08000000, offset 0x0100 and 16 data bytes the range reads
            // 0x08000100..0x0800010F.
            const std::uint32_t first = base + offset;
            text += "data " + hex_number(first, 8) + ".." + hex_number(first + length - 1, 8);
        } else if (type == 0x02 && length == 2) {
            // A segment base counts in units of 16 bytes: 0x1000 gives 0x00010000.
            base = value * 16;
            text += "segment base " + hex_number(base, 8);
        } else if (type == 0x04 && length == 2) {
            // A linear base is the upper half of the address: 0x0800 gives 0x08000000. A base
            // record whose length is not 2 falls through to the last branch and leaves the base
            // alone.
            base = value << 16;
            text += "linear base " + hex_number(base, 8);
        } else if (type == 0x01) {
            text += "end of file";
        } else {
            text += "type " + hex_number(type, 2);
        }
        say(state, text);
        // A bad checksum does not stop the walk, since the length still shows where the next
        // record starts.
        if ((sum & 0xFF) != 0) flag(state, "HEX record checksum does not match");
        at += 5 + length;
    }
}

// Decodes a frame, splits off the crc16 in its last two bytes and checks it over the rest, command
// byte included. A frame with a wrong crc16 is flagged but still described, and still changes the
// state as a good one would.
void describe_boot_frame(reader_state& state, std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> decoded(frame.size());
    // The buffer starts as long as the frame and is then cut to the count that decode_boot_frame
    // gives back.
    decoded.resize(decode_boot_frame(frame, decoded));
    // One command byte and two crc16 bytes are the least that the slicing below can work with.
    if (decoded.size() < 3) {
        flag(state, "frame too short for a command and its crc16");
        return;
    }
    const auto payload = std::span<const std::uint8_t>(decoded).first(decoded.size() - 2);
    // The crc16 travels low byte first: 0x34 0x12 at the end reads as 0x1234.
    const std::uint16_t carried =
        static_cast<std::uint16_t>(decoded[decoded.size() - 2] | decoded[decoded.size() - 1] << 8);
    const std::uint16_t computed = crc16(payload);
    const std::uint8_t command = payload[0];
    std::string text = "             boot frame: " + boot_command_name(command) + ", " +
                       std::to_string(payload.size()) + " payload bytes, crc16 " +
                       hex_number(carried, 4) + (carried == computed ? " ok" : "");
    say(state, text);
    if (carried != computed)
        flag(state, "frame crc16 " + hex_number(carried, 4) + " does not match " +
                        hex_number(computed, 4));
    // on_read looks at this to judge the answer.
    state.boot_asked = command;
    if (command == boot_command_crc) {
        if (const auto request = decode_crc_request(payload)) {
            say(state, "             CRC of " + hex_number(request->range.start, 8) + " + " +
                           std::to_string(request->range.length) + " bytes, image CRC " +
                           hex_number(request->image_crc, 4));
        } else {
            flag(state, "CRC request of " + std::to_string(payload.size()) + " bytes, not 11");
        }
    } else if (command == boot_command_program) {
        // The records start after the command byte.
        describe_program_frame(state, payload.subspan(1));
    } else if (command == boot_command_erase) {
        // An erase starts a new image, so a base left from the previous one must not shift its
        // addresses.
        state.address_base = 0;
    } else if (payload.size() > 1) {
        say(state, "             data " + hex(payload.subspan(1)));
    }
}

// Lists the messages of one application report and notes what answer it calls for. A report that
// decode_app_report can't take apart is passed over without a line, and the expectations from
// before it stay.
void describe_app_report(reader_state& state, std::span<const std::uint8_t, 64> report) {
    const auto fields = decode_app_report(report);
    if (!fields) return;
    say(state, "             app report: kind " + hex_number(fields->kind, 2) + ", tail tag " +
                   hex_number(fields->tail_tag, 2) + ", " +
                   std::to_string(fields->messages.size()) + " message(s)");
    if (!fields->tail_mark_ok) flag(state, "report does not end in the tail mark");
    // A new report replaces what the previous one asked for, even if that was not answered.
    state.upl_asked.reset();
    state.dow_asked = fields->kind == dow_block_kind;
    for (const app_message_fields& message : fields->messages) {
        say(state, "               command " +
                       quoted(std::string(message.command.begin(), message.command.end())) + " (" +
                       hex(message.command) + ") data " + hex(message.data) + " crc16 " +
                       hex_number(message.crc, 4) + (message.crc_ok ? " ok" : ""));
        if (!message.framed) flag(state, "message without its SOH/EOT");
        if (!message.crc_ok) flag(state, "message crc16 does not match its data");
        // An upload request shows in both the tail tag and the first command byte; the two bytes
        // after it are the selector, high byte first, so 0x01 0x02 gives 0x0102. With several such
        // messages the last one is kept.
        if (fields->tail_tag == upl_tail_tag && message.command[0] == upl_command_byte) {
            state.upl_asked =
                static_cast<std::uint16_t>(message.command[1] << 8 | message.command[2]);
        }
    }
}

// Reports one write, counts it, measures the pause since the write before, and then sorts the
// report into a boot frame, an application report or raw bytes. A non-empty return means that the
// event lacks what is needed to go on; trouble in the session itself is flagged instead.
std::string on_write(reader_state& state, const trace_event& event, command_record* command) {
    const std::optional<long long> result_field = trace_number(event, "result");
    const std::optional<long long> attempt_field = trace_number(event, "attempt");
    const std::optional<bytes> report = trace_bytes(event, "bytes");
    if (!result_field || !attempt_field || !report || report->size() != 64)
        return "write without its attempt, result or 64 report bytes";
    const long long result = *result_field;
    const long long attempt = *attempt_field;
    std::string text = time_of(event.micros) + " t" + std::to_string(event.thread) + " write";
    if (attempt > 1) text += " attempt " + std::to_string(attempt);
    text += result >= 0 ? " ok" : " FAILED";
    if (const std::string* error = trace_field(event, "error")) text += ": " + quoted(*error);
    say(state, text);
    // There is no open command before the first console line or after a command has ended; such
    // writes are listed but not counted.
    if (command != nullptr) {
        if (attempt > 1) ++command->retries;
        if (result >= 0) ++command->reports;
    }
    if (attempt > 1) flag(state, "write retried (attempt " + std::to_string(attempt) + ")");
    if (state.last_write && command != nullptr) {
        // Writes stamped 10.000000 and 10.004200 are 4200 us apart, which falls under the 5000 us
        // limit and is flagged.
        const std::uint64_t pause = event.micros - *state.last_write;
        command->pauses.push_back(pause);
        if (pause < device_pause_us)
            flag(state, "pause of " + std::to_string(pause) + " us before this report, under " +
                            std::to_string(device_pause_us) + " us");
    }
    // Set for a failed write too, so the pause before a retry is measured from the failed attempt.
    state.last_write = event.micros;
    if (result < 0) return "";  // the same report comes again, or the command gives up

    // The size test at the top is what makes this fixed span of 64 bytes valid.
    const std::span<const std::uint8_t, 64> whole(report->data(), 64);
    // While a frame is open its next report is added whatever byte it starts with. This test must
    // stay first, or frame data that happens to begin with SOH or app_lead_byte would be taken for
    // a new start.
    if (!state.pending_frame.empty()) {
        state.pending_frame.insert(state.pending_frame.end(), report->begin(), report->end());
    } else if ((*report)[0] == SOH) {
        state.pending_frame = *report;
    } else if ((*report)[0] == app_lead_byte) {
        describe_app_report(state, whole);
        return "";
    } else {
        say(state, "             report " + hex(*report));
        return "";
    }
    if (frame_complete(state.pending_frame)) {
        describe_boot_frame(state, state.pending_frame);
        state.pending_frame.clear();
    } else if (state.pending_frame.size() > 64 * 64) {
        // Gives up once the 65th report brings the frame to 4160 bytes, so that a lost EOT does
        // not swallow the rest of the session.
        flag(state, "frame without its EOT after 64 reports");
        state.pending_frame.clear();
    }
    return "";
}

// Reports one read and holds the answer against what the last request asked for. As in on_write, a
// non-empty return is for an event that lacks its fields, while an answer that does not fit is
// flagged and reading goes on.
std::string on_read(reader_state& state, const trace_event& event) {
    const std::optional<long long> result_field = trace_number(event, "result");
    const std::optional<long long> bound_field = trace_number(event, "bound");
    const std::optional<bytes> answer = trace_bytes(event, "bytes");
    if (!result_field || !bound_field || !answer || answer->size() > 65)
        return "read without its bound, result or bytes";
    const long long result = *result_field;
    const long long bound = *bound_field;
    // Reads that gave nothing say nothing: the drain's, and the slices of a wait for an answer
    // (a wait that reached its bound is an event of its own).
    if (result == 0) return "";
    std::string text = time_of(event.micros) + " t" + std::to_string(event.thread) + " read";
    // A bound of 0 marks a drain, which may pick up stale bytes; the upload and download checks
    // below leave such reads out.
    if (bound == 0) text += " (drain)";
    if (result < 0) {
        text += " FAILED";
        if (const std::string* error = trace_field(event, "error")) text += ": " + quoted(*error);
        say(state, text);
        return "";
    }
    if (answer->empty()) {
        say(state, text + " nothing");
        return "";
    }
    if ((*answer)[0] == SOH) {
        bytes decoded(answer->size());
        decoded.resize(decode_boot_frame(*answer, decoded));
        say(state, text + " boot frame " + hex(decoded));
        if (state.boot_asked == boot_command_crc) {
            if (decoded.size() >= 3 && decoded[0] == boot_command_crc) {
                // decode_crc_reply takes an array of fixed size, so the answer as it was read, not
                // the decoded copy, is padded with zeros; the smaller of the two sizes keeps the
                // copy inside both.
                answer_bytes padded{};
                std::copy_n(answer->begin(), std::min(answer->size(), padded.size()),
                            padded.begin());
                say(state, "             device CRC " + hex_number(decode_crc_reply(padded), 4));
            } else {
                flag(state, "answer does not fit the CRC request");
            }
        }
    } else {
        say(state, text + " " + quoted(std::string(answer->begin(), answer->end())) + " (" +
                       std::to_string(answer->size()) + " bytes)");
        if (state.boot_asked == boot_command_crc && bound > 0)
            flag(state, "answer does not fit the CRC request");
    }
    // The answer to an upload request starts with the selector, high byte first. The size test
    // must come before the two bytes are read.
    if (bound > 0 && state.upl_asked &&
        (answer->size() < 2 || ((*answer)[0] << 8 | (*answer)[1]) != *state.upl_asked)) {
        flag(state, "answer does not fit the upload request " + hex_number(*state.upl_asked, 4));
    }
    if (bound > 0 && state.dow_asked &&
        !(answer->size() >= 2 && (*answer)[0] == 'O' && (*answer)[1] == 'K')) {
        flag(state, "download block not acknowledged with OK");
    }
    // The first bounded read that brings bytes settles what was asked, so later parts of a longer
    // answer are not checked against it. Drains, failed reads and empty ones leave the request
    // waiting.
    if (bound > 0) {
        state.boot_asked.reset();
        state.upl_asked.reset();
        state.dow_asked = false;
    }
    return "";
}

// Takes its own copy because it sorts. With an even count the upper of the two middle values is
// the median: 5000, 5200, 6100 and 9000 us give 6.100 ms.
std::string pause_figures(std::vector<std::uint64_t> pauses) {
    if (pauses.empty()) return "";
    std::sort(pauses.begin(), pauses.end());
    const auto ms = [](std::uint64_t micros) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1000.0);
        return std::string(text);
    };
    return "pauses min " + ms(pauses.front()) + " ms, median " + ms(pauses[pauses.size() / 2]) +
           " ms, max " + ms(pauses.back()) + " ms";
}

// Strips line feeds at the end; those inside the text stay and are escaped later by visible_text.
std::string one_line(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Closes the open command and lists its pause figures. It does nothing when there is no command or
// the last one is closed already, so several events in a row may call it.
void end_command(reader_state& state, std::uint64_t micros) {
    if (state.commands.empty() || state.commands.back().end != 0) return;
    command_record& command = state.commands.back();
    command.end = micros;
    const std::string figures = pause_figures(command.pauses);
    if (!figures.empty()) say(state, "             " + one_line(command.line) + ": " + figures);
}

// Handles one event; gives "" or the reason the trace can't be read on.
std::string on_event(reader_state& state, const trace_event& event) {
    // Taken before the event is handled: the open command, or null between commands. It must not
    // be used after the push_back below, which may move the records.
    command_record* command = !state.commands.empty() && state.commands.back().end == 0
                                  ? &state.commands.back()
                                  : nullptr;
    const std::string at = time_of(event.micros) + " t" + std::to_string(event.thread) + " ";
    const std::string* text = trace_field(event, "text");
    if (event.kind == trace_kind::line) {
        // Closes a command whose "->" did not come before the next console line.
        end_command(state, event.micros);
        command_record next;
        next.line = text != nullptr ? *text : "";
        next.start = event.micros;
        state.commands.push_back(next);
        state.last_write.reset();
        say(state, at + "> " + quoted(one_line(next.line)));
    } else if (event.kind == trace_kind::answer) {
        // An answer of just "->" ends the command; it is neither listed nor added to the command's
        // answers.
        if (text != nullptr && *text == "->") {
            end_command(state, event.micros);
            return "";
        }
        if (command != nullptr && text != nullptr) command->answers += *text;
        say(state, at + "< " + quoted(one_line(text != nullptr ? *text : "")));
    } else if (event.kind == trace_kind::write) {
        return on_write(state, event, command);
    } else if (event.kind == trace_kind::read) {
        return on_read(state, event);
    } else if (event.kind == trace_kind::bound) {
        if (command != nullptr) ++command->bounds;
        flag(state, "read waited its whole bound of " +
                        std::to_string(trace_number(event, "ms").value_or(0)) + " ms");
    } else if (event.kind == trace_kind::enumerate) {
        const std::optional<long long> count = trace_number(event, "matches");
        if (!count) return "enumeration without its count";
        const long long matches = *count;
        // Searches repeat every 50 ms: only a change is worth a line.
        if (matches == 0 && state.connected) flag(state, "the device vanished from the system");
        state.connected = matches > 0;
    } else if (event.kind == trace_kind::entry) {
        // Kept as a pointer to tell a missing product, shown as (none), from an empty one, shown
        // as "".
        const std::string* product = trace_field(event, "product");
        say(state, at + "device " + hex_number(trace_number(event, "vid").value_or(0), 4) + ":" +
                       hex_number(trace_number(event, "pid").value_or(0), 4) + " at " +
                       quoted(text_or(event, "path")) + " serial " +
                       quoted(text_or(event, "serial")) + " product " +
                       (product != nullptr ? quoted(*product) : "(none)"));
    } else if (event.kind == trace_kind::open) {
        // A missing result counts as a failed open.
        const bool ok = trace_number(event, "result").value_or(-1) == 0;
        say(state, at + (ok ? "open ok" : "open FAILED"));
    } else if (event.kind == trace_kind::product) {
        say(state, at + "product string " + quoted(text_or(event, "text")));
    } else if (event.kind == trace_kind::close || event.kind == trace_kind::exit ||
               event.kind == trace_kind::reset || event.kind == trace_kind::stop ||
               event.kind == trace_kind::input_end) {
        // A close leaves the console command open, so what follows still counts towards it; the
        // other four kinds end it.
        if (event.kind != trace_kind::close) end_command(state, event.micros);
        say(state, at + event.kind);
        // The rest of a half-sent frame can't be expected after a close, and keeping its start
        // would swallow the reports of the next session.
        if (event.kind == trace_kind::close) state.pending_frame.clear();
    }
    // Other kinds (a later version's) are passed over.
    return "";
}

}  // namespace

// Feeds the events one by one to on_event and replaces `out` with the result. In the full listing
// `out` holds the lines gathered; in summary mode those are dropped and one line per command is
// built at the end. The return is "" or the reason why reading stopped.
std::string read_trace_for_person(std::string_view text, bool summary, std::string& out) {
    reader_state state;
    state.summary = summary;
    trace_event header;
    const std::string error = read_trace_text(
        text, header,
        [&](const trace_event& event, std::size_t) { return on_event(state, event); });
    if (!error.empty()) {
        // The caller still gets the lines gathered before the error, but without the summary table
        // and the flag count.
        out = std::move(state.out);
        return error;
    }
    // The trace may stop inside a command. With 0 as the time its pause figures are listed but it
    // stays marked as open.
    end_command(state, 0);
    out = std::move(state.out);
    if (summary) {
        for (const command_record& command : state.commands) {
            // A command left open has no end time, so it is shown with a length of 0.000 s.
            const std::uint64_t end = command.end != 0 ? command.end : command.start;
            char figures[96];
            std::snprintf(figures, sizeof figures, " %9.3f s %5d reports %3d retries  ",
                          static_cast<double>(end - command.start) / 1e6, command.reports,
                          command.retries);
            std::string name = quoted(one_line(command.line));
            // Pads the name to 24 characters so that the figures line up; a longer name is kept
            // whole and pushes them to the right.
            name.resize(std::max<std::size_t>(name.size(), 24), ' ');
            out += name + figures + quoted(one_line(command.answers)) + "\n";
        }
    }
    // Closes the output in both modes, with "0 flag(s)" when nothing was flagged.
    out += std::to_string(state.flags) + " flag(s)\n";
    return "";
}
