// The report transport, the only caller of hid_write / hid_read (transport.cpp).
#pragma once
#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// How one request and its answer go. Every command that reads an answer names its own policy,
// so what it does differently from the others is one line.
struct exchange_policy {
    bool pause_before_read = true;         // the report_pause between the write and the read
    bool drain_before_read = false;        // drain_input first: replies still queued are stale
    bool read_after_failed_write = false;  // read all the same when the write failed for good
    // "waiting...\n" for no answer and "Unable to read()\n" for a failed read, as answer lines
    // (read_report); else the read says nothing (read_answer).
    bool say_read_outcome = true;
    int attempts = 1;         // request-and-read rounds while the read fails
    int pause_before_ms = 0;  // before each round
};

// A request that is answered at once: what "Dow", "Upl" and the raw message do.
inline constexpr exchange_policy request_and_answer{};

// The outcome of an exchange: whether the last write went out, and the last read's count (none
// when nothing was read).
struct exchange_result {
    bool written = false;
    std::optional<int> count;
};

// Sends `report` and reads its answer into `answer` as `policy` says; a round is tried again
// only when its read failed (count < 0), up to policy.attempts rounds.
exchange_result exchange(std::span<const std::uint8_t, report_length> report, hid_device* device,
                         std::span<std::uint8_t, hid_buffer_length> answer,
                         const exchange_policy& policy = request_and_answer);
