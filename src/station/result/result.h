// The station's one way to say that a call failed: a value, or the reason it could not be had,
// in words for a person. No exceptions cross the station's parts; `exit` is main's alone.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

// The reason a call failed.
struct failure {
    std::string reason;
};

template <class T>
class [[nodiscard]] result {
public:
    result(T value) : value_(std::move(value)) {}
    result(failure why) : reason_(std::move(why.reason)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Why it failed; "" when it did not.
    const std::string& reason() const { return reason_; }

private:
    std::optional<T> value_;
    std::string reason_;
};

// A call that gives nothing but may fail.
using checked = result<std::monostate>;
inline constexpr std::monostate done{};
