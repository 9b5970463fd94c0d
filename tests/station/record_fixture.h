// The record's tests run the same code against both databases: SQLite in a scratch folder, and
// PostgreSQL on one throw-away cluster per test program (started on first use, a fresh schema
// per test). Without PostgreSQL's binaries on the machine its cases are skipped.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pg_cluster.h"
#include "record.h"

// The cluster of this test program, started on first use; null with `error` when it can't start.
pg_cluster* shared_cluster(std::string& error);

class record_database : public ::testing::Test {
protected:
    // Prepares a new, empty database of `kind` ("sqlite" or "postgresql"); skips the test when
    // PostgreSQL is not installed.
    void use(const std::string& kind);
    void TearDown() override;

    // Opens the test's record as `station`; fails the test when it can't.
    std::unique_ptr<record_store> open(const std::string& station = "station-1");
    // Where the test's records tell their notices; and what they told so far.
    record_notice heard();
    std::vector<std::string> notices();
    // The schema version the database itself holds, and a way to change it behind the record.
    int stored_version();
    void set_stored_version(int version);
    // Runs fixed SQL on the test's database, behind the record: whether it succeeded, and the
    // text of the first value it gave ("" for none).
    bool execute_sql(const std::string& sql);
    std::string sql_value(const std::string& sql);
    // "id:result" of every row the PostgreSQL server holds for the test, by id.
    std::string server_rows();

    std::string kind_;
    std::filesystem::path folder_;  // the data folder: the SQLite file or the spool
    std::string url_;               // "" for SQLite
    pg_cluster* cluster_ = nullptr;

private:
    std::mutex notices_mutex_;
    std::vector<std::string> notices_;
};

// A test of both databases: the parameter is the kind.
class record_both : public record_database, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { use(GetParam()); }
};

// A row with every field set, started at `started_at`.
run_row sample_row(const std::string& id, const std::string& started_at,
                   const std::string& serial = "SN-1", std::string_view result = result_passed);

// "id:result" of the record's rows as it lists them (newest first), at most 100.
std::vector<std::string> listing(record_store& record);

// Every field, bytes shown escaped, for comparing rows with a readable difference.
std::string describe(const run_row& row);
