#include "schema.h"

#include <array>

namespace {

// Version 1: the runs table and the indexes its listings use (newest first, by serial, by
// result, and a station's counts since a time). A later change of the schema is one more entry
// here, never an edit of an entry a database may already have applied.
//
// Version 2: a station's counts by result read from the index alone, never the rows.
constexpr std::array<migration, 8> all_migrations{{
    {1, R"(
CREATE TABLE runs (
    id @TEXT@ PRIMARY KEY,
    station @BYTES@ NOT NULL,
    port @BYTES@ NOT NULL,
    serial @BYTES@ NOT NULL,
    product_id INTEGER NOT NULL,
    firmware_name @BYTES@ NOT NULL,
    firmware_sha256 @TEXT@ NOT NULL,
    header_lines BIGINT,
    header_product @BYTES@,
    header_firmware @BYTES@,
    header_date @BYTES@,
    header_comment @BYTES@,
    started_at @TEXT@ NOT NULL,
    finished_at @TEXT@ NOT NULL,
    result @TEXT@ NOT NULL,
    step @BYTES@ NOT NULL,
    reason @BYTES@ NOT NULL,
    version @BYTES@ NOT NULL,
    trace_kept BOOLEAN NOT NULL
);
CREATE INDEX runs_newest ON runs (started_at DESC, id DESC);
CREATE INDEX runs_by_serial ON runs (serial, started_at DESC, id DESC);
CREATE INDEX runs_by_result ON runs (result, started_at DESC, id DESC);
CREATE INDEX runs_by_station ON runs (station, started_at);
)"},
    {2, R"(
CREATE INDEX runs_counted ON runs (station, result, started_at);
)"},
    // Version 3: the audit trail, one hash chain per station (see audit.h). "user" is quoted:
    // PostgreSQL reserves the word.
    {3, R"(
CREATE TABLE audit (
    station @BYTES@ NOT NULL,
    seq BIGINT NOT NULL,
    at @TEXT@ NOT NULL,
    "user" @BYTES@ NOT NULL,
    role @TEXT@ NOT NULL,
    address @BYTES@ NOT NULL,
    action @TEXT@ NOT NULL,
    detail @BYTES@ NOT NULL,
    hash @TEXT@ NOT NULL,
    PRIMARY KEY (station, seq)
);
)"},
    // Version 4: work orders, and what a run under one found after programming. The rows that
    // were there before belong to no order.
    {4, R"(
CREATE TABLE work_orders (
    id @TEXT@ PRIMARY KEY,
    number @BYTES@ NOT NULL UNIQUE,
    firmware_sha256 @TEXT@ NOT NULL,
    quantity BIGINT NOT NULL,
    expect_version @BYTES@ NOT NULL,
    data_sha256 @TEXT@ NOT NULL,
    readback BOOLEAN NOT NULL,
    closed BOOLEAN NOT NULL,
    created_at @TEXT@ NOT NULL
);
ALTER TABLE runs ADD COLUMN order_id @TEXT@ NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN app_version @BYTES@ NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN readback_sha256 @TEXT@ NOT NULL DEFAULT '';
CREATE INDEX runs_by_order ON runs (order_id, serial, started_at);
)"},
    // Version 5: who started each run. The rows that were there before name no one.
    {5, R"(
ALTER TABLE runs ADD COLUMN operator @BYTES@ NOT NULL DEFAULT '';
)"},
    // Version 6: a failure's reason class beside its reason, for the Pareto of failures; rows
    // written before it get theirs as they are read. The yield's figures read a window of time
    // from an index that holds what they group by.
    {6, R"(
ALTER TABLE runs ADD COLUMN reason_class @BYTES@ NOT NULL DEFAULT '';
CREATE INDEX runs_window ON runs (started_at, station, port, serial, result);
)"},
    // Version 7: each station's last sign of life, for the line's list of stations.
    {7, R"(
CREATE TABLE stations (
    name @BYTES@ PRIMARY KEY,
    last_seen @TEXT@ NOT NULL,
    started_at @TEXT@ NOT NULL
);
)"},
    // Version 8: the webhooks' outbox (outbox.h), one row per finished run and receiver, and the
    // index a station's next delivery to a receiver is read from.
    {8, R"(
CREATE TABLE outbox (
    id @TEXT@ PRIMARY KEY,
    station @BYTES@ NOT NULL,
    receiver @BYTES@ NOT NULL,
    body @BYTES@ NOT NULL,
    seq BIGINT NOT NULL,
    created_at @TEXT@ NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_at BIGINT NOT NULL DEFAULT 0,
    state @TEXT@ NOT NULL DEFAULT 'pending',
    last_error @TEXT@ NOT NULL DEFAULT ''
);
CREATE INDEX outbox_next ON outbox (station, receiver, state, seq);
)"},
}};

}  // namespace

