// The rows as the API exports them: JSON and CSV.
#include <nlohmann/json.hpp>

#include "record.h"

namespace {

// Keys in the order of run_row, for a reader of the raw text.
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

}  // namespace

std::string runs_json(const std::vector<run_row>& rows) {
    json array = json::array();
    for (const auto& row : rows) {
        json header = nullptr;
        if (row.header) {
            header = json{{"lines", row.header->lines},
                          {"product", row.header->product},
                          {"firmware", row.header->firmware},
                          {"date", row.header->date},
                          {"comment", row.header->comment}};
        }
        array.push_back(json{{"id", row.id},
                             {"station", row.station},
                             {"port", row.port},
                             {"serial", row.serial},
                             {"product_id", row.product_id},
                             {"firmware_name", row.firmware_name},
                             {"firmware_sha256", row.firmware_sha256},
                             {"header", header},
                             {"started_at", row.started_at},
                             {"finished_at", row.finished_at},
                             {"result", row.result},
                             {"step", row.step},
                             {"reason", row.reason},
                             {"version", row.version},
                             {"trace", row.trace_kept},
                             {"order", row.order.empty() ? json(nullptr) : json(row.order)},
                             {"app_version", row.app_version},
                             {"readback_sha256", row.readback_sha256},
                             {"waiting", row.waiting}});
    }
    // A unit's bytes need not be UTF-8: what isn't becomes U+FFFD instead of an exception.
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string runs_csv(const std::vector<run_row>& rows) {
    std::string csv =
        "id,station,port,serial,product_id,firmware_name,firmware_sha256,header_lines,"
        "header_product,header_firmware,header_date,header_comment,started_at,finished_at,result,"
        "step,reason,version,trace,order,app_version,readback_sha256,waiting\r\n";
    for (const auto& row : rows) {
        const firmware_header none;
        const firmware_header& header = row.header ? *row.header : none;
        const std::string lines = row.header ? std::to_string(header.lines) : "";
        const std::string cells[] = {csv_text(row.id),
                                     csv_text(row.station),
                                     csv_text(row.port),
                                     csv_text(row.serial),
                                     std::to_string(row.product_id),
                                     csv_text(row.firmware_name),
                                     csv_text(row.firmware_sha256),
                                     lines,
                                     csv_text(header.product),
                                     csv_text(header.firmware),
                                     csv_text(header.date),
                                     csv_text(header.comment),
                                     csv_text(row.started_at),
                                     csv_text(row.finished_at),
                                     csv_text(row.result),
                                     csv_text(row.step),
                                     csv_text(row.reason),
                                     csv_text(row.version),
                                     row.trace_kept ? "true" : "false",
                                     csv_text(row.order),
                                     csv_text(row.app_version),
                                     csv_text(row.readback_sha256),
                                     row.waiting ? "true" : "false"};
        for (std::size_t i = 0; i < std::size(cells); ++i) {
            if (i) csv += ',';
            csv += cells[i];
        }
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
