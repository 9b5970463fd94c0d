/*
 * Prepares, reaches into and describes the databases the record tests run on. use() makes a
 * scratch folder and, for PostgreSQL, a new schema on a server shared by the whole test program.
 * It leaves kind_, folder_, url_ and cluster_ for the other methods, so it must succeed before
 * they are called. open() gives a test its record, while the SQL helpers go behind it, through the
 * cluster or through a short connection of their own to record.sqlite. sample_row() builds rows to
 * write, and describe() and listing() turn rows read back into text that assertions compare.
 */
#include "record_fixture.h"

#include <sqlite3.h>

#include "child_process.h"
#include "scratch_files.h"

namespace {

std::unique_ptr<pg_cluster> cluster;
std::string cluster_error;
// Set before the attempt and not cleared afterwards, so a server that can't start is tried once,
// not again in each PostgreSQL test.
bool cluster_tried = false;

// Stops the cluster when the test program ends.
class cluster_environment : public ::testing::Environment {
public:
    void TearDown() override { cluster.reset(); }
};
// GoogleTest takes ownership of the environment, so nothing deletes it here. The variable is there
// to make the registration run during static initialization, before the tests start.
const auto* environment = ::testing::AddGlobalTestEnvironment(new cluster_environment);

// Numbers the schemas test_1, test_2 and so on, so that rows of one test don't show up in another
// on the shared server.
int schema_number = 0;

}  // namespace

// A failed start leaves cluster null and its message in cluster_error, so later calls return null
// with the same message. The pointer is still owned here and callers must not delete it.
pg_cluster* shared_cluster(std::string& error) {
    if (!cluster_tried) {
        cluster_tried = true;
        cluster = std::make_unique<pg_cluster>();
        if (!cluster->start(cluster_error)) cluster.reset();
    }
    error = cluster_error;
    return cluster.get();
}

void record_database::use(const std::string& kind) {
    kind_ = kind;
    folder_ = make_scratch_folder("flashlink-record-");
    ASSERT_FALSE(folder_.empty());
    // SQLite needs no more than the folder: url_ stays empty, and open() passes both on.
    if (kind != "postgresql") return;
    if (pg_cluster::binaries().empty()) {
        GTEST_SKIP() << "no PostgreSQL server binaries (initdb) under /usr/lib/postgresql: the "
                        "PostgreSQL cases are skipped (apt-get install postgresql)";
    }
    std::string error;
    cluster_ = shared_cluster(error);
    ASSERT_NE(cluster_, nullptr) << error;
    // The server may have been stopped since an earlier test used it; starting it again keeps this
    // test independent of the running order.
    if (!cluster_->running()) {
        ASSERT_TRUE(cluster_->start(error)) << error;
    }
    const std::string schema = "test_" + std::to_string(++schema_number);
    ASSERT_TRUE(cluster_->execute("CREATE SCHEMA " + schema, error)) << error;
    url_ = cluster_->url(schema);
}

