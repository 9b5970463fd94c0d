// The label as PNG: the layout drawn by cairo at 300 dpi, black on white.
#include <cairo.h>

#include <memory>

#include "label.h"
#include "label_layout.h"

namespace {
// cairo calls this repeatedly while it encodes, each time with the next chunk of the PNG, and
// `closure` is the pointer given to the write call, so it must be a std::string. The explicit
// length keeps the zero bytes that a PNG contains.
cairo_status_t append_to(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::optional<std::string> label_png(const label_fields& fields, std::string& error) {
    const std::optional<label_layout> layout = lay_out_label(fields, error);
    if (!layout) return std::nullopt;
    const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, label_width_px, label_height_px),
        cairo_surface_destroy);
    // cairo reports a failed creation through the object's status, not as null, and a context in
    // error ignores further drawing. The steps below therefore go unchecked until the one test at
    // the end.
    const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()),
                                                                     cairo_destroy);
    cairo_t* cr = context.get();
    // A new RGB24 surface starts out black, so without this paint the black modules and text would
    // not show.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Whole pixels for the modules: sharp edges a scanner finds.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const int size = layout->module_px;
    for (int row = 0; row < layout->qr_modules; ++row)
        for (int column = 0; column < layout->qr_modules; ++column)
            if (layout->dark[static_cast<std::size_t>(row) * layout->qr_modules + column])
                cairo_rectangle(cr, layout->qr_x + column * size, layout->qr_y + row * size, size,
                                size);
    // The loop only collects squares in the current path; this one call paints them all and clears
    // the path before the text. With qr_x 10 and size 4, column 3 covers x 22 to 25.
    cairo_fill(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_t* options = cairo_font_options_create();
    // As the layout measured them.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    // The context keeps its own copy of the options, so they can go before any text is drawn.
    cairo_font_options_destroy(options);
    for (const label_line& line : layout->lines) {
        cairo_select_font_face(cr, std::string(label_font).c_str(), CAIRO_FONT_SLANT_NORMAL,
                               line.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, line.size);
        // x and y place the start of the line's baseline, not its top corner. Showing text moves
        // the current point, so each line sets its own.
        cairo_move_to(cr, line.x, line.y);
        cairo_show_text(cr, line.text.c_str());
    }
    cairo_surface_flush(surface.get());
    std::string png;
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_write_to_png_stream(surface.get(), append_to, &png) != CAIRO_STATUS_SUCCESS) {
        error = "cairo could not draw the label: " +
                std::string(cairo_status_to_string(cairo_status(cr)));
        return std::nullopt;
    }
    return png;
}
