// The webhooks' outbox in the record, on both databases: a finished run's deliveries written with
// it, one per receiver, read back in the order the runs ended, marked, counted, each station's
// apart; and a record of version 7 gains the outbox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "record_fixture.h"
#include "record_outbox.h"
#include "schema.h"
#include "station_checks.h"

namespace {

delivery_update marked(const std::string& id, std::string_view state, const std::string& why = "") {
    delivery_update update;
    update.id = id;
    update.state = state;
    update.last_error = why;
    return update;
}

const std::vector<std::string> receivers{"http://127.0.0.1:1/a?token=x", "https://[::1]:8443/b"};

class record_outbox_rows : public record_both {};

TEST_P(record_outbox_rows, each_finished_run_has_one_delivery_per_receiver_in_the_order_runs_end) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    std::atomic<int> added{0};
    // A run that ends before webhooks are set has no delivery, nor one that only starts.
    record->finish_run(sample_row("before", "2026-12-16T09:00:00Z"));
    record->deliver_to(receivers, [&] { ++added; });
    run_row started = sample_row("started", "2026-12-16T09:30:00Z", "SN-9", result_running);
    started.finished_at.clear();
    record->start_run(started);
    // Finished in the reverse order of their starts: the order of the ends is what counts.
    record->finish_run(sample_row("late", "2026-12-16T11:00:00Z", "SN-2", result_failed));
    record->finish_run(sample_row("early", "2026-12-16T10:00:00Z", "SN-1"));
    EXPECT_GE(added.load(), 1);

    const outbox_waiting waiting = record->waiting_deliveries();
    EXPECT_EQ(waiting.count, 4u);
    EXPECT_FALSE(waiting.since.empty());
    for (std::size_t r = 0; r < receivers.size(); ++r) {
        const result<std::optional<outbox_delivery>> first = record->next_delivery(receivers[r]);
        ASSERT_TRUE(first) << first.reason();
        ASSERT_TRUE(first->has_value());
        EXPECT_EQ((*first)->id, "late-" + std::to_string(r + 1));
        EXPECT_EQ((*first)->receiver, receivers[r]);
        EXPECT_EQ((*first)->attempts, 0);
        EXPECT_EQ((*first)->next_at, 0);
        // The body is the row as the API gives it, its reason class filled in.
        const std::optional<run_row> row = record->run("late");
        ASSERT_TRUE(row);
        EXPECT_EQ((*first)->body, run_json(*row));
    }

    // A failed attempt keeps it first, with its count and its time; delivered, the next goes.
    delivery_update attempt;
    attempt.id = "late-1";
    attempt.attempts = 3;
    attempt.next_at = 1'798'000'000'123;
    attempt.last_error = "the receiver answered 503";
    ASSERT_TRUE(record->update_delivery(attempt));
    auto again = record->next_delivery(receivers[0]);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->id, "late-1");
    EXPECT_EQ((*again)->attempts, 3);
    EXPECT_EQ((*again)->next_at, 1'798'000'000'123);
    EXPECT_EQ((*again)->last_error, "the receiver answered 503");
    ASSERT_TRUE(record->update_delivery(marked("late-1", delivery_delivered)));
    again = record->next_delivery(receivers[0]);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->id, "early-1");
    ASSERT_TRUE(
        record->update_delivery(marked("early-1", delivery_given_up, "the receiver answered 400")));
    again = record->next_delivery(receivers[0]);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(record->waiting_deliveries().count, 2u);
    const std::string states =
        kind_ == "postgresql"
            ? "SELECT string_agg(id || ':' || state || ':' || last_error, ' ' ORDER BY id) FROM " +
                  url_.substr(url_.rfind("%3D") + 3) + ".outbox"
            : "SELECT group_concat(id || ':' || state || ':' || last_error, ' ') FROM (SELECT * "
              "FROM outbox ORDER BY id)";
    EXPECT_EQ(sql_value(states),
              "early-1:given_up:the receiver answered 400 early-2:pending: "
              "late-1:delivered:the receiver answered 503 late-2:pending:");

    // Another station sharing the record sees none of them; a run finished twice adds none.
    record->finish_run(sample_row("late", "2026-12-16T11:00:00Z", "SN-2", result_failed));
    EXPECT_EQ(record->waiting_deliveries().count, 2u);
    auto other = open("station-2");
    ASSERT_NE(other, nullptr);
    other->deliver_to(receivers, {});
    const auto none = other->next_delivery(receivers[1]);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(other->waiting_deliveries().count, 0u);
}

TEST_P(record_outbox_rows, a_version_7_record_gains_the_outbox_and_keeps_its_rows) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->finish_run(sample_row("old", "2026-12-16T10:00:00Z"));
    record.reset();
    const std::string schema =
        kind_ == "postgresql" ? url_.substr(url_.rfind("%3D") + 3) + "." : "";
    ASSERT_TRUE(execute_sql("DROP TABLE " + schema + "outbox"));
    set_stored_version(7);

    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
    EXPECT_TRUE(record->run("old"));
    record->deliver_to({receivers[0]}, {});
    record->finish_run(sample_row("new", "2026-12-16T11:00:00Z"));
    const auto next = record->next_delivery(receivers[0]);
    ASSERT_TRUE(next && next->has_value()) << (next ? "" : next.reason());
    EXPECT_EQ((*next)->id, "new-1");
}

// The receiver took a delivery just as the record's server went away: its mark waits in the
// station and reaches the server once it is back, and the delivery is not sent a second time.
class record_outbox_marks : public record_database {};

TEST_F(record_outbox_marks, postgresql_a_mark_made_while_the_server_is_away_waits_for_it) {
    using namespace std::chrono_literals;
    use("postgresql");
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->deliver_to(receivers, {});
    record->finish_run(sample_row("taken", "2026-12-16T10:00:00Z", "SN-1"));
    record->finish_run(sample_row("refused", "2026-12-16T10:01:00Z", "SN-2"));
    record_outbox outbox(*record);
    const auto taken = outbox.next_pending(receivers[0]);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, "taken-1");
    const auto refused = outbox.next_pending(receivers[1]);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, "taken-2");
    ASSERT_TRUE(record->update_delivery(marked("taken-2", delivery_delivered)));
    const auto second = outbox.next_pending(receivers[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "refused-2");

    cluster_->stop();
    outbox.mark_delivered(receivers[0], "taken-1");
    outbox.mark_given_up(receivers[1], "refused-2", "the receiver answered 400");
    std::string error;
    ASSERT_TRUE(cluster_->start(error)) << error;
    ASSERT_TRUE(eventually([&] { return record->state().server_reachable; }, 30s));

    // Each receiver's next is the one after the marked delivery, never that one again.
    const auto next = outbox.next_pending(receivers[0]);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, "refused-1");
    EXPECT_FALSE(outbox.next_pending(receivers[1]));
    const std::string schema = url_.substr(url_.rfind("%3D") + 3);
    EXPECT_EQ(sql_value("SELECT string_agg(id || ':' || state || ':' || last_error, ' ' ORDER BY "
                        "id) FROM " +
                        schema + ".outbox"),
              "refused-1:pending: refused-2:given_up:the receiver answered 400 "
              "taken-1:delivered: taken-2:delivered:");
}

INSTANTIATE_TEST_SUITE_P(backends, record_outbox_rows, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
