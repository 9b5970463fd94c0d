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

// One row as an object, its keys in the order of run_row.
json row_json(const run_row& row) {
    json header = nullptr;
    if (row.header) {
        header = json{{"lines", row.header->lines},
                      {"product", row.header->product},
                      {"firmware", row.header->firmware},
                      {"date", row.header->date},
                      {"comment", row.header->comment}};
    }
    return json{{"id", row.id},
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
                {"trace", row.trace_kept}};
}

// A unit's bytes need not be UTF-8: what isn't becomes U+FFFD instead of an exception.
std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string runs_json(const std::vector<run_row>& rows) {
    json array = json::array();
    for (const auto& row : rows)
        array.push_back(row_json(row));
    return json_text(array);
}

std::string run_json(const run_row& row) {
    return json_text(row_json(row));
}

std::string runs_csv(const std::vector<run_row>& rows) {
    std::string csv =
        "id,station,port,serial,product_id,firmware_name,firmware_sha256,header_lines,"
        "header_product,header_firmware,header_date,header_comment,started_at,finished_at,result,"
        "step,reason,version,trace\r\n";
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
                                     row.trace_kept ? "true" : "false"};
        for (std::size_t i = 0; i < std::size(cells); ++i) {
            if (i) csv += ',';
            csv += cells[i];
        }
        csv += "\r\n";
    }
    return csv;
}
