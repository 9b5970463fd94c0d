// Report transport: the one place that talks to HIDAPI for reading and writing reports.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base.h"
#include "bootlink.h"
#include "build_config.h"
#include "profile.h"

namespace {

// Non-blocking reads that drain_input makes, whatever they find.
constexpr int drain_reads = 100;

// A wait for an answer is made of slices this long at most; a stop request is looked at
// between them, so a command waiting on a silent device ends soon after it.
constexpr auto read_slice = std::chrono::milliseconds(100);

// A timed read: a silent device gives 0 after read_bound_ms instead of holding the console. A
// stop request ends the wait early with 0 (and marks the command cut short).
int timed_read(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer) {
    using clock = std::chrono::steady_clock;
    std::fill(answer.begin(), answer.end(), 0);
    const auto deadline = clock::now() + std::chrono::milliseconds(read_bound_ms);
    int count = 0;
    for (;;) {
        const auto start = clock::now();
        const auto slice =
            std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - start),
                       std::chrono::milliseconds(0), read_slice);
        count =
            hid_read_timeout(device, answer.data(), answer.size(), static_cast<int>(slice.count()));
        trace_read(static_cast<int>(slice.count()), count, answer, device);
        // A slice that ran out takes its whole time; an empty report from the device comes back
        // at once and is an answer of 0 bytes, as it has always been.
        const auto now = clock::now();
        if (count != 0 || now - start < slice / 2 || now >= deadline || stop_point()) {
            if (count == 0 && now >= deadline) trace_bound_reached(read_bound_ms);
            break;
        }
    }
    // Whatever a failed read left behind is not an answer: callers go on with zeros.
    if (count < 0) std::fill(answer.begin(), answer.end(), 0);
    return count;
}

}  // namespace

void pause_for(std::chrono::steady_clock::duration duration) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + duration;
    for (auto now = clock::now(); now < deadline; now = clock::now())
        std::this_thread::sleep_for(deadline - now);
}

bool write_report(std::span<const std::uint8_t, report_length> report, hid_device* device) {
    std::array<std::uint8_t, hid_buffer_length> output{};
    output[0] = 0x00;  // report id: the device uses none
    std::copy(report.begin(), report.end(), output.begin() + 1);

    for (int attempt = 0; attempt < write_attempts; ++attempt) {
        const int result = hid_write(device, output.data(), output.size());
        trace_write(report, attempt + 1, result, device);
        if (result >= 0) return true;
        // Retries would hold a stop for over a second; the frame lacks this report either way.
        if (stop_point()) return false;
        if (write_retry_pause_ms > 0) {
            pause_for(std::chrono::milliseconds(write_retry_pause_ms));
        }
    }
    print_answer_line(console_line::write_failed);
    const wchar_t* error = hid_error(device);
    // HIDAPI may have no text for the failure; the line keeps its shape all the same.
    const std::optional<std::string> text =
        locale_text(error != nullptr ? error : L"unknown error");
    print_answer(text ? std::string(console_line::write_error_prefix) + *text + "\n"
                      : std::string(console_line::write_error_prefix));
    print_diagnostic("a report could not be written in " + std::to_string(write_attempts) +
                     (write_attempts == 1 ? " attempt: " : " attempts: ") + hid_error_text(device));
    return false;
}

std::string hid_error_text(hid_device* device) {
    const wchar_t* error = hid_error(device);
    if (error == nullptr || *error == L'\0') return "no reason given by HIDAPI";
    if (std::optional<std::string> text = locale_text(error)) return *text;
    // A character the locale cannot show: the rest still says something.
    std::string text;
    for (; *error != L'\0'; ++error)
        text.push_back(*error > 0 && *error < 0x80 ? static_cast<char>(*error) : '?');
    return text;
}

int read_report(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer) {
    const int count = timed_read(device, answer);
    if (count == 0)
        print_answer_line(console_line::read_empty);  // nothing after a stop: see print_answer
    if (count < 0) print_answer_line(console_line::read_failed);
    return count;
}

int read_answer(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer) {
    return timed_read(device, answer);
}

exchange_result exchange(std::span<const std::uint8_t, report_length> report, hid_device* device,
                         std::span<std::uint8_t, hid_buffer_length> answer,
                         const exchange_policy& policy) {
    exchange_result result;
    for (int round = 0; round < policy.attempts; ++round) {
        if (policy.pause_before_ms > 0)
            pause_for(std::chrono::milliseconds(policy.pause_before_ms));
        result.written = write_report(report, device);
        if (!result.written && !policy.read_after_failed_write) return result;
        if (policy.pause_before_read) pause_for(report_pause);
        if (policy.drain_before_read) drain_input(device);
        result.count =
            policy.say_read_outcome ? read_report(device, answer) : read_answer(device, answer);
        if (*result.count >= 0) break;
    }
    return result;
}

void drain_input(hid_device* device) {
    std::array<std::uint8_t, hid_buffer_length> scratch{};
    trace_nonblocking(1, hid_set_nonblocking(device, 1));
    // Every read is made even when the queue looks empty: a report that arrives meanwhile is
    // stale too.
    for (int i = 0; i < drain_reads; ++i)
        trace_read(0, hid_read(device, scratch.data(), scratch.size()), scratch, device);
    trace_nonblocking(0, hid_set_nonblocking(device, 0));
}
