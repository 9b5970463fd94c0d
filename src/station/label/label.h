// A run's label for a thermal printer's 62 mm continuous tape: the unit's serial number, product
// id, firmware version, order, result and date, and a QR code of the run's page. As SVG (sizes in
// mm) and as PNG at 300 dpi (732 px wide), both from one layout.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "record.h"

// What a label shows. Every text is data: shown as text, never markup, cut with an ellipsis
// where it would not fit.
struct label_fields {
    std::string serial;
    int product_id = 0;   // shown in hex ("0xF373")
    std::string version;  // the firmware version the unit answered
    std::string order;    // "" for none: the line is left out
    std::string result;   // "passed", "failed", ...
    std::string date;     // ISO 8601 as the record keeps it, shown as "2027-01-02 08:01 UTC"
    std::string url;      // what the QR code holds
};

// The fields of `row`'s label: its date the time it finished, else the time it started; its URL
// `base_url` (the station's public URL, a trailing slash dropped) + "/runs/" + the row's id.
label_fields label_fields_for(const run_row& row, std::string_view order,
                              std::string_view base_url);

// True when a QR code of `url` fits on the label with modules a scanner reads: what a station's
// public URL is checked by at start, with a run's path after it.
bool label_url_fits(std::string_view url);

// The label as an SVG document (62 mm wide), or none with `error` set: a URL too long for a QR
// code a scanner reads at this size, or no DejaVu Sans font installed to measure the texts by.
std::optional<std::string> label_svg(const label_fields& fields, std::string& error);

// The label as a PNG image, 732 px wide (62 mm at 300 dpi), or none with `error` set (as for
// the SVG, or cairo failing).
std::optional<std::string> label_png(const label_fields& fields, std::string& error);
