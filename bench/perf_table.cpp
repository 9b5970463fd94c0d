/*
 * Collects rows and notes in two file-level vectors while the figures run, then sorts and prints
 * them together. A figure that could not be measured still gets a row, whose empty `met` prints as
 * "n/a" and makes all_goals_met false. The vectors have no lock, so calls must not overlap between
 * threads.
 */
#include "perf_table.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {
std::vector<row> table;
std::vector<std::string> notes;
}  // namespace

void add_row(row figure_row) {
    table.push_back(std::move(figure_row));
}

void note(const std::string& text) {
    notes.push_back(text);
    std::fprintf(stderr, "  %s\n", text.c_str());
}

void failed(const std::string& figure, const std::string& why) {
    table.push_back({figure, "not measured", "", NAN, "", std::nullopt});
    note(figure + ": " + why);
}

void print_table() {
    // By the figure's number first ("9" before "11"), then by its name.
    const auto number = [](const std::string& figure) { return std::atoi(figure.c_str()); };
    // "1 Upg" and "1b Upg" both give 1, so the text decides, and the space sorts before the "b".
    std::sort(table.begin(), table.end(), [&](const row& a, const row& b) {
        return std::pair(number(a.figure), a.figure) < std::pair(number(b.figure), b.figure);
    });
    std::printf("\n%-48s %-26s %-30s %7s  %-12s %s\n", "figure", "measured", "reference", "ratio",
                "goal", "met");
    for (const row& r : table) {
        const std::string ratio = std::isnan(r.ratio) ? "-" : format("%.3f", r.ratio);
        std::printf("%-48s %-26s %-30s %7s  %-12s %s\n", r.figure.c_str(), r.measured.c_str(),
                    r.reference.c_str(), ratio.c_str(), r.goal.c_str(),
                    !r.met   ? "n/a"
                    : *r.met ? "yes"
                             : "NO");
    }
    std::printf("\n");
    for (const std::string& text : notes)
        std::printf("note: %s\n", text.c_str());
    std::fflush(stdout);
}

bool all_goals_met() {
    // An empty table counts as met.
    return std::all_of(table.begin(), table.end(),
                       [](const row& r) { return r.met.value_or(false); });
}
