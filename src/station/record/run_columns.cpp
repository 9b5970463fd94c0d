/*
 * Converts a run between its struct and the forms it is stored and shown in, with one table of
 * columns, run_columns, steering each conversion. A column's entry holds a pointer to the member
 * it stands for, and the first pointer found set decides how the cell is read or written. Cells go
 * out through cell_of, on which the JSON form is built too, and come back as text through
 * set_cell. The optional header spans several columns, and its integer column has to come before
 * its others, since that one decides whether the header exists.
 */
#include "run_columns.h"

#include "number_text.h"

namespace {

// On text that isn't a number, `value` keeps what it had.
template <class Number>
bool parsed(std::string_view text, Number& value) {
    const std::optional<Number> number = number_from_text<Number>(text);
    if (number) value = *number;
    return number.has_value();
}

}  // namespace

// Built once, in the table's order. copy_rows puts it on both sides of its INSERT ... SELECT, so
// columns pair by name even where two files order them differently.
const std::string& row_column_list() {
    static const std::string list = [] {
        std::string joined;
        for (const run_column& column : run_columns) {
            if (!joined.empty()) joined += ", ";
            joined += column.name;
        }
        return joined;
    }();
    return list;
}

run_cell cell_of(const run_row& row, int column) {
    const run_column& what = run_columns[static_cast<std::size_t>(column)];
    // Has to precede the header branches below, which dereference row.header unchecked.
    if (what.of_header() && !row.header) return run_cell{true, {}, 0};
    if (what.text) return run_cell{false, row.*what.text, 0};
    if (what.header_text) return run_cell{false, (*row.header).*what.header_text, 0};
    if (what.int32) return run_cell{false, {}, row.*what.int32};
    if (what.header_int64) return run_cell{false, {}, (*row.header).*what.header_int64};
    return run_cell{false, {}, row.*what.flag ? 1 : 0};
}

checked set_cell(run_row& row, int column, std::optional<std::string_view> text) {
    const run_column& what = run_columns[static_cast<std::size_t>(column)];
    if (what.header_int64) {
        if (!text) {
            row.header.reset();
            return done;
        }
        // Starts an empty header, so header text set before this column would be lost.
        row.header.emplace();
    } else if (what.of_header() && !row.header) {
        // The integer column was null: the run has no header, and its other header cells are
        // skipped.
        return done;
    }
    const std::string_view value = text.value_or("");
    const auto bad = [&] {
        return failure{"column " + std::string(what.name) + " holds \"" + std::string(value) +
                       "\", not a value of its kind"};
    };
    if (what.text) {
        row.*what.text = std::string(value);
    } else if (what.header_text) {
        (*row.header).*what.header_text = std::string(value);
    } else if (what.int32) {
        // Null reads as 0, and so does text that fails to parse, though that also returns the
        // failure.
        row.*what.int32 = 0;
        if (text && !parsed(value, row.*what.int32)) return bad();
    } else if (what.header_int64) {
        if (!parsed(value, (*row.header).*what.header_int64)) return bad();
    } else if (!text || value == "0" || value == "f") {
        // SQLite gives a flag as 0 or 1, PostgreSQL as f or t; null counts as false.
        row.*what.flag = false;
    } else if (value == "1" || value == "t") {
        row.*what.flag = true;
    } else {
        return bad();
    }
    return done;
}

nlohmann::ordered_json run_row_json(const run_row& row) {
    using json = nlohmann::ordered_json;
    json object = json::object();
    for (int column = 0; column < row_columns; ++column) {
        const run_column& what = run_columns[static_cast<std::size_t>(column)];
        const run_cell cell = cell_of(row, column);
        json value;
        if (what.kind == column_kind::text || what.kind == column_kind::bytes)
            value = std::string(cell.text);
        else if (what.kind == column_kind::flag)
            value = cell.number != 0;
        else
            value = cell.number;
        if (what.of_header()) {
            // The header's fields go together, where header_lines stands.
            if (what.header_int64) object["header"] = row.header ? json::object() : json(nullptr);
            // The key drops its prefix: header_lines becomes "lines" inside "header".
            if (row.header)
                object["header"]
                      [std::string(what.name.substr(std::string_view("header_").size()))] = value;
            continue;
        }
        // Numeric cells have empty text too, so this mark suits text columns alone.
        if (what.empty_is_null && cell.text.empty()) value = nullptr;
        const std::string_view key = what.flag                ? std::string_view("trace")
                                     : what.json_name.empty() ? what.name
                                                              : what.json_name;
        object[std::string(key)] = value;
    }
    object["waiting"] = row.waiting;
    return object;
}
