#include "label_layout.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <qrencode.h>

#include <cstdio>
#include <memory>

#include "label_text.h"

namespace {

constexpr int margin_px = 18;       // 1.5 mm of white around the print
constexpr int quiet_modules = 4;    // the white a QR code needs around it to be found
constexpr int least_module_px = 4;  // a third of a mm: what a handheld scanner still reads
constexpr double line_spacing = 1.4;
constexpr double descent = 0.24;  // below the baseline, of the font size: DejaVu Sans's
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

struct line_style {
    double size;
    bool bold;
};
constexpr line_style serial_style{44, true};
constexpr line_style field_style{30, false};
constexpr line_style result_style{34, true};

// The side of one module of a code `modules` wide, in whole pixels, its quiet zone beside it.
int module_px_of(int modules) {
    return (label_height_px - 2 * margin_px) / (modules + 2 * quiet_modules);
}

struct qr_free {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// Whether fontconfig finds the label's family itself, not a stand-in for it.
bool font_installed() {
    static const bool installed = [] {
        FcPattern* pattern =
            FcNameParse(reinterpret_cast<const FcChar8*>(std::string(label_font).c_str()));
        if (pattern == nullptr) return false;
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        if (match == nullptr) return false;
        FcChar8* family = nullptr;
        const bool same = FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
                          std::string_view(reinterpret_cast<const char*>(family)) == label_font;
        FcPatternDestroy(match);
        return same;
    }();
    return installed;
}

std::string shown_date(const std::string& iso) {
    // "2027-01-02T08:01:00Z" as a person reads it; anything else as it is.
    if (iso.size() == 20 && iso[10] == 'T' && iso[19] == 'Z')
        return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
    return iso;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// `text` as it fits in `max_width`: whole, or cut between characters with an ellipsis.
label_line fitted(const std::string& raw, const line_style& style, double max_width) {
    label_line line;
    line.text = printable_text(raw);
    line.size = style.size;
    line.bold = style.bold;
    line.max_width = max_width;
    line.width = text_width(line.text, style.size, style.bold);
    if (line.width <= max_width) return line;
    std::string cut = line.text;
    while (!cut.empty()) {
        cut.resize(cut.size() - last_character_size(cut));
        while (!cut.empty() && cut.back() == ' ')
            cut.pop_back();
        const std::string candidate = cut + std::string(ellipsis);
        const double width = text_width(candidate, style.size, style.bold);
        if (width <= max_width || cut.empty()) {
            line.text = candidate;
            line.width = width;
            return line;
        }
    }
    return line;
}

}  // namespace

double text_width(const std::string& text, double size, bool bold) {
    // One small surface to measure on, per thread: the layout runs in the server's workers.
    thread_local const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1), cairo_surface_destroy);
    thread_local const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(
        cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = context.get();
    cairo_font_options_t* options = cairo_font_options_create();
    // Unhinted metrics: widths that scale, the same in the SVG as in the PNG.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_select_font_face(cr, std::string(label_font).c_str(), CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents{};
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

bool label_url_fits(std::string_view url) {
    const std::unique_ptr<QRcode, qr_free> code(
        QRcode_encodeString8bit(std::string(url).c_str(), 0, QR_ECLEVEL_M));
    return code && module_px_of(code->width) >= least_module_px;
}

std::optional<label_layout> lay_out_label(const label_fields& fields, std::string& error) {
    if (!font_installed()) {
        error = "the font " + std::string(label_font) +
                " is not installed (Debian's fonts-dejavu-core)";
        return std::nullopt;
    }
    const std::unique_ptr<QRcode, qr_free> code(
        QRcode_encodeString8bit(fields.url.c_str(), 0, QR_ECLEVEL_M));
    const int modules = code ? code->width : 0;
    const int module_px = code ? module_px_of(modules) : 0;
    if (!code || module_px < least_module_px) {
        error = "the run's URL is too long for a QR code on the label (" +
                std::to_string(fields.url.size()) + " bytes)";
        return std::nullopt;
    }
    label_layout layout;
    layout.qr_modules = modules;
    layout.module_px = module_px;
    layout.qr_x = margin_px + quiet_modules * module_px;
    layout.qr_y = (label_height_px - modules * module_px) / 2;
    layout.dark.resize(static_cast<std::size_t>(modules) * modules);
    for (std::size_t at = 0; at < layout.dark.size(); ++at)
        layout.dark[at] = (code->data[at] & 1) != 0;

    const double x = margin_px + (modules + 2 * quiet_modules) * module_px;
    const double max_width = label_width_px - margin_px - x;
    char product[16];
    std::snprintf(product, sizeof product, "0x%04X", static_cast<unsigned>(fields.product_id));
    std::vector<std::pair<std::string, line_style>> texts = {
        {fields.serial, serial_style},
        {"Product " + std::string(product), field_style},
        {"Firmware " + fields.version, field_style},
    };
    if (!printable_text(fields.order).empty())
        texts.emplace_back("Order " + fields.order, field_style);
    texts.emplace_back(upper(fields.result), result_style);
    texts.emplace_back(shown_date(fields.date), field_style);
    double y = margin_px;
    for (const auto& [text, style] : texts) {
        y += style.size;
        label_line line = fitted(text, style, max_width);
        line.x = x;
        line.y = y;
        layout.lines.push_back(std::move(line));
        y += style.size * (line_spacing - 1);
    }
    // The block of lines in the middle of the label's height, as the code is.
    const double bottom = layout.lines.back().y + layout.lines.back().size * descent;
    const double shift = (label_height_px - margin_px - bottom) / 2;
    for (label_line& line : layout.lines)
        line.y += shift;
    return layout;
}
