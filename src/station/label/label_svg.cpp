// The label as SVG: its size in mm, a viewBox in the layout's pixels, the QR code as one path of
// squares and each line as a text element whose content is the unit's text, escaped.
#include <cstdio>

#include "label.h"
#include "label_layout.h"
#include "label_text.h"

namespace {
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out;
}
}  // namespace

std::optional<std::string> label_svg(const label_fields& fields, std::string& error) {
    const std::optional<label_layout> layout = lay_out_label(fields, error);
    if (!layout) return std::nullopt;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(label_width_mm) +
           "mm\" height=\"" + number(label_height_mm) + "mm\" viewBox=\"0 0 " +
           std::to_string(label_width_px) + " " + std::to_string(label_height_px) + "\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    // Each row's dark modules as runs: one rectangle per run keeps the path short.
    const int size = layout->module_px;
    svg += "<path fill=\"#000\" shape-rendering=\"crispEdges\" d=\"";
    for (int row = 0; row < layout->qr_modules; ++row) {
        for (int column = 0; column < layout->qr_modules;) {
            const auto dark = [&](int at) {
                return layout->dark[static_cast<std::size_t>(row) * layout->qr_modules + at];
            };
            if (!dark(column)) {
                ++column;
                continue;
            }
            int end = column;
            while (end < layout->qr_modules && dark(end))
                ++end;
            svg += "M" + std::to_string(layout->qr_x + column * size) + " " +
                   std::to_string(layout->qr_y + row * size) + "h" +
                   std::to_string((end - column) * size) + "v" + std::to_string(size) + "h-" +
                   std::to_string((end - column) * size) + "z";
            column = end;
        }
    }
    svg += "\"/>\n";
    for (const label_line& line : layout->lines) {
        svg += "<text x=\"" + number(line.x) + "\" y=\"" + number(line.y) + "\" font-family=\"" +
               std::string(label_font) + "\" font-size=\"" + number(line.size) + "\"";
        if (line.bold) svg += " font-weight=\"bold\"";
        svg += " fill=\"#000\">" + xml_escaped(line.text) + "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}
