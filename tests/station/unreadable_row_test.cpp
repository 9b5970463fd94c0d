// A row that another program wrote with a value of the wrong kind (SQLite keeps what it is
// given): the record leaves it out of every listing and says so, and reads the others.
#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

class record_unreadable_row : public record_database {
protected:
    void SetUp() override { use("sqlite"); }
};

struct bad_value {
    const char* column;
    const char* value;
};
const bad_value bad_values[] = {
    {"product_id", "'not a number'"},
    {"product_id", "'12abc'"},
    {"header_lines", "'9999999999999999999999'"},
    {"trace_kept", "'maybe'"},
};

TEST_F(record_unreadable_row, is_left_out_and_told_while_the_others_read) {
    for (const bad_value& bad : bad_values) {
        SCOPED_TRACE(std::string(bad.column) + " = " + bad.value);
        auto record = open();
        ASSERT_NE(record, nullptr);
        const std::string bad_id = std::string("bad-") + bad.column + bad.value;
        record->start_run(sample_row("good", "2026-12-16T10:00:00Z", "SN-1", result_passed));
        record->start_run(sample_row(bad_id, "2026-12-16T10:00:01Z", "SN-2", result_passed));
        ASSERT_TRUE(execute_sql("UPDATE runs SET " + std::string(bad.column) + " = " + bad.value +
                                " WHERE id <> 'good'"));

        run_query all;
        const std::vector<run_row> rows = record->runs(all);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].id, "good");
        EXPECT_FALSE(record->run(bad_id).has_value());
        EXPECT_TRUE(record->run("good").has_value());
        const std::vector<std::string> told = notices();
        ASSERT_FALSE(told.empty());
        EXPECT_NE(told.back().find("cannot be read"), std::string::npos) << told.back();
        EXPECT_NE(told.back().find(bad.column), std::string::npos) << told.back();
        ASSERT_TRUE(execute_sql("DELETE FROM runs"));
    }
}

}  // namespace
