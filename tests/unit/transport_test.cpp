// The report transport against the in-process stand-in of fake_hid.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "base.h"
#include "bootlink.h"
#include "build_config.h"
#include "fake_hid.h"
#include "profile.h"

namespace {

using namespace std::chrono_literals;

// A wait for an answer goes in slices of at most 100 ms.
constexpr int first_slice_ms = std::min(read_bound_ms, 100);
using fake_hid::clock;

class transport : public ::testing::Test {
protected:
    void SetUp() override { fake_hid::reset(); }
};

report_bytes numbered_report() {
    report_bytes report{};
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(i + 1);
    return report;
}

TEST_F(transport, write_report_sends_65_bytes_with_report_id_zero) {
    const report_bytes report = numbered_report();
    EXPECT_TRUE(write_report(report, fake_hid::device()));
    ASSERT_EQ(fake_hid::state().writes.size(), 1u);
    const auto& bytes = fake_hid::state().writes[0].bytes;
    ASSERT_EQ(bytes.size(), 65u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), bytes.begin() + 1));
}

TEST_F(transport, write_result_zero_counts_as_success) {
    fake_hid::state().write_results = {0};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(write_report(report_bytes{}, fake_hid::device()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fake_hid::state().writes.size(), 1u);
}

// Failures before a success: the caller waits one pause per failure and hears nothing.
// Lower time bounds only, with a generous ceiling.
TEST_F(transport, write_report_retries_after_failures_then_succeeds) {
    for (int failures : {1, write_attempts - 1}) {
        if (failures < 1 || failures >= write_attempts) continue;  // no retry in the profile
        SCOPED_TRACE(failures);
        fake_hid::reset();
        fake_hid::state().write_results.assign(static_cast<std::size_t>(failures), -1);
        testing::internal::CaptureStdout();
        const auto begin = clock::now();
        EXPECT_TRUE(write_report(report_bytes{}, fake_hid::device()));
        const auto elapsed = clock::now() - begin;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(fake_hid::state().writes.size(), static_cast<std::size_t>(failures) + 1);
        EXPECT_GE(elapsed, failures * std::chrono::milliseconds(write_retry_pause_ms));
        EXPECT_LT(elapsed, failures * std::chrono::milliseconds(write_retry_pause_ms) + 2s);
    }
}

TEST_F(transport, write_report_gives_up_after_all_attempts) {
    fake_hid::state().write_results.assign(static_cast<std::size_t>(write_attempts) + 5, -1);
    testing::internal::CaptureStdout();
    const auto begin = clock::now();
    EXPECT_FALSE(write_report(report_bytes{}, fake_hid::device()));
    const auto elapsed = clock::now() - begin;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable to write()\nError: fake write failure\n");
    EXPECT_EQ(fake_hid::state().writes.size(), static_cast<std::size_t>(write_attempts));
    EXPECT_GE(elapsed, write_attempts * std::chrono::milliseconds(write_retry_pause_ms));
    EXPECT_LT(elapsed, write_attempts * std::chrono::milliseconds(write_retry_pause_ms) + 3s);
}

TEST_F(transport, missing_error_text_keeps_the_error_line) {
    fake_hid::state().write_results.assign(static_cast<std::size_t>(write_attempts), -1);
    fake_hid::state().error_text = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(write_report(report_bytes{}, fake_hid::device()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to write()\nError: unknown error\n");
}

struct read_case {
    const char* name;
    fake_hid::input_report input;
    bool silent;         // nothing comes within the bound
    const char* output;  // what read_report prints
    bool zero_buffer;    // the caller is left with all zeros
};

TEST_F(transport, read_report_counts_and_messages) {
    fake_hid::input_report junk_failure = fake_hid::reply({0xEE, 0xEE, 0xEE}, -1);
    const read_case cases[] = {
        {"a report", fake_hid::reply({0x01, 0x02, 0x03}), false, "", false},
        {"a short report", fake_hid::reply({0x4F, 0x4B}, 2), false, "", false},
        {"bound reached", {}, true, "waiting...\n", true},
        {"zero count", fake_hid::reply({}, 0), false, "waiting...\n", true},
        {"failure leaves zeros", junk_failure, false, "Unable to read()\n", true},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_hid::reset();
        if (!c.silent) fake_hid::state().answers.push_back(c.input);
        answer_bytes answer;
        answer.fill(0xAA);  // stale content from an earlier use of the buffer
        testing::internal::CaptureStdout();
        const int count = read_report(fake_hid::device(), answer);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(count, c.silent ? 0 : c.input.count);
        // This fake answers at once, silent or not: one slice, and nothing more is waited for.
        ASSERT_EQ(fake_hid::state().read_timeouts.size(), 1u);
        EXPECT_EQ(fake_hid::state().read_timeouts[0], first_slice_ms);
        if (c.zero_buffer) {
            EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](auto b) { return b == 0; }));
        } else {
            EXPECT_TRUE(std::equal(answer.begin(), answer.end(), c.input.bytes.begin()));
        }

        // read_answer reads the same way and says nothing.
        fake_hid::reset();
        if (!c.silent) fake_hid::state().answers.push_back(c.input);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_answer(fake_hid::device(), answer), c.silent ? 0 : c.input.count);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(fake_hid::state().read_timeouts, std::vector<int>{first_slice_ms});
    }
}

