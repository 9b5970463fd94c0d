// Firmware header: the input is a whole firmware file for "Rdf", and its first 1024 bytes are an
// unscrambled header text for the field printer. The writer's header text, built from fields
// taken out of the input, must come back through the printer with its line count.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "build_config.h"
#include "fuzz_check.h"
#include "header.h"
#include "hex.h"

namespace {

using fuzz::require;

// The field printer pauses 1 ms after each line so that a front end reads the lines apart.
// Nobody reads them here, and the pauses would take most of every run: while the check runs,
// its sleeps return at once. Every other sleep of the process is made as usual.
thread_local bool skip_pauses = false;

// The firmware file lives in memory; the check opens it by its /proc path like any file.
int file_fd = -1;
std::string file_path;

void write_file(const std::uint8_t* data, std::size_t size) {
    require(ftruncate(file_fd, 0) == 0, "scratch file cannot be emptied");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file_fd, data + done, size - done, static_cast<off_t>(done));
        require(n > 0, "scratch file cannot be written");
        done += static_cast<std::size_t>(n);
    }
}

void check_printer(const std::uint8_t* data, std::size_t size) {
    // Exactly header_buffer_bytes on the heap, so a read past them is caught.
    std::vector<std::uint8_t> decoded(header_buffer_bytes, 0);
    std::copy_n(data, std::min<std::size_t>(size, decoded.size()), decoded.begin());
    print_header_fields(std::span<const std::uint8_t, header_buffer_bytes>(decoded));
}

// Four fields cut from the input at its newlines; what the input has beyond them is the body
// whose lines the header counts.
void check_writer(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::array<std::string_view, 4> parts{};
    std::size_t at = 0;
    for (std::string_view& part : parts) {
        const std::size_t end = std::min(input.find('\n', at), input.size());
        part = input.substr(std::min(at, input.size()), end - std::min(at, input.size()));
        at = end + 1;
    }
    const header_fields fields{parts[0], parts[1], parts[2], parts[3]};
    const std::string_view body = input.substr(std::min(at, input.size()));
    const auto file = build_firmware_file(body, fields, header_key);
    const bool fields_ok = std::all_of(parts.begin(), parts.end(), header_field_ok);
    if (!file) {
        require(!fields_ok || header_text(count_newlines(body), fields).size() > max_header_text,
                "writer refused a header it can carry");
        return;
    }
    require(fields_ok, "writer took a field it cannot carry");

    // The header line decodes and unscrambles back to the header text, and the printer reads
    // the body's line count from it.
    const std::string text = header_text(count_newlines(body), fields);
    const std::size_t line_end = file->find('\n');
    require(line_end <= max_header_line - 1, "header line too long for the check");
    std::vector<std::uint8_t> decoded(header_buffer_bytes, 0);
    const std::string line = file->substr(0, line_end + 1);
    unscramble_header(line.c_str(), std::span<std::uint8_t, header_buffer_bytes>(decoded),
                      header_key);
    require(
        text.size() < decoded.size() && std::memcmp(text.data(), decoded.data(), text.size()) == 0,
        "header text round trip");
    const std::int32_t expected =
        print_header_fields(std::span<const std::uint8_t, header_buffer_bytes>(decoded));
    const std::size_t count = count_newlines(body);
    if (count <= INT32_MAX) require(expected == static_cast<std::int32_t>(count), "line count");
}

}  // namespace

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (skip_pauses) return 0;
    return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The check prints its answer lines; nobody reads them here.
    require(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
    file_fd = memfd_create("firmware", 0);
    require(file_fd >= 0, "memfd_create");
    file_path = "/proc/self/fd/" + std::to_string(file_fd);
    // The check takes only regular files; make sure it takes this one, or no run reads a byte.
    require(open_input_file(file_path.c_str(), "rb") != nullptr,
            "the check refuses the in-memory file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_file(data, size);
    skip_pauses = true;
    check_header(file_path.c_str());
    check_printer(data, size);
    check_writer(data, size);
    skip_pauses = false;
    return 0;
}
