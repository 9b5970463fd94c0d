#include "label_route.h"

#include "http_api.h"
#include "label.h"

namespace {
void refuse(http_response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content(refusal_json(error), "application/json");
}

bool file_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// At most this much of a serial number goes into a file name.
constexpr std::size_t max_serial_in_name = 64;
}  // namespace

std::string label_file_name(std::string_view serial, std::string_view id, label_kind kind) {
    // Letters, digits, '-', '_' and '.' stay; every other run of bytes is one '_', so that no
    // quote, slash or control character reaches the header, and none of the name is a path.
    std::string safe;
    for (const char c : serial) {
        if (file_name_byte(c))
            safe += c;
        else if (!safe.ends_with('_'))
            safe += '_';
        if (safe.size() >= max_serial_in_name) break;
    }
    const std::size_t first = safe.find_first_not_of("._");
    safe = first == std::string::npos ? "" : safe.substr(first);
    while (!safe.empty() && (safe.back() == '_' || safe.back() == '.'))
        safe.pop_back();
    const std::string extension = kind == label_kind::png ? ".png" : ".svg";
    return (safe.empty() ? "" : safe + "-") + std::string(id) + extension;
}

void answer_label(api_context& context, const std::string& id, label_kind kind,
                  http_response& res) {
    // The id is only looked up, never a path: one the station could not have made is none.
    if (!is_run_id(id)) return refuse(res, 404, "no such run");
    const std::optional<run_row> row = context.record->run(id);
    if (!row) return refuse(res, 404, "no such run");
    std::string order;
    if (!row->order.empty()) {
        const std::optional<work_order> found =
            context.orders != nullptr ? context.orders->find(row->order) : std::nullopt;
        order = found ? found->number : row->order;
    }
    const label_fields fields = label_fields_for(*row, order, context.public_url);
    std::string error;
    const std::optional<std::string> label =
        kind == label_kind::png ? label_png(fields, error) : label_svg(fields, error);
    if (!label) return refuse(res, 500, error);
    res.set_header("Content-Disposition",
                   "inline; filename=\"" + label_file_name(row->serial, id, kind) + "\"");
    res.set_content(*label, kind == label_kind::png ? "image/png" : "image/svg+xml");
}
