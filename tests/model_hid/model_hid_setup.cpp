// The set-up words of the in-process stand-in (model_hid.h).
#include <charconv>

#include "model_hid.h"

namespace {

// The whole text must be one number that fits T. from_chars stops at the first character it cannot
// use, so "12x" ends short of the text's end and gives false, and product=1F373 is out of range
// for 16 bits.
template <typename T>
bool number_of(std::string_view text, T& value, int base = 10) {
    // from_chars takes no 0x prefix, even in base 16.
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return status == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Two hex digits make one byte, and bytes not given stay zero: "01ff" sets the first two to 0x01
// and 0xFF. An odd digit count or more bytes than a report holds is refused.
bool report_of(std::string_view hex, sim_report& report) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > report.size()) return false;
    report = {};
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        if (!number_of(hex.substr(i * 2, 2), report[i], 16)) return false;
    }
    return true;
}

bool milliseconds_of(std::string_view text, std::chrono::milliseconds& value) {
    int count = 0;
    if (!number_of(text, count) || count < 0) return false;
    value = std::chrono::milliseconds(count);
    return true;
}

bool apply(std::string_view key, std::string_view value, model_hid_setup& setup) {
    if (key == "mode") {
        if (value != "boot" && value != "main") return false;
        setup.mode = value == "boot" ? sim_mode::bootloader : sim_mode::main;
        return true;
    }
    if (key == "product") return number_of(value, setup.product_id, 16);
    if (key == "absent-ms") return milliseconds_of(value, setup.absent);
    // A negative count is refused, so "never" (-1) is had by leaving the word out.
    if (key == "vanish-after")
        return number_of(value, setup.vanish_after) && setup.vanish_after >= 0;
    if (key == "back-after-ms") return milliseconds_of(value, setup.back_after);
    if (key == "answer-delay-ms") return milliseconds_of(value, setup.answer_delay);
    if (key == "answer") {
        sim_report report{};
        if (!report_of(value, report)) return false;
        // Each answer word adds to the list, while a repeat of another key replaces its earlier
        // value.
        setup.answers.push_back(report);
        return true;
    }
    if (key == "record") {
        setup.record_path = value;
        return !value.empty();
    }
    return false;
}

}  // namespace

// Words before a refused one have already been applied to `setup` when this returns false.
bool parse_model_hid_setup(std::string_view text, model_hid_setup& setup, std::string& error) {
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::string_view word = text.substr(0, text.find(' '));
        text.remove_prefix(word.size());
        // The first '=' splits the word, so a value may hold more of them, as in record=/tmp/a=b,
        // but no spaces.
        const std::size_t equals = word.find('=');
        if (equals == std::string_view::npos ||
            !apply(word.substr(0, equals), word.substr(equals + 1), setup)) {
            error = "cannot use \"" + std::string(word) + "\"";
            return false;
        }
    }
    return true;
}
