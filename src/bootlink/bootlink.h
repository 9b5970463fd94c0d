// Bootloader link: the CRC, the bootloader frame, the report transport and the flash commands.
#pragma once
#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// ---- crc16.cpp ----------------------------------------------------------------------------
// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR) with the 16-entry table,
// high half of each byte first. Empty input gives 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// ---- frame.cpp: boot_frame encoder and decoder ---------------------------------------------
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t DLE = 0x10;

// Bootloader commands: the first payload byte of a frame.
inline constexpr std::uint8_t boot_command_version = 0x01;     // "Red" in bootloader mode
inline constexpr std::uint8_t boot_command_erase = 0x02;       // "Ers", and "Upg" first
inline constexpr std::uint8_t boot_command_program = 0x03;     // "Upg": HEX records
inline constexpr std::uint8_t boot_command_crc = 0x04;         // "Vrf": CRC of a range
inline constexpr std::uint8_t boot_command_write_word = 0x07;  // "Wrd"
inline constexpr std::uint8_t boot_command_reboot = 0x08;      // "Rbt"

// Largest encoded frame a caller produces: 15 whole reports, room for any 477-byte payload.
// send_frame still sends a longer frame whole, in as many reports as it takes.
inline constexpr std::size_t max_frame_bytes = 960;

// Encodes `payload` followed by its two checksum bytes (crc16 of the payload, low byte first)
// as a boot_frame into `out`: SOH, stuffed bytes, EOT. Gives the frame length, or 0 when the
// frame would not fit in `out` (then `out` is left unchanged).
std::size_t encode_boot_frame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// Decodes a reply frame from a report: byte 0 is taken as its SOH and skipped; from byte 1 on,
// DLE takes the next byte literally, an unescaped EOT ends the frame, and so does the end of
// `report`. Gives the number of decoded bytes stored in `out` (never more than out.size()).
std::size_t decode_boot_frame(std::span<const std::uint8_t> report, std::span<std::uint8_t> out);

// Writes the boot frame of `payload` as 64-byte reports, each followed by a 5 ms pause.
// Failed slices are reported by write_report and do not stop the frame. Sends nothing for an
// empty payload.
void send_frame(std::span<const std::uint8_t> payload, hid_device* device);

// ---- transport.cpp: the only file that calls hid_write / hid_read ----------------------------
// Content bytes of one report, as the program sends it and the device answers.
inline constexpr std::size_t report_length = 64;
// The buffer HIDAPI reads and writes: one byte more than the content. A write puts the report id
// there first; a read is given that much room and leaves the device's byte 0 first.
inline constexpr std::size_t hid_buffer_length = report_length + 1;

using report_bytes = std::array<std::uint8_t, report_length>;  // one report as the program sends it
using answer_bytes = std::array<std::uint8_t, hid_buffer_length>;  // one answer buffer

// Sends 64 bytes as a 65-byte output report (report id 0). True as soon as one write succeeds;
// after the profile's attempts prints "Unable to write()\n" and "Error: %ls\n", gives false.
bool write_report(std::span<const std::uint8_t, report_length> report, hid_device* device);

// Zeroes `answer`, reads one input report (waiting at most read_bound_ms; reaching the bound
// counts as 0 bytes), prints "waiting...\n" for 0 bytes and "Unable to read()\n" for a failure.
// Gives the count; after a failure `answer` is all zero.
int read_report(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer);

// Like read_report but prints nothing: the plain read of "Red", "Rbt" and "Wrd".
int read_answer(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer);

// HIDAPI's text for the last failure on `device` (null: the last open or enumeration), in the
// locale's form, for diagnostics; never empty.
std::string hid_error_text(hid_device* device);

// Throws away queued input: 100 non-blocking reads, then back to blocking reads.
void drain_input(hid_device* device);

// The device takes reports with no flow control: each one it is sent is followed by this pause,
// which is all the pacing it gets and the time it takes to answer.
inline constexpr std::chrono::milliseconds report_pause{5};

// Sleeps for at least `duration`. A sleep the system ends before its time (Windows may end one
// up to a tick of its timer early) is continued until the whole time has passed: a pause that
// comes short would send the device its next report before it is ready.
void pause_for(std::chrono::steady_clock::duration duration);

