// The schema's version in the database: created, kept, and a newer one refused.
#include <gtest/gtest.h>

#include "record_fixture.h"
#include "schema.h"

namespace {

using record_migration = record_both;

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

INSTANTIATE_TEST_SUITE_P(backends, record_migration, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
