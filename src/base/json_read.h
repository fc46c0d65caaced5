// Lenient readers for site replies and page commands: a missing key, a value
// that is not an object, or a member of the wrong JSON type reads as absent.
// The *_or forms take the caller's fallback for absent values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo::jr {

using nlohmann::json;

// The member, or nullptr when v is not an object or has no such key.
const json* member(const json& v, std::string_view key);

std::optional<std::string> text(const json& v, std::string_view key);
std::optional<bool> boolean(const json& v, std::string_view key);
// JSON integers only (no fraction, no exponent): 12 reads, 12.0 does not.
std::optional<int64_t> integer(const json& v, std::string_view key);
std::optional<uint64_t> unsigned_integer(const json& v, std::string_view key);
// Any JSON number.
std::optional<double> number(const json& v, std::string_view key);
const json* object(const json& v, std::string_view key);
const json* array(const json& v, std::string_view key);

inline std::string text_or(const json& v, std::string_view key, std::string fallback) {
    auto t = text(v, key);
    return t ? std::move(*t) : std::move(fallback);
}
inline bool bool_or(const json& v, std::string_view key, bool fallback) { return boolean(v, key).value_or(fallback); }
inline int64_t integer_or(const json& v, std::string_view key, int64_t fallback) { return integer(v, key).value_or(fallback); }
inline uint64_t unsigned_or(const json& v, std::string_view key, uint64_t fallback) {
    return unsigned_integer(v, key).value_or(fallback);
}
inline double number_or(const json& v, std::string_view key, double fallback) { return number(v, key).value_or(fallback); }

}  // namespace tarvo::jr