// One request and its answer: write_report, the report_pause, read_report. Gives the read's
// count; none when the write failed (then nothing was read).
std::optional<int> request_answer(std::span<const std::uint8_t, report_length> report,
                                  hid_device* device,
                                  std::span<std::uint8_t, hid_buffer_length> answer);

// ---- input_file.cpp: the files that commands name --------------------------------------------
// An open file, closed when it goes out of scope.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens `path` for reading with `mode` when it names a regular file; empty otherwise (missing,
// unreadable, a folder, a FIFO, a device), without ever waiting for a writer.
file_ptr open_input_file(const char* path, const char* mode);

// Bytes in the open regular file `file` (0 when that can't be told); the position stays.
std::uint64_t file_size(std::FILE* file);

// Creates or empties `path` for binary writing; empty when that fails, and for a FIFO that
// nobody reads (never waits for a reader).
file_ptr create_output_file(const char* path);

// Why `path` does not open as open_input_file opens it, in a few words: the system's reason
// ("No such file or directory") or what the path names instead of a regular file.
std::string input_file_problem(const char* path);

// Says on standard error that `command` could not open its file, and why: "Vrf: cannot open
// PATH: REASON" followed by `consequence` (e.g. "; nothing was verified"). An empty path is
// said to be missing from the command line.
void say_input_not_opened(std::string_view command, const char* path,
                          std::string_view consequence = {});

// Says on standard error that `command` could not create `path`: `error_number` is the errno
// the failed creation left.
void say_output_not_created(std::string_view command, const char* path, int error_number);

// ---- flash.cpp: erase, programming, hex decoding --------------------------------------------
// Digit value of every character, -1 for a character that is no hexadecimal digit.
inline constexpr std::array<std::int8_t, 256> hex_digit_values = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') {
            table[c] = static_cast<std::int8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            table[c] = static_cast<std::int8_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            table[c] = static_cast<std::int8_t>(c - 'A' + 10);
        } else {
            table[c] = -1;
        }
    }
    return table;
}();

// Decodes hexadecimal digit pairs from `text` until a pair holds a NUL (or `out` is full).
// Each pair reads as "%x" reads "0x" and the pair: 7G gives 0x07, G7 gives 0.
// Gives the number of bytes stored.
std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out);

// Bytes of the longest valid Intel HEX record: length, offset (2), type, 255 data, checksum.
inline constexpr std::size_t max_record_bytes = 260;

// Characters of a HEX line that read_hex_line keeps: room for the longest valid record line
// (':' and 520 digits) with its line end, and then some. The rest of a longer line is dropped.
inline constexpr std::size_t max_hex_line = 1024;

// Reads the next line of a HEX file whole (a CR before the LF is dropped; the LF is kept).
// False at the end of the file.
bool read_hex_line(std::FILE* file, std::string& line);

// Decodes a record line (the text after its ':') into `record` (zeroed first). Gives the count.
std::size_t decode_record_line(const std::string& line,
                               std::span<std::uint8_t, max_record_bytes> record);

// Largest program frame payload: the command byte and ten records of up to 31 bytes.
inline constexpr std::size_t max_program_payload = 311;

// "Ers": sends the erase frame in one report, prints "Ers|Flash Erased\n".
void erase_flash(hid_device* device);

// "Upg": erases, then sends the file's record lines ten to a frame; "Upg|Flash Programmed\n".
void program_flash(const char* path, hid_device* device);

// ---- hex_check.cpp: the look over a HEX file before "Upg" programs and "Vrf" computes --------
// Kinds of findings, in the order they are reported.
enum hex_finding_kind : std::size_t {
    hex_bad_checksum,    // a whole record whose bytes do not sum to 0
    hex_not_record,      // a line that is neither a record, blank, nor a firmware header line
    hex_malformed,       // a ':' line that is no whole record
    hex_outside_window,  // a data record the image leaves out
    hex_cut_at_edge,     // a data record the image takes only in part
    hex_after_end,       // a record after the end-of-file record
    hex_finding_kinds
};

