// The yield over a window, counted by each database from rows written by the test: first pass
// and final apart, the Pareto grouping the same failure of different units, the hours, and the
// groups by station and by port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "record_fixture.h"

namespace {

using record_yield = record_both;

run_row run_of(const std::string& id, const std::string& started_at, const std::string& serial,
               std::string_view result, const std::string& reason = "") {
    run_row row = sample_row(id, started_at, serial, result);
    if (!reason.empty()) row.reason = reason;
    return row;
}

// Four units in the day: A fails, then passes (final only); B passes; C passes, then fails
// (first pass only); D fails at another station and port. A run of the day before and one
// still running count nowhere.
void write_the_day(record_store& record) {
    record.finish_run(
        run_of("a1", "2026-12-16T10:00:00Z", "A", result_failed, "verification failed at 0x0100"));
    record.finish_run(run_of("a2", "2026-12-16T10:30:00Z", "A", result_passed));
    run_row b = run_of("b1", "2026-12-16T10:10:00Z", "B", result_passed);
    b.operator_name = "ana";
    record.finish_run(b);
    record.finish_run(run_of("c1", "2026-12-16T11:05:00Z", "C", result_passed));
    record.finish_run(
        run_of("c2", "2026-12-16T11:20:00Z", "C", result_failed, "verification failed at 0x0200"));
    run_row d = run_of("d1", "2026-12-16T12:00:00Z", "D", result_failed, "write failed at 0x10");
    d.station = "station-2";
    d.port = "1-4";
    d.step = "Upg";
    record.finish_run(d);
    record.finish_run(run_of("e1", "2026-12-15T23:59:59Z", "E", result_passed));
    record.start_run(run_of("f1", "2026-12-16T13:00:00Z", "F", result_running));
}

yield_query window(std::string since, std::string until,
                   std::optional<std::string> station = std::nullopt,
                   std::optional<std::string> order = std::nullopt,
                   std::optional<std::string> port = std::nullopt) {
    yield_query query;
    query.since = std::move(since);
    query.until = std::move(until);
    query.station = std::move(station);
    query.order = std::move(order);
    query.port = std::move(port);
    return query;
}

std::string counted(const yield_counts& counts) {
    return std::to_string(counts.runs) + " runs, " + std::to_string(counts.units) + " units, " +
           std::to_string(counts.first_pass) + " first, " + std::to_string(counts.final) + " final";
}

TEST_P(record_yield, counts_first_pass_final_pareto_hours_and_groups) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    write_the_day(*record);
    const yield_query query = window("2026-12-16T00:00:00Z", "2026-12-17T00:00:00Z");
    const result<yield_figures> figures = record->yield(query);
    ASSERT_TRUE(figures) << figures.reason();
    EXPECT_EQ(counted(figures->total), "6 runs, 4 units, 2 first, 2 final");
    ASSERT_EQ(figures->pareto.size(), 2u);
    EXPECT_EQ(figures->pareto[0].step, "Vrf");
    EXPECT_EQ(figures->pareto[0].reason_class, "verification failed at N");
    EXPECT_EQ(figures->pareto[0].count, 2u);
    EXPECT_EQ(figures->pareto[1].step, "Upg");
    EXPECT_EQ(figures->pareto[1].reason_class, "write failed at N");
    EXPECT_EQ(figures->pareto[1].count, 1u);
    std::vector<std::uint64_t> hours(24, 0);
    hours[10] = 2;
    hours[11] = 1;
    EXPECT_EQ(figures->per_hour, hours);
    ASSERT_EQ(figures->by_station.size(), 2u);
    EXPECT_EQ(figures->by_station[0].name, "station-1");
    EXPECT_EQ(counted(figures->by_station[0].counts), "5 runs, 3 units, 2 first, 2 final");
    EXPECT_EQ(figures->by_station[1].name, "station-2");
    EXPECT_EQ(counted(figures->by_station[1].counts), "1 runs, 1 units, 0 first, 0 final");
    ASSERT_EQ(figures->by_port.size(), 2u);
    EXPECT_EQ(figures->by_port[0].name, "1-2.3");
    EXPECT_EQ(figures->by_port[1].name, "1-4");
    EXPECT_EQ(counted(figures->by_port[1].counts), "1 runs, 1 units, 0 first, 0 final");
    // Only the run that names its operator has a group of its own.
    ASSERT_EQ(figures->by_operator.size(), 1u);
    EXPECT_EQ(figures->by_operator[0].name, "ana");
    EXPECT_EQ(counted(figures->by_operator[0].counts), "1 runs, 1 units, 1 first, 1 final");

