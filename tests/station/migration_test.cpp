// The schema's version in the database: created, kept, and a newer one refused.
#include <gtest/gtest.h>

#include "record_fixture.h"
#include "schema.h"

namespace {

class record_migration : public record_both {
protected:
    // Takes away what version 4 made, leaving the record as version 3 had it.
    // Back to version 4: the runs name no operator.
    void drop_operator(const std::string& schema) {
        ASSERT_TRUE(execute_sql("ALTER TABLE " + schema + "runs DROP COLUMN operator"));
    }
    // Back to version 3, before work orders (and what came after them).
    void drop_work_orders(const std::string& schema) {
        drop_operator(schema);
        ASSERT_TRUE(execute_sql("DROP INDEX " + schema + "runs_by_order"));
        ASSERT_TRUE(execute_sql("DROP TABLE " + schema + "work_orders"));
        for (const char* column : {"order_id", "app_version", "readback_sha256"})
            ASSERT_TRUE(execute_sql("ALTER TABLE " + schema + "runs DROP COLUMN " + column));
    }
};

TEST_P(record_migration, an_empty_database_gets_the_schema_and_its_version) {
    EXPECT_EQ(stored_version(), 0);
    auto record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
}

TEST_P(record_migration, opening_again_applies_nothing_twice_and_keeps_the_rows) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    const run_row row = sample_row("kept", "2026-12-16T10:00:00Z");
    record->finish_run(row);
    record.reset();
    // A second migration would fail on the existing table, so the open would fail.
    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
    ASSERT_TRUE(record->run("kept").has_value());
    EXPECT_EQ(describe(*record->run("kept")), describe(row));
}

TEST_P(record_migration, a_newer_schema_is_refused_with_a_clear_error) {
    open().reset();
    set_stored_version(7);
    std::string error;
    EXPECT_EQ(open_record(url_, folder_, "station-1", error, heard()), nullptr);
    EXPECT_NE(error.find("schema version 7 is newer than this station knows (" +
                         std::to_string(schema_version()) + ")"),
              std::string::npos)
        << error;
    EXPECT_EQ(stored_version(), 7);
}

// A record of version 1 (before the counts' index) gets it, and keeps every row.
TEST_P(record_migration, a_version_1_record_gets_the_later_tables_and_keeps_its_rows) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    const run_row row = sample_row("old", "2026-12-16T10:00:00Z");
    record->finish_run(row);
    record.reset();
    const bool postgresql = kind_ == "postgresql";
    const std::string schema = postgresql ? url_.substr(url_.rfind("%3D") + 3) + "." : "";
    // What the later migrations made goes, so the record is as version 1 left it.
    ASSERT_TRUE(execute_sql("DROP INDEX " + schema + "runs_counted"));
    ASSERT_TRUE(execute_sql("DROP TABLE " + schema + "audit"));
    drop_work_orders(schema);
    set_stored_version(1);

    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
    EXPECT_EQ(describe(record->run("old").value()), describe(row));
    const std::string index =
        postgresql ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'runs_counted' AND "
                     "schemaname = '" +
                         schema.substr(0, schema.size() - 1) + "'"
                   : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'runs_counted'";
    EXPECT_EQ(sql_value(index), "1");
    const std::string audit =
        postgresql ? "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'audit' AND schemaname = '" +
                         schema.substr(0, schema.size() - 1) + "'"
                   : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'audit'";
    EXPECT_EQ(sql_value(audit), "1");
}

// A record of version 3, as stations wrote it before work orders, with rows of every result:
// every row is kept, under no order, and the orders' table comes.
TEST_P(record_migration, a_version_3_record_keeps_every_row_and_gains_the_work_orders) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    std::vector<run_row> rows;
    for (const char* result : {"passed", "failed", "running"}) {
        run_row row = sample_row(std::string("old-") + result, "2026-12-16T10:00:00Z");
        row.result = result;
        record->finish_run(row);
        rows.push_back(row);
    }
    record.reset();
    const bool postgresql = kind_ == "postgresql";
    const std::string schema = postgresql ? url_.substr(url_.rfind("%3D") + 3) + "." : "";
    drop_work_orders(schema);
    set_stored_version(3);

    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
    for (run_row row : rows) {
        // A row left running by the station that starts is interrupted now, as ever.
        if (row.result == "running") row.result = "interrupted";
        const std::optional<run_row> kept = record->run(row.id);
        ASSERT_TRUE(kept.has_value()) << row.id;
        EXPECT_EQ(describe(*kept), describe(row));
        EXPECT_EQ(kept->order, "");
        EXPECT_EQ(kept->app_version, "");
    }
    EXPECT_EQ(sql_value("SELECT COUNT(*) FROM " + schema + "work_orders"), "0");
}

// A record of version 4, before runs named their operator: every row is kept, naming no one, and
// a new row names its own.
TEST_P(record_migration, a_version_4_record_keeps_every_row_and_gains_the_operator) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    run_row old = sample_row("old", "2026-12-16T10:00:00Z");
    old.order = "order-1";
    record->finish_run(old);
    record.reset();
    const bool postgresql = kind_ == "postgresql";
    const std::string schema = postgresql ? url_.substr(url_.rfind("%3D") + 3) + "." : "";
    drop_operator(schema);
    set_stored_version(4);

    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
    const std::optional<run_row> kept = record->run("old");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(describe(*kept), describe(old));
    EXPECT_EQ(kept->order, "order-1");
    EXPECT_EQ(kept->operator_name, "");
    run_row signed_row = sample_row("new", "2026-12-16T11:00:00Z");
    signed_row.operator_name = "ana";
    record->finish_run(signed_row);
    const std::optional<run_row> read = record->run("new");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->operator_name, "ana");
}

INSTANTIATE_TEST_SUITE_P(backends, record_migration, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
