// The rows as the API exports them: JSON and CSV.
#include <nlohmann/json.hpp>

#include "record.h"
#include "run_columns.h"

namespace {

// Keys in the order they are made, for a reader of the raw text.
using json = nlohmann::ordered_json;

// A CSV cell: RFC 4180 quoting where the text holds a quote, a comma or a line break. A text
// cell that begins with =, +, -, @, a tab or a carriage return gets an apostrophe in front, so
// that a spreadsheet opening the file shows it as text and never runs it as a formula; that
// apostrophe is the CSV's only change to the data. Numbers are the station's own and go as they
// are.
std::string csv_text(std::string_view text) {
    std::string cell;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos) {
        cell += '\'';
    }
    cell += text;
    if (cell.find_first_of("\",\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// A unit's bytes need not be UTF-8: what isn't becomes U+FFFD instead of an exception.
std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string runs_json(const std::vector<run_row>& rows) {
    json array = json::array();
    for (const auto& row : rows)
        array.push_back(run_row_json(row));
    return json_text(array);
}

std::string run_json(const run_row& row) {
    return json_text(run_row_json(row));
}

std::string runs_csv(const std::vector<run_row>& rows) {
    // The columns' names, trace_kept as "trace", and waiting last.
    std::string csv;
    for (const run_column& column : run_columns) {
        csv += column.flag ? std::string_view("trace") : column.name;
        csv += ',';
    }
    csv += "waiting\r\n";
    for (const auto& row : rows) {
        for (int column = 0; column < row_columns; ++column) {
            const column_kind kind = run_columns[static_cast<std::size_t>(column)].kind;
            const run_cell cell = cell_of(row, column);
            if (cell.null) {
                // A row without a header: its cells are empty.
            } else if (kind == column_kind::text || kind == column_kind::bytes) {
                csv += csv_text(cell.text);
            } else if (kind == column_kind::flag) {
                csv += cell.number != 0 ? "true" : "false";
            } else {
                csv += std::to_string(cell.number);
            }
            csv += ',';
        }
        csv += row.waiting ? "true" : "false";
        csv += "\r\n";
    }
    return csv;
}

std::string record_status_json(record_store& record, const std::string& station,
                               const std::string& session_since, std::time_t now) {
    const auto counted_since = [&](const std::string& since) {
        const run_counts some = record.counts(station, since);
        return json{{"passed", some.passed},
                    {"failed", some.failed},
                    {"since", since},
                    {"first", some.first.empty() ? json(nullptr) : json(some.first)}};
    };
    const run_counts all = record.counts(station, "");
    const record_state state = record.state();
    json server = nullptr;
    if (state.server) {
        server =
            json{{"reachable", state.server_reachable},
                 {"since", state.server_reachable ? json(nullptr) : json(state.unreachable_since)},
                 {"error", state.server_reachable ? json(nullptr) : json(state.server_error)}};
    }
    json file = nullptr;
    if (!state.file_replaced_at.empty())
        file = json{{"replaced_at", state.file_replaced_at}, {"rewritten", state.file_rewritten}};
    const json status{{"database", record.kind()},
                      {"spool", state.waiting_runs},
                      {"unwritten", state.unwritten},
                      {"passed", all.passed},
                      {"failed", all.failed},
                      {"session", counted_since(session_since)},
                      {"day", counted_since(local_day_start_iso(now))},
                      {"server", server},
                      {"file", file}};
    return status.dump(-1, ' ', false, json::error_handler_t::replace);
}