std::string in_dialect(std::string sql, sql_dialect dialect) {
    if (dialect == sql_dialect::sqlite) {
        for (char& c : sql) {
            if (c == '$') c = '?';
        }
    }
    return sql;
}

std::span<const migration> migrations() {
    return all_migrations;
}

int schema_version() {
    return all_migrations.back().version;
}

std::string migration_sql(const migration& step, sql_dialect dialect) {
    const bool sqlite = dialect == sql_dialect::sqlite;
    // The station's texts order byte by byte in both databases, as the spool's rows merged into
    // a listing are ordered (SQLite's default collation is already that).
    const std::array<std::pair<std::string_view, std::string_view>, 2> types{{
        {"@BYTES@", sqlite ? "BLOB" : "BYTEA"},
        {"@TEXT@", sqlite ? "TEXT" : "TEXT COLLATE \"C\""},
    }};
    std::string sql(step.sql);
    for (const auto& [placeholder, type] : types) {
        for (auto at = sql.find(placeholder); at != std::string::npos;
             at = sql.find(placeholder, at + type.size())) {
            sql.replace(at, placeholder.size(), type);
        }
    }
    return sql;
}

bool column_is_bytes(int column) {
    return run_columns[static_cast<std::size_t>(column)].kind == column_kind::bytes;
}

std::string row_parameters() {
    std::string values;
    for (int column = 0; column < row_columns; ++column)
        values += (column ? ", $" : "$") + std::to_string(column + 1);
    return values;
}

std::string upsert_sql(sql_dialect dialect) {
    std::string updates;
    for (const run_column& column : run_columns) {
        const std::string_view name = column.name;
        if (name == "id") continue;
        if (!updates.empty()) updates += ", ";
        updates += std::string(name) + " = excluded." + std::string(name);
    }
    return in_dialect("INSERT INTO runs (" + row_column_list() + ") VALUES (" + row_parameters() +
                          ") ON CONFLICT (id) DO UPDATE SET " + updates,
                      dialect);
}

std::string select_runs_sql(sql_dialect dialect, bool by_serial, bool by_result, bool by_order,
                            bool by_station) {
    std::string sql = "SELECT " + row_column_list() + " FROM runs";
    int parameter = 1;
    const auto filter = [&](bool on, std::string_view column) {
        if (!on) return;
        sql += parameter == 1 ? " WHERE " : " AND ";
        sql += std::string(column) + " = $" + std::to_string(parameter++);
    };
    filter(by_serial, "serial");
    filter(by_result, "result");
    filter(by_order, "order_id");
    filter(by_station, "station");
    sql += " ORDER BY started_at DESC, id DESC LIMIT $" + std::to_string(parameter) + " OFFSET $" +
           std::to_string(parameter + 1);
    return in_dialect(sql, dialect);
}

std::string select_run_sql(sql_dialect dialect) {
    return in_dialect("SELECT " + row_column_list() + " FROM runs WHERE id = $1", dialect);
}

std::string count_runs_sql(sql_dialect dialect) {
    return in_dialect(
        "SELECT result, COUNT(*), MIN(started_at) FROM runs WHERE station = $1 AND started_at >= "
        "$2 AND result IN "
        "('passed', 'failed') GROUP BY result",
        dialect);
}

std::string mark_interrupted_sql(sql_dialect dialect) {
    return in_dialect(
        "UPDATE runs SET result = 'interrupted' WHERE station = $1 AND result = 'running'",
        dialect);
}