void record_database::TearDown() {
    // With an error code remove_all reports a failure there instead of throwing, so a leftover
    // file can't fail the test.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// ASSERT macros need a void function, so a failed open is recorded with EXPECT and null is
// returned. The caller has to check the pointer before using it.
std::unique_ptr<record_store> record_database::open(const std::string& station) {
    std::string error;
    auto record = open_record(url_, folder_, station, error, heard());
    EXPECT_NE(record, nullptr) << error;
    if (record) {
        EXPECT_EQ(record->kind(), kind_);
    }
    return record;
}

record_notice record_database::heard() {
    // The callback holds a pointer to the fixture, so a record must not outlive its test. The lock
    // allows a notice to arrive on another thread while the test reads notices().
    return [this](const std::string& line) {
        std::lock_guard lock(notices_mutex_);
        notices_.push_back(line);
    };
}

std::vector<std::string> record_database::notices() {
    std::lock_guard lock(notices_mutex_);
    return notices_;
}

int record_database::stored_version() {
    if (kind_ == "postgresql") {
        std::string error, value;
        // The schema is what follows the last encoded equals sign in the URL: one ending in
        // %3Dtest_7 gives test_7. The 3 skips the marker itself.
        const auto schema = url_.substr(url_.rfind("%3D") + 3);
        // The table has one row at most: a version stored twice would be a fault of its own.
        if (!cluster_->execute("SELECT COUNT(*) FROM " + schema + ".schema_version", error,
                               &value)) {
            return 0;  // no table yet: version 0
        }
        EXPECT_EQ(value, "1") << "rows in schema_version";
        EXPECT_TRUE(
            cluster_->execute("SELECT version FROM " + schema + ".schema_version", error, &value))
            << error;
        return value.empty() ? 0 : std::stoi(value);
    }
    sqlite3* db = nullptr;
    sqlite3_open((folder_ / "record.sqlite").c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    const int version =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

void record_database::set_stored_version(int version) {
    if (kind_ == "postgresql") {
        std::string error;
        const auto schema = url_.substr(url_.rfind("%3D") + 3);
        ASSERT_TRUE(cluster_->execute(
            "UPDATE " + schema + ".schema_version SET version = " + std::to_string(version), error))
            << error;
        return;
    }
    sqlite3* db = nullptr;
    sqlite3_open((folder_ / "record.sqlite").c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

bool record_database::execute_sql(const std::string& sql) {
    if (kind_ == "postgresql") {
        std::string error;
        // The statement is passed on as it stands: nothing here adds the test's schema to its
        // table names.
        const bool done = cluster_->execute(sql, error);
        EXPECT_TRUE(done) << error;
        return done;
    }
    sqlite3* db = nullptr;
    sqlite3_open((folder_ / "record.sqlite").c_str(), &db);
    const bool done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // The message belongs to the connection, so it has to be read before the close.
    EXPECT_TRUE(done) << sqlite3_errmsg(db);
    sqlite3_close(db);
    return done;
}

std::string record_database::sql_value(const std::string& sql) {
    if (kind_ == "postgresql") {
        std::string error, value;
        EXPECT_TRUE(cluster_->execute(sql, error, &value)) << error;
        return value;
    }
    sqlite3* db = nullptr;
    sqlite3_open((folder_ / "record.sqlite").c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string value;
    // Only the first column of the first row is read. No row and a NULL both leave value empty,
    // and the text is copied because SQLite frees it with the statement.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    EXPECT_NE(statement, nullptr) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

run_row sample_row(const std::string& id, const std::string& started_at, const std::string& serial,
                   std::string_view result) {
    run_row row;
    row.id = id;
    row.station = "station-1";
    row.port = "1-2.3";
    row.serial = serial;
    row.product_id = 0x1234;
    row.firmware_name = "app-2.1.hex";
    row.firmware_sha256 = std::string(64, 'a');
    row.header = firmware_header{120, "PRODUCT", "2.1", "2026-12-01", "release"};
    row.started_at = started_at;
    row.result = result;
    // Keeps the start up to its minute and ends the run at second 59: 2026-12-16T10:00:00Z
    // finishes at 2026-12-16T10:00:59Z. A running row keeps an empty end.
    if (result != result_running) row.finished_at = started_at.substr(0, 17) + "59Z";
    if (result == result_failed) {
        row.step = "Vrf";
        row.reason = "verification failed at 0x0100";
    }
    if (result == result_passed) row.version = "2.1";
    row.trace_kept = result == result_failed;
    return row;
}

std::vector<std::string> listing(record_store& record) {
    run_query all;
    all.limit = 100;
    std::vector<std::string> out;
    for (const auto& row : record.runs(all))
        out.push_back(row.id + ":" + row.result);
    return out;
}

// Tests compare rows through this text, so a field missing here would go unchecked. A row without
// a header reads differently from one whose header fields are empty.
std::string describe(const run_row& row) {
    std::string text = "id=" + printable(row.id) + " station=" + printable(row.station) +
                       " port=" + printable(row.port) + " serial=" + printable(row.serial) +
                       " product_id=" + std::to_string(row.product_id) +
                       " firmware_name=" + printable(row.firmware_name) +
                       " sha256=" + printable(row.firmware_sha256);
    if (row.header) {
        text += " header={" + std::to_string(row.header->lines) + "," +
                printable(row.header->product) + "," + printable(row.header->firmware) + "," +
                printable(row.header->date) + "," + printable(row.header->comment) + "}";
    } else {
        text += " header=none";
    }
    text += " started=" + printable(row.started_at) + " finished=" + printable(row.finished_at) +
            " result=" + printable(row.result) + " step=" + printable(row.step) +
            " reason=" + printable(row.reason) + " version=" + printable(row.version) +
            " trace=" + (row.trace_kept ? "yes" : "no") + " order=" + printable(row.order) +
            " app_version=" + printable(row.app_version) +
            " readback=" + printable(row.readback_sha256) +
            " operator=" + printable(row.operator_name);
    return text;
}

std::string record_database::server_rows() {
    std::string error, value;
    const auto schema = url_.substr(url_.rfind("%3D") + 3);
    // The rows come back as one string with a space between them, such as "a:passed b:failed";
    // sorting inside string_agg keeps it the same from run to run.
    EXPECT_TRUE(cluster_->execute(
        "SELECT string_agg(id || ':' || result, ' ' ORDER BY id) FROM " + schema + ".runs", error,
        &value))
        << error;
    return value;
}
