// A reason's class: the reason read as words, each word that holds a unit's value replaced by its
// placeholder, then lists of numbers and the plurals after a count made one form.
#include "reason_class.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace {

// The nouns the station's and the back end's reasons count: "1 line" and "2 lines" are one class.
constexpr std::array<std::string_view, 15> counted_nouns = {
    "answer", "attempt", "block",  "byte",   "character", "device", "file", "frame",
    "line",   "minute",  "record", "report", "second",    "time",   "unit"};

// The most words without a slash that a folder's name in a path may hold.
constexpr std::size_t max_path_gap = 4;

constexpr std::string_view leading_marks = "([{\"'";
constexpr std::string_view trailing_marks = ",;:.!?)]}\"'";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool has_digit(std::string_view word) {
    for (const char c : word)
        if (is_digit(c)) return true;
    return false;
}

// A USB port as the kernel names it: bus, then hub ports ("1-3", "1-3.2", "2-1.4:1.0").
bool is_port(std::string_view word) {
    std::size_t at = 0;
    const auto number = [&] {
        const std::size_t from = at;
        while (at < word.size() && is_digit(word[at]) && at - from < 3)
            ++at;
        return at > from;
    };
    if (!number() || at >= word.size() || word[at] != '-') return false;
    ++at;
    if (!number()) return false;
    while (at < word.size() && word[at] == '.') {
        ++at;
        if (!number()) return false;
    }
    if (at < word.size() && word[at] == ':') {
        ++at;
        if (!number() || at >= word.size() || word[at] != '.') return false;
        ++at;
        if (!number()) return false;
    }
    return at == word.size();
}

bool starts_as_path(std::string_view word) {
    return word.starts_with('/') || word.starts_with("./") || word.starts_with("../") ||
           word.starts_with("~/");
}

// A file's name with an extension ("3f9a.hex", "job/2.fw"); a plain word with a dot in it is
// left to the other rules unless it holds a digit or a slash, as names the station makes do.
bool is_file_name(std::string_view word) {
    const std::size_t dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || word.size() - dot - 1 > 5 ||
        word.size() - dot - 1 == 0)
        return false;
    if (std::isalpha(static_cast<unsigned char>(word[dot + 1])) == 0) return false;
    for (std::size_t at = dot + 1; at < word.size(); ++at)
        if (!is_alnum(word[at])) return false;
    return has_digit(word.substr(0, dot)) || word.find('/') != std::string_view::npos;
}

bool is_byte(std::string_view word) {
    return word.size() == 2 && is_hex_digit(word[0]) && is_hex_digit(word[1]);
}

// Each quoted text's inside replaced by class_quoted. A double quote opens anywhere a word may
// begin; a single quote only there too, so that the apostrophe of "file's" opens nothing, and it
// closes only where a word may end.
std::string without_quoted(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const bool word_start = at == 0 || is_space(text[at - 1]) ||
                                leading_marks.find(text[at - 1]) != std::string_view::npos;
        if ((c == '"' || c == '\'') && word_start) {
            std::size_t close = at + 1;
            for (; close < text.size(); ++close) {
                if (text[close] != c) continue;
                const bool word_end =
                    close + 1 == text.size() || is_space(text[close + 1]) ||
                    trailing_marks.find(text[close + 1]) != std::string_view::npos;
                if (c == '"' || word_end) break;
            }
            if (close < text.size() && close > at + 1) {
                out += c;
                out += class_quoted;
                out += c;
                at = close + 1;
                continue;
            }
        }
        out += c;
        ++at;
    }
    return out;
}

// `value` replaced by `placeholder` wherever it stands as a whole word of its own (not inside a
// longer serial or port).
std::string without_value(std::string text, std::string_view value, std::string_view placeholder) {
    if (value.empty()) return text;
    const auto joins = [&](std::size_t at) {
        if (at >= text.size()) return false;
        if (is_alnum(text[at])) return true;
        // "1-3" inside "1-3.2": a dot or dash followed by more of a value.
        return (text[at] == '.' || text[at] == '-') && at + 1 < text.size() &&
               is_alnum(text[at + 1]);
    };
    for (std::size_t at = 0; (at = text.find(value, at)) != std::string::npos;) {
        const bool before =
            at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '-');
        if (before || joins(at + value.size())) {
            at += value.size();
            continue;
        }
        text.replace(at, value.size(), placeholder);
        at += placeholder.size();
    }
    return text;
}

struct word {
    std::string lead;  // marks before it: "(", a quote
    std::string core;
    std::string trail;  // marks after it: ",", ":", ")"
    bool value = false;
};

