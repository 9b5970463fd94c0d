// flashlink_trace: prints a session trace (flashlink --trace FILE) for a person, or with
// --summary one line per console command.
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line_rule.h"
#include "trace_reader.h"

namespace {
constexpr char usage[] =
    "usage: flashlink_trace [--summary] FILE\n"
    "Prints the session that flashlink recorded with --trace FILE: console lines, answer lines,\n"
    "decoded reports and answers, pauses, and flags (\"!\") for what looks wrong.\n"
    "  --summary   one line per console command: time, reports, retries, answer lines\n";

struct trace_options {
    bool help = false;
    bool summary = false;
};

constexpr std::array<option_row_of<trace_options>, 2> option_rows{{
    {"--help", "", "", [](trace_options& o, const char*) { o.help = true; }},
    {"--summary", "", "", [](trace_options& o, const char*) { o.summary = true; }},
}};

int mistake(const std::string& reason) {
    std::fprintf(stderr, "flashlink_trace: %s\n%s", reason.c_str(), usage);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    trace_options options;
    std::vector<const char*> words;
    const std::span<char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                           argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    if (const std::string wrong = parse_command_line(
            arguments, std::span<const option_row_of<trace_options>>(option_rows), options, words);
        !wrong.empty())
        return mistake(wrong);
    if (options.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (words.size() > 1) return mistake("unexpected argument '" + std::string(words[1]) + "'");
    if (words.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    const bool summary = options.summary;
    const char* const path = words.front();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "flashlink_trace: cannot read %s\n", path);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::string out;
    const std::string error = read_trace_for_person(text, summary, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (!error.empty()) {
        std::fprintf(stderr, "flashlink_trace: %s: %s\n", path, error.c_str());
        return 1;
    }
    return 0;
}
