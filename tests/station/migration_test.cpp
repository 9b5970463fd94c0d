// The schema's version in the database: created, kept, and a newer one refused.
#include <gtest/gtest.h>

#include "record_fixture.h"
#include "schema.h"

namespace {

class record_migration : public record_both {
protected:
    // Takes away what version 4 made, leaving the record as version 3 had it.
    // Back to version 7: no webhooks' outbox.
    void drop_outbox(const std::string& schema) {
        ASSERT_TRUE(execute_sql("DROP TABLE " + schema + "outbox"));
    }
    // Back to version 5: no reason class, no stations' signs of life.
    void drop_reason_class(const std::string& schema) {
        drop_outbox(schema);
        ASSERT_TRUE(execute_sql("DROP TABLE " + schema + "stations"));
        ASSERT_TRUE(execute_sql("DROP INDEX " + schema + "runs_window"));
        ASSERT_TRUE(execute_sql("ALTER TABLE " + schema + "runs DROP COLUMN reason_class"));
    }
    // Back to version 4: the runs name no operator (and what came after).
    void drop_operator(const std::string& schema) {
        drop_reason_class(schema);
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
    // A version this station does not know, however many it knows.
    const int newer = schema_version() + 2;
    set_stored_version(newer);
    std::string error;
    EXPECT_EQ(open_record(url_, folder_, "station-1", error, heard()), nullptr);
    EXPECT_NE(
        error.find("schema version " + std::to_string(newer) +
                   " is newer than this station knows (" + std::to_string(schema_version()) + ")"),
        std::string::npos)
        << error;
    EXPECT_EQ(stored_version(), newer);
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

// A record of version 5 gets the reason class: a run that ends stores its class, and a row from
// before reads with the class of its reason, the unit's serial and port taken out.
TEST_P(record_migration, a_version_5_record_gets_the_reason_class_and_old_rows_read_with_it) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    const bool postgresql = kind_ == "postgresql";
    const std::string schema = postgresql ? url_.substr(url_.rfind("%3D") + 3) + "." : "";
    record.reset();
    drop_reason_class(schema);
    set_stored_version(5);
    run_row old = sample_row("old", "2026-12-16T10:00:00Z", "SN-0042", result_failed);
    old.port = "1-3.2";
    old.step = "Vrf";
    old.reason = "verify mismatch at 0x1F00 on SN-0042 at 1-3.2";
    std::string columns =
        "id, station, port, serial, product_id, firmware_name, "
        "firmware_sha256, started_at, finished_at, result, step, reason, "
        "version, trace_kept";
    const std::string bytes = postgresql ? "convert_to('%', 'UTF8')" : "CAST('%' AS BLOB)";
    const auto b = [&](const std::string& text) {
        std::string out = bytes;
        return out.replace(out.find('%'), 1, text);
    };
    ASSERT_TRUE(execute_sql("INSERT INTO " + schema + "runs (" + columns + ") VALUES ('old', " +
                            b(old.station) + ", " + b(old.port) + ", " + b(old.serial) + ", " +
                            std::to_string(old.product_id) + ", " + b(old.firmware_name) + ", '" +
                            old.firmware_sha256 + "', '" + old.started_at + "', '" +
                            old.finished_at + "', 'failed', " + b(old.step) + ", " + b(old.reason) +
                            ", " + b(old.version) + ", " + (postgresql ? "false" : "0") + ")"));

    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stored_version(), schema_version());
    EXPECT_EQ(record->run("old").value().reason_class, "verify mismatch at N on SERIAL at PORT");

    run_row now = sample_row("new", "2026-12-16T11:00:00Z", "SN-0043", result_failed);
    now.step = "Vrf";
    now.reason = "verify mismatch at 0x2000 on SN-0043";
    record->finish_run(now);
    const std::string stored =
        postgresql
            ? "SELECT convert_from(reason_class, 'UTF8') FROM " + schema + "runs WHERE id = 'new'"
            : "SELECT CAST(reason_class AS TEXT) FROM runs WHERE id = 'new'";
    EXPECT_EQ(sql_value(stored), "verify mismatch at N on SERIAL");
    EXPECT_EQ(record->run("new").value().reason_class, "verify mismatch at N on SERIAL");
}

INSTANTIATE_TEST_SUITE_P(backends, record_migration, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