TEST_F(transport, a_wait_goes_in_slices_and_a_stop_request_cuts_it_short) {
    // A silent device whose reads take their whole slice; the stop comes after 250 ms.
    fake_hid::state().silent_reads_take_their_time = true;
    std::thread stopper([] {
        std::this_thread::sleep_for(250ms);
        stop_requested = true;
    });
    answer_bytes answer;
    answer.fill(0xAA);
    testing::internal::CaptureStdout();
    const auto start = fake_hid::clock::now();
    const int count = read_report(fake_hid::device(), answer);
    const auto took = fake_hid::clock::now() - start;
    stopper.join();
    const bool cut_short = command_cut_short;
    stop_requested = false;  // for the tests after this one
    command_cut_short = false;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no "waiting..." for a stopped wait
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(cut_short);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);  // one slice after the request; the bound is 10 s
    const auto& slices = fake_hid::state().read_timeouts;
    ASSERT_GE(slices.size(), 3u);
    EXPECT_TRUE(std::all_of(slices.begin(), slices.end(), [](int ms) { return ms <= 100; }));
}

TEST_F(transport, a_plain_exchange_writes_pauses_then_reads) {
    fake_hid::state().answers.push_back(fake_hid::reply({'O', 'K'}, 2));
    answer_bytes answer{};
    testing::internal::CaptureStdout();
    const std::optional<int> count = exchange(numbered_report(), fake_hid::device(), answer).count;
    const auto returned = clock::now();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(answer[0], 'O');
    EXPECT_EQ(answer[1], 'K');
    ASSERT_EQ(fake_hid::written_reports(), (std::vector<report_bytes>{numbered_report()}));
    EXPECT_EQ(fake_hid::state().read_timeouts, std::vector<int>{first_slice_ms});
    // The device's time to answer comes between the write and the read.
    EXPECT_GE(returned - fake_hid::state().writes[0].at, report_pause);

    // No answer: the read's count and its line, as read_report gives them.
    fake_hid::reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(exchange(numbered_report(), fake_hid::device(), answer).count, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "waiting...\n");
}

