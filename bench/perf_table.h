// The table flashlink_perf prints: one row a figure, its measure beside a reference measured in
// the same run and its goal, and notes under it.
#pragma once
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

// One line of the table.
struct row {
    std::string figure;
    std::string measured;
    std::string reference;
    double ratio = NAN;
    std::string goal;
    std::optional<bool> met;  // nothing: the figure could not be measured
};

// printf-style text (up to 255 characters).
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof(text), pattern, values...);
    return text;
}

// Adds a row to the table.
void add_row(row figure_row);

// A note: on standard error at once, and under the table at the end.
void note(const std::string& text);

// A row "not measured" for `figure`, and a note of why.
void failed(const std::string& figure, const std::string& why);

// The rows in the order of their figures' numbers and names, then the notes, on standard output.
void print_table();

// True when every row met its goal (a figure not measured did not).
bool all_goals_met();
