// flashlink_trace: prints a session trace (flashlink --trace FILE) for a person, or with
// --summary one line per console command.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "trace_reader.h"

namespace {
constexpr char usage[] =
    "usage: flashlink_trace [--summary] FILE\n"
    "Prints the session that flashlink recorded with --trace FILE: console lines, answer lines,\n"
    "decoded reports and answers, pauses, and flags (\"!\") for what looks wrong.\n"
    "  --summary   one line per console command: time, reports, retries, answer lines\n";
}  // namespace

// Exit status 0 means the trace was read to its end or help was shown, 1 that the file could not
// be opened or read as a trace, 2 that the arguments were wrong.
int main(int argc, char** argv) {
    bool summary = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--summary") {
            summary = true;
        } else if (word == "--help") {
            std::fputs(usage, stdout);
            // A second file name is refused here too. A word with a single dash, such as "-x", is
            // taken as the file name.
            return 0;
        } else if (word.starts_with("--") || path != nullptr) {
            std::fprintf(stderr, "flashlink_trace: unexpected argument '%s'\n%s", argv[i], usage);
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "flashlink_trace: cannot read %s\n", path);
        return 1;
    }
    // The extra parentheses keep the compiler from reading this line as the declaration of a
    // function.
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::string out;
    const std::string error = read_trace_for_person(text, summary, out);
    // The output goes out before the error is looked at, so the events read up to a bad one are
    // still shown; the flush puts them ahead of the message on stderr.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (!error.empty()) {
        std::fprintf(stderr, "flashlink_trace: %s: %s\n", path, error.c_str());
        return 1;
    }
    return 0;
}
