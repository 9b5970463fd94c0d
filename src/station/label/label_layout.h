// Where everything on a label goes, in pixels at 300 dpi: the QR code's modules on the left, the
// lines of text on the right, each measured with the font it is drawn in and cut to fit. The SVG
// and the PNG draw the same layout.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "label.h"

inline constexpr int label_dpi = 300;
inline constexpr double label_width_mm = 62.0;  // a thermal printer's continuous tape
inline constexpr double label_height_mm = 29.0;
inline constexpr int label_width_px = 732;   // 62 mm at 300 dpi
inline constexpr int label_height_px = 342;  // 29 mm at 300 dpi
// The family the texts are measured and drawn in (Debian's fonts-dejavu-core), found through
// fontconfig.
inline constexpr std::string_view label_font = "DejaVu Sans";

struct label_line {
    std::string text;  // printable, cut with "…" where it did not fit
    double x = 0;      // left end of the baseline
    double y = 0;      // the baseline
    double size = 0;   // font size, px
    bool bold = false;
    double width = 0;      // as measured
    double max_width = 0;  // what it had
};

struct label_layout {
    int qr_modules = 0;  // modules per side
    int module_px = 0;
    int qr_x = 0, qr_y = 0;  // the top left of the first module
    std::vector<bool> dark;  // row by row, qr_modules x qr_modules
    std::vector<label_line> lines;
};

// The layout of `fields`' label; none, with `error` set, when the URL makes no QR code that
// fits with modules a scanner reads, or the font is not installed.
std::optional<label_layout> lay_out_label(const label_fields& fields, std::string& error);

// How wide `text` is drawn in the label's font at `size` px.
double text_width(const std::string& text, double size, bool bold);