word split_word(std::string_view text) {
    word out;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && leading_marks.find(text[begin]) != std::string_view::npos)
        ++begin;
    while (end > begin && trailing_marks.find(text[end - 1]) != std::string_view::npos)
        --end;
    out.lead = text.substr(0, begin);
    out.core = text.substr(begin, end - begin);
    out.trail = text.substr(end);
    return out;
}

std::vector<word> words_of(std::string_view text) {
    std::vector<word> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at]))
            ++at;
        const std::size_t begin = at;
        while (at < text.size() && !is_space(text[at]))
            ++at;
        if (at > begin) words.push_back(split_word(text.substr(begin, at - begin)));
    }
    return words;
}

word value_word(const word& first, const word& last, std::string_view placeholder) {
    return word{first.lead, std::string(placeholder), last.trail, true};
}

// Paths (joined across the spaces of a folder's name), ports, byte runs and numbers.
std::vector<word> values_taken_out(const std::vector<word>& words) {
    std::vector<word> out;
    for (std::size_t i = 0; i < words.size();) {
        const word& first = words[i];
        if (starts_as_path(first.core) || is_file_name(first.core)) {
            // "/srv/Flash Station 2/firmware/a.hex": the words up to one with a slash in it
            // go on with the path, where no mark stands between them.
            std::size_t last = i;
            for (std::size_t next = i + 1;
                 next < words.size() && next - last <= max_path_gap &&
                 words[next - 1].trail.empty() && words[next].lead.empty();
                 ++next)
                if (words[next].core.find('/') != std::string::npos) last = next;
            out.push_back(value_word(first, words[last], class_path));
            i = last + 1;
            continue;
        }
        if (is_port(first.core)) {
            out.push_back(value_word(first, first, class_port));
            ++i;
            continue;
        }
        // A run of bytes as the back end shows them ("4E 4F 00 00"): one value.
        if (first.lead.empty() && is_byte(first.core)) {
            std::size_t last = i;
            while (last + 1 < words.size() && words[last].trail.empty() &&
                   words[last + 1].lead.empty() && is_byte(words[last + 1].core))
                ++last;
            if (last > i) {
                out.push_back(value_word(first, words[last], class_number));
                i = last + 1;
                continue;
            }
        }
        if (has_digit(first.core)) {
            out.push_back(value_word(first, first, class_number));
        } else {
            out.push_back(first);
        }
        ++i;
    }
    return out;
}

bool is_number(const word& w) {
    return w.value && w.core == class_number;
}

// "5, 7 and 9", "1, 2, 3, 4, 5 and 8 more": one N.
std::vector<word> lists_joined(const std::vector<word>& words) {
    std::vector<word> out;
    for (std::size_t i = 0; i < words.size();) {
        if (!is_number(words[i])) {
            out.push_back(words[i++]);
            continue;
        }
        std::size_t last = i;
        while (true) {
            const word& here = words[last];
            if (here.trail == "," && last + 1 < words.size() && words[last + 1].lead.empty() &&
                is_number(words[last + 1])) {
                ++last;
            } else if (here.trail.empty() && last + 2 < words.size() &&
                       words[last + 1].core == "and" && words[last + 1].lead.empty() &&
                       words[last + 1].trail.empty() && words[last + 2].lead.empty() &&
                       is_number(words[last + 2])) {
                last += 2;
            } else {
                break;
            }
        }
        if (last > i && words[last].trail.empty() && last + 1 < words.size() &&
            words[last + 1].core == "more" && words[last + 1].lead.empty())
            ++last;
        out.push_back(last > i ? value_word(words[i], words[last], class_number) : words[i]);
        i = last + 1;
    }
    return out;
}

void plurals_made_one(std::vector<word>& words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        word& noun = words[i + 1];
        if (!is_number(words[i]) || !words[i].trail.empty() || !noun.lead.empty()) continue;
        for (const std::string_view singular : counted_nouns)
            if (noun.core == singular) noun.core += 's';
    }
}

}  // namespace

std::string reason_class(std::string_view reason, std::string_view serial, std::string_view port) {
    std::string text = without_quoted(reason);
    text = without_value(std::move(text), serial, class_serial);
    text = without_value(std::move(text), port, class_port);
    std::vector<word> words = lists_joined(values_taken_out(words_of(text)));
    plurals_made_one(words);
    std::string out;
    for (const word& w : words) {
        if (!out.empty()) out += ' ';
        out += w.lead + w.core + w.trail;
    }
    return out;
}

std::string reason_class(const run_row& row) {
    return row.reason.empty() ? std::string() : reason_class(row.reason, row.serial, row.port);
}

void fill_reason_class(run_row& row) {
    if (row.reason_class.empty() && !row.reason.empty()) row.reason_class = reason_class(row);
}

run_row with_reason_class(run_row row) {
    row.reason_class = reason_class(row);
    return row;
}