// The lines of one kind of finding: how many, and the numbers of the first few (from 1).
struct hex_finding {
    std::size_t count = 0;
    std::array<std::size_t, 5> first_lines{};
};

struct hex_check_result {
    std::array<hex_finding, hex_finding_kinds> found{};
    bool end_seen = false;  // an end-of-file record came
};

// Reads `file` from where it stands to its end, line by line as "Upg" and "Vrf" read it.
hex_check_result check_hex_lines(std::FILE* file);

// One diagnostic per kind found ("Upg: app.hex: wrong checksum on 2 lines: 7 and 12 (...)"),
// and one for a missing end-of-file record. Nothing for a sound file.
void report_hex_check(const hex_check_result& result, std::string_view command, const char* path);

// check_hex_lines and report_hex_check over the whole file, which is then rewound. Warnings
// only: the command goes on with the file as it is.
void check_hex_file(std::FILE* file, std::string_view command, const char* path);

// ---- verify.cpp ------------------------------------------------------------------------------
inline constexpr std::uint32_t image_base = 0x9D000000;
inline constexpr std::size_t image_size = 1024 * 1024;
using image_span = std::span<std::uint8_t, image_size>;

// Addresses from here up are never verified (records there are skipped and not counted).
inline constexpr std::uint32_t verify_limit = 0x9FC00000;

// Bytes below the end of the covered range that the CRC request leaves out.
inline constexpr std::uint32_t uncompared_tail = 10000;

// What the data records of a HEX file covered: the lowest address taken into the image and
// the first address after the highest byte. No data: lowest 0xFFFFFFFF, highest 0.
struct covered_range {
    std::uint32_t lowest = 0xFFFFFFFF;
    std::uint32_t highest = 0;
};

// Record types whose meaning the program knows.
inline constexpr std::uint8_t record_data = 0x00;
inline constexpr std::uint8_t record_end = 0x01;
inline constexpr std::uint8_t record_segment = 0x02;
inline constexpr std::uint8_t record_linear = 0x04;

// The address bases of a HEX file as its address records set them; both 0 at its start.
struct hex_bases {
    std::uint32_t segment = 0;
    std::uint32_t linear = 0;
};

// Applies a decoded record to `bases`: a segment or linear address record sets them. Gives the
// address of a data record as the image places it (offset + bases, bit 31 set); none for every
// other record.
std::optional<std::uint32_t> data_record_address(
    std::span<const std::uint8_t, max_record_bytes> record, hex_bases& bases);

// The part of the bytes [address, address + length) that the image takes: [first, last), cut
// to the window. None for a record wholly outside it or at verify_limit and above.
struct window_part {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
std::optional<window_part> part_in_window(std::uint32_t address, std::uint32_t length);

// Fills `image` with 0xFF and lays the data records of the HEX file into it (image byte i is
// address image_base + i). Gives the range they covered inside the image window.
covered_range lay_hex_file(std::FILE* file, image_span image);

// The range whose CRC is compared: start = lowest rounded down to 4, end = highest plus its
// remainder mod 4, length = end - start - 10000. None when that would be negative.
struct crc_range {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};
std::optional<crc_range> crc_range_of(covered_range covered);

// The CRC request payload: 0x04, start and length (least significant byte first), image CRC
// (low byte first).
inline constexpr std::size_t crc_request_bytes = 11;
std::array<std::uint8_t, crc_request_bytes> build_crc_request(crc_range range,
                                                              std::uint16_t image_crc);

// The fields of a CRC request payload as build_crc_request lays them out; none when `payload` is
// not 11 bytes beginning with the CRC command.
struct crc_request_fields {
    crc_range range;
    std::uint16_t image_crc = 0;
};
std::optional<crc_request_fields> decode_crc_request(std::span<const std::uint8_t> payload);

// The device's CRC from its reply report: decoded bytes 1 and 2, low byte first.
std::uint16_t decode_crc_reply(std::span<const std::uint8_t, hid_buffer_length> answer);

// "Vrf": lays the file into flash_image, asks the device for the CRC of the covered range and
// prints "Vrf|CRC Successful\n" or "Vrf|CRC Failed\n".
void verify_flash(const char* path, hid_device* device);
