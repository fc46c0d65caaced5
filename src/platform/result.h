// A value or the PlatformError that prevented it; Result<void> for calls
// that give nothing back.
#pragma once

#include <utility>
#include <variant>

#include "platform/platform_error.h"

namespace tarvo::platform {

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return either a T or a PlatformError
    // directly; in_place_index picks the alternative even if one type converts to the other.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(PlatformError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overloads move the value out, so std::move(result).value() or *std::move(result)
    // hands it over without a copy.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // std::get throws std::bad_variant_access when the other alternative is held, so check ok()
    // before value() or error().
    const PlatformError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, PlatformError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(PlatformError error) : error_(std::move(error)), failed_(true) {}

    // Success is decided by failed_ alone; error() does not check it.
    bool ok() const { return !failed_; }
    const PlatformError& error() const { return error_; }

private:
    PlatformError error_;
    bool failed_ = false;
};

}  // namespace tarvo::platform
