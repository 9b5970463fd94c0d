// A decimal number read from a database's text of it, without throwing: none for a text that is
// not wholly one number of the type.
#pragma once
#include <charconv>
#include <optional>
#include <string_view>

template <class Number>
std::optional<Number> number_from_text(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
