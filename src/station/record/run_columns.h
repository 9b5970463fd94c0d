// The run row's columns, written once: their names, their order and their kind, for both
// databases (writing and reading), the spool, and the export (JSON and CSV).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record.h"
#include "result.h"

enum class column_kind {
    text,   // a text the station makes itself (ids, times, results)
    bytes,  // bytes a unit or a request brings: BLOB in SQLite, BYTEA in PostgreSQL, kept as they
            // are
    int32,
    int64,
    flag,
};

struct run_column {
    std::string_view name;  // in the databases and the CSV's header line
    column_kind kind;
    // Where the row keeps it: one of these, by kind (a firmware header's field: NULL for a row
    // without a header, and in the JSON under "header" by the name after "header_").
    std::string run_row::*text = nullptr;
    std::string firmware_header::*header_text = nullptr;
    int run_row::*int32 = nullptr;
    long firmware_header::*header_int64 = nullptr;
    bool run_row::*flag = nullptr;
    // The API's name where it is not the column's, and whether an empty text is null there.
    std::string_view json_name = {};
    bool empty_is_null = false;
    constexpr bool of_header() const { return header_text != nullptr || header_int64 != nullptr; }
};

inline constexpr std::array<run_column, 24> run_columns{{
    {"id", column_kind::text, &run_row::id},
    {"station", column_kind::bytes, &run_row::station},
    {"port", column_kind::bytes, &run_row::port},
    {"serial", column_kind::bytes, &run_row::serial},
    {"product_id", column_kind::int32, nullptr, nullptr, &run_row::product_id},
    {"firmware_name", column_kind::bytes, &run_row::firmware_name},
    {"firmware_sha256", column_kind::text, &run_row::firmware_sha256},
    // header_lines first of the header's columns: its NULL is a row without a header.
    {"header_lines", column_kind::int64, nullptr, nullptr, nullptr, &firmware_header::lines},
    {"header_product", column_kind::bytes, nullptr, &firmware_header::product},
    {"header_firmware", column_kind::bytes, nullptr, &firmware_header::firmware},
    {"header_date", column_kind::bytes, nullptr, &firmware_header::date},
    {"header_comment", column_kind::bytes, nullptr, &firmware_header::comment},
    {"started_at", column_kind::text, &run_row::started_at},
    {"finished_at", column_kind::text, &run_row::finished_at},
    {"result", column_kind::text, &run_row::result},
    {"step", column_kind::bytes, &run_row::step},
    {"reason", column_kind::bytes, &run_row::reason},
    {"version", column_kind::bytes, &run_row::version},
    {"trace_kept", column_kind::flag, nullptr, nullptr, nullptr, nullptr, &run_row::trace_kept},
    // What a run under a work order adds (schema version 4); "order" is a word SQL reserves.
    {"order_id", column_kind::text, &run_row::order, nullptr, nullptr, nullptr, nullptr, "order",
     true},
    {"app_version", column_kind::bytes, &run_row::app_version},
    {"readback_sha256", column_kind::text, &run_row::readback_sha256},
    // Who started the run (schema version 5).
    {"operator", column_kind::bytes, &run_row::operator_name},
    // Last: added by schema version 6, after the columns a CSV reader may count on.
    {"reason_class", column_kind::bytes, &run_row::reason_class},
}};
inline constexpr int row_columns = static_cast<int>(run_columns.size());

// The column names joined by ", ", for the statements that write and read whole rows.
const std::string& row_column_list();

// One cell of a row as the databases take it: none (NULL), a text (of the text or bytes kind),
// or a number (numbers and flags).
struct run_cell {
    bool null = false;
    std::string_view text;
    std::int64_t number = 0;
};
// The cell of `row` in column `column` (0-based); its text refers into `row`.
run_cell cell_of(const run_row& row, int column);

// Sets column `column` of `row` from the database's text of it (nullopt for NULL): numbers in
// decimal, flags as 1/0 or t/f. Fails, with the column and what it held, for a value that is not
// one of the column's kind. header_lines' NULL leaves the header out.
checked set_cell(run_row& row, int column, std::optional<std::string_view> text);

// The row as the API gives it: keys in the row's order, header an object or null, product_id a
// number, trace_kept as "trace", waiting as "waiting".
nlohmann::ordered_json run_row_json(const run_row& row);