    const auto body = nlohmann::json::parse(yield_json(query, *figures));
    EXPECT_EQ(body["first_pass"]["rate"], 0.5);
    EXPECT_EQ(body["final"]["units"], 2);
    EXPECT_DOUBLE_EQ(body["pareto"][0]["share"].get<double>(), 2.0 / 3);
    EXPECT_EQ(body["per_hour"][10],
              (nlohmann::json{{"hour", "2026-12-16T10:00:00Z"}, {"passed", 2}}));
    EXPECT_EQ(body["by_station"][1]["station"], "station-2");
}

// Each filter narrows every figure; a window that holds none gives zeros and no rate.
TEST_P(record_yield, filters_narrow_the_window) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    write_the_day(*record);
    const struct {
        yield_query query;
        std::string expected;
    } cases[]{
        {window("2026-12-16T00:00:00Z", "2026-12-17T00:00:00Z", "station-2"),
         "1 runs, 1 units, 0 first, 0 final"},
        {window("2026-12-16T00:00:00Z", "2026-12-17T00:00:00Z", std::nullopt, std::nullopt,
                "1-2.3"),
         "5 runs, 3 units, 2 first, 2 final"},
        // From 10:20 A's first run in the window is the one that passed.
        {window("2026-12-16T10:20:00Z", "2026-12-16T11:10:00Z"),
         "2 runs, 2 units, 2 first, 2 final"},
        {window("2026-12-16T00:00:00Z", "2026-12-17T00:00:00Z", std::nullopt, "no-such-order"),
         "0 runs, 0 units, 0 first, 0 final"},
    };
    for (const auto& one : cases) {
        const result<yield_figures> figures = record->yield(one.query);
        ASSERT_TRUE(figures) << figures.reason();
        EXPECT_EQ(counted(figures->total), one.expected) << one.query.since;
    }
    const result<yield_figures> none =
        record->yield(window("2026-12-18T00:00:00Z", "2026-12-18T02:00:00Z"));
    ASSERT_TRUE(none);
    const auto body = nlohmann::json::parse(
        yield_json(window("2026-12-18T00:00:00Z", "2026-12-18T02:00:00Z"), *none));
    EXPECT_EQ(body["first_pass"]["rate"], nullptr);
    EXPECT_EQ(body["per_hour"].size(), 2u);
    EXPECT_EQ(body["pareto"], nlohmann::json::array());
}

// The unit's latest run decides its final count and its first its first pass, each within its
// group: G fails twice, then passes; H fails, then passes; K's two runs start in the same second,
// the later id the one that passed; M passes at one station and then fails at another.
TEST_P(record_yield, the_latest_run_decides_final_and_the_first_first_pass_in_each_group) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->finish_run(run_of("g1", "2026-12-16T08:00:00Z", "G", result_failed, "write failed"));
    record->finish_run(run_of("g2", "2026-12-16T08:05:00Z", "G", result_failed, "write failed"));
    record->finish_run(run_of("g3", "2026-12-16T08:10:00Z", "G", result_passed));
    record->finish_run(run_of("h1", "2026-12-16T09:00:00Z", "H", result_failed, "write failed"));
    record->finish_run(run_of("h2", "2026-12-16T09:30:00Z", "H", result_passed));
    record->finish_run(run_of("k2", "2026-12-16T10:00:00Z", "K", result_passed));
    record->finish_run(run_of("k1", "2026-12-16T10:00:00Z", "K", result_failed, "write failed"));
    record->finish_run(run_of("m1", "2026-12-16T11:00:00Z", "M", result_passed));
    run_row m = run_of("m2", "2026-12-16T11:30:00Z", "M", result_failed, "write failed");
    m.station = "station-2";
    record->finish_run(m);
    const result<yield_figures> figures =
        record->yield(window("2026-12-16T00:00:00Z", "2026-12-17T00:00:00Z"));
    ASSERT_TRUE(figures) << figures.reason();
    EXPECT_EQ(counted(figures->total), "9 runs, 4 units, 1 first, 3 final");
    ASSERT_EQ(figures->by_station.size(), 2u);
    EXPECT_EQ(counted(figures->by_station[0].counts), "8 runs, 4 units, 1 first, 4 final");
    EXPECT_EQ(counted(figures->by_station[1].counts), "1 runs, 1 units, 0 first, 0 final");
}

INSTANTIATE_TEST_SUITE_P(backends, record_yield, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
