// The two output streams: answer lines for front ends, notes for a person.
#include "base.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "profile.h"

void print_answer(std::string_view text) {
    // A front end must never read an answer of a command that did not finish ("Upg|Flash
    // Programmed" for a flash half programmed): after a stop cut a command short, nothing more.
    if (command_cut_short) return;
    trace_answer(text);
    // A progress line on a shared terminal is taken down first, so the two never mix.
    progress_hide();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    progress_show();
}

void print_answer_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    print_answer(text);
}

void print_note(std::string_view line) {
    progress_hide();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    progress_show();
}

void print_diagnostic(std::string_view text) {
    std::string line(program_name);
    line += ": ";
    line += text;
    line += '\n';
    print_note(line);
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void use_wide_text_locale() {
    const char* name = std::setlocale(LC_CTYPE, "");
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

std::optional<std::string> locale_text(const wchar_t* wide) {
    std::mbstate_t state{};
    const wchar_t* source = wide;
    const std::size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<std::size_t>(-1)) return std::nullopt;
    std::string text(length, '\0');
    source = wide;
    state = {};
    std::wcsrtombs(text.data(), &source, length, &state);
    return text;
}
