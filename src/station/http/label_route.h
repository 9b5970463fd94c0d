// GET /api/runs/ID/label.png and /api/runs/ID/label.svg: a run's label, made on a worker from its
// row in the record, its QR code the station's public URL + "/runs/ID".
#pragma once
#include <string>
#include <string_view>

#include "http_server.h"

struct api_context;

// The label's kinds, by the path's last part.
enum class label_kind { png, svg };

// The name a saved label takes: the serial number made safe for a file name, "-", the run's id
// ("ID.png" alone when nothing of the serial number is left).
std::string label_file_name(std::string_view serial, std::string_view id, label_kind kind);

// The label of run `id`, or a JSON refusal: 404 for an id the record does not hold (or none the
// station could have made), 500 when the label can't be drawn.
void answer_label(api_context& context, const std::string& id, label_kind kind, http_response& res);