TEST_F(transport, a_pause_never_ends_before_its_time) {
    // Windows may end a sleep up to a tick of its timer early; the pause sleeps on until the
    // whole time has passed. Many short pauses give an early end its chance to show.
    for (const auto duration :
         {std::chrono::microseconds(300), std::chrono::microseconds(report_pause),
          std::chrono::microseconds(16'000)}) {
        SCOPED_TRACE(duration.count());
        for (int i = 0; i < 40; ++i) {
            const auto start = clock::now();
            pause_for(duration);
            ASSERT_GE(clock::now() - start, duration);
        }
    }
}

TEST_F(transport, a_plain_exchange_reads_nothing_after_a_failed_write) {
    fake_hid::state().write_results.assign(static_cast<std::size_t>(write_attempts), -1);
    fake_hid::state().answers.push_back(fake_hid::reply({'O', 'K'}, 2));
    answer_bytes answer{};
    testing::internal::CaptureStdout();
    const exchange_result result = exchange(numbered_report(), fake_hid::device(), answer);
    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.count, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable to write()\nError: fake write failure\n");
    EXPECT_TRUE(fake_hid::state().read_timeouts.empty());
    EXPECT_EQ(fake_hid::state().answers.size(), 1u);
}

// What each policy changes, one at a time: the rounds written, the reads made, the stdout lines.
TEST_F(transport, exchange_policies) {
    const fake_hid::input_report failed_read{-1, {}};
    struct policy_case {
        const char* name;
        exchange_policy policy;
        int failed_writes;                            // the first write attempts that fail
        std::vector<fake_hid::input_report> answers;  // what the reads find, in order
        std::size_t reports_written;                  // successful writes
        std::optional<int> count;
        std::string out;
    };
    const std::vector<policy_case> cases{
        {"silent read of no answer", {.say_read_outcome = false}, 0, {}, 1, 0, ""},
        {"said read of no answer", {}, 0, {}, 1, 0, "waiting...\n"},
        {"read after a failed write",
         {.read_after_failed_write = true, .say_read_outcome = false},
         write_attempts,
         {fake_hid::reply({'R', 'e'}, 2)},
         0,
         2,
         "Unable to write()\nError: fake write failure\n"},
        {"a failed read is tried again",
         {.say_read_outcome = false, .attempts = 3},
         0,
         {failed_read, fake_hid::reply({'O', 'K'}, 2)},
         2,
         2,
         ""},
        {"rounds end with the attempts",
         {.attempts = 2},
         0,
         {failed_read, failed_read, fake_hid::reply({'O', 'K'}, 2)},
         2,
         -1,
         "Unable to read()\nUnable to read()\n"},
        {"no answer is not tried again",
         {.say_read_outcome = false, .attempts = 3},
         0,
         {fake_hid::reply({}, 0)},
         1,
         0,
         ""},
    };
    for (const policy_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_hid::reset();
        fake_hid::state().write_results.assign(static_cast<std::size_t>(c.failed_writes), -1);
        fake_hid::state().answers.assign(c.answers.begin(), c.answers.end());
        answer_bytes answer{};
        testing::internal::CaptureStdout();
        const exchange_result result =
            exchange(numbered_report(), fake_hid::device(), answer, c.policy);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(result.written, c.failed_writes == 0);
        EXPECT_EQ(result.count, c.count);
        EXPECT_EQ(fake_hid::written_reports().size(), c.reports_written);
        EXPECT_EQ(fake_hid::state().plain_reads, 0);  // nothing drained
    }

    // Draining first: the replies still queued are thrown away, the answer after them is read.
    fake_hid::reset();
    fake_hid::state().queued.push_back(fake_hid::reply({'o', 'l', 'd'}));
    fake_hid::state().answers.push_back(fake_hid::reply({'n', 'e', 'w'}));
    answer_bytes answer{};
    const exchange_result drained =
        exchange(numbered_report(), fake_hid::device(), answer,
                 {.pause_before_read = false, .drain_before_read = true});
    EXPECT_EQ(drained.count, 64);
    EXPECT_EQ(answer[0], 'n');
    EXPECT_EQ(fake_hid::state().plain_reads, 100);
}

TEST_F(transport, drain_discards_queued_reports_with_all_hundred_reads) {
    for (int queued : {0, 3, 100, 101}) {
        SCOPED_TRACE(queued);
        fake_hid::reset();
        for (int i = 0; i < queued; ++i) {
            fake_hid::state().queued.push_back(fake_hid::reply({static_cast<std::uint8_t>(i)}));
        }
        fake_hid::state().answers.push_back(fake_hid::reply({0x42}));  // comes after the drain
        drain_input(fake_hid::device());
        EXPECT_EQ(fake_hid::state().plain_reads, 100);
        EXPECT_EQ(fake_hid::state().queued.size(), queued > 100 ? queued - 100u : 0u);
        EXPECT_EQ(fake_hid::state().answers.size(), 1u);
        EXPECT_EQ(fake_hid::state().nonblocking_calls, (std::vector<int>{1, 0}));
        EXPECT_TRUE(fake_hid::state().read_timeouts.empty());
    }
}

}  // namespace
