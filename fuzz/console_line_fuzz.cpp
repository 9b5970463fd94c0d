// Console lines: the input is the whole standard-input stream. It is cut into lines the way the
// console reads them (at most 99 characters into a zero-filled 101-byte buffer, zero bytes kept),
// and each line is split, gives its "RCo" digit and its "Wrd" bytes, is looked up in the
// console's command table and is built into the raw pass-through report.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "appcmd.h"
#include "bootlink.h"
#include "console.h"
#include "console_worker.h"
#include "fuzz_check.h"
#include "link_state.h"

namespace {

using fuzz::require;

// The argument as the split rule gives it, worked out here on a copy of the line: the second
// space-separated word of the text before the first zero byte, at most n - 4 characters of it,
// cut at its first newline.
std::string_view expected_argument(const char* line, std::size_t n) {
    const char* p = line;
    while (*p == ' ')
        ++p;
    while (*p != '\0' && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
    const char* second = p;
    while (*p != '\0' && *p != ' ')
        ++p;
    std::string_view word(second, static_cast<std::size_t>(p - second));
    word = word.substr(0, n > 3 ? n - 4 : 0);
    return word.substr(0, word.find('\n'));
}

void check_split(const std::vector<char>& before, const char* line, std::size_t n,
                 const std::vector<char>& argument) {
    // The argument stays a C string inside its n bytes and holds no newline.
    const void* end = std::memchr(argument.data(), '\0', n);
    require(end != nullptr, "argument not terminated inside its n bytes");
    const std::string_view got(argument.data());
    require(got.find('\n') == std::string_view::npos, "argument keeps a newline");
    require(got == expected_argument(before.data(), n), "argument differs from the split rule");

    // The split changes only spaces into zero bytes, at most two of them, and nothing past the
    // characters read.
    int cut = 0;
    for (std::size_t i = 0; i < line_buffer_size; ++i) {
        if (line[i] == before[i]) continue;
        require(i < n && before[i] == ' ' && line[i] == '\0', "split changed a non-space");
        ++cut;
    }
    require(cut <= 2, "split cut more than two words");
}

void check_raw_report(const char* line, const app_report& report) {
    require(report[0] == app_lead_byte && report[1] == 0x01, "raw report head");
    require(report[2] == SOH && report[12] == EOT, "raw message markers");
    require(std::memcmp(&report[3], line, 7) == 0, "raw message bytes");
    const std::uint16_t crc = crc16(std::span(reinterpret_cast<const std::uint8_t*>(line) + 3, 4));
    require(report[10] == (crc >> 8) && report[11] == (crc & 0xFF), "raw message crc");
    require(std::all_of(report.begin() + 13, report.begin() + 62, [](auto b) { return b == 0; }),
            "raw report filler");
    require(report[62] == 0x00 && report[63] == app_tail_mark, "raw report tail");
}

void run_line(std::FILE* input, bool& more) {
    // Heap buffers of exactly the console's sizes, so a read past them is caught.
    const auto line = std::make_unique<char[]>(line_buffer_size);
    const std::size_t n =
        read_console_line(input, std::span<char, line_buffer_size>(line.get(), line_buffer_size));
    if (n == 0) {
        more = false;  // end of input: the console closes here
        return;
    }
    require(n <= line_read_limit, "line longer than the read limit");
    require(line[line_read_limit] == '\0' && line[line_read_limit + 1] == '\0',
            "line buffer not zero behind the read");

    const std::vector<char> before(line.get(), line.get() + line_buffer_size);
    std::vector<char> argument(n, '\0');
    split_command_line(line.get(), n, argument.data());
    check_split(before, line.get(), n, argument);

    const int value = rco_value(line.get());
    const char fifth = line[4];
    require(value == (fifth >= '0' && fifth <= '9' ? fifth - '0' : 0), "RCo value");

    // "Wrd" sends characters 5 to 12 of the buffer, whatever they hold.
    const auto wrd = wrd_argument(line.get());
    require(std::memcmp(wrd.data(), line.get() + 4, wrd.size()) == 0, "Wrd argument bytes");
    const auto payload = build_wrd_payload(wrd);
    require(payload[0] == 0x07 && std::equal(wrd.begin(), wrd.end(), payload.begin() + 1),
            "Wrd payload");

    // The console's own lookup names the command of the line's first three characters or none.
    const std::string_view command = console_command(line.get());
    require(command.empty() || command == std::string_view(line.get(), 3), "command lookup");

    // Built for every line, though only a seven-character one is sent.
    check_raw_report(line.get(), build_raw_report(line.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<char> stream(data, data + size);
    const file_ptr input{fmemopen(stream.data(), stream.size(), "r")};
    if (!input) return 0;
    for (bool more = true; more;)
        run_line(input.get(), more);
    return 0;
}
