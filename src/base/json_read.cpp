/*
 * Looks up one member of a JSON object and hands it back only when it has the asked-for type, so
 * replies can be read without exceptions. Every reader goes through member(), then checks the type
 * before any get<>, and anything else reads as absent.
 */
#include "base/json_read.h"

namespace tarvo::jr {

const json* member(const json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end()) return nullptr;
    return &*it;
}

std::optional<std::string> text(const json& v, std::string_view key) {
    const json* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<bool> boolean(const json& v, std::string_view key) {
    const json* m = member(v, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

std::optional<int64_t> integer(const json& v, std::string_view key) {
    const json* m = member(v, key);
    if (!m) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so this case is checked first.
    // 9223372036854775808 (INT64_MAX + 1) reads as absent rather than wrapping negative.
    if (m->is_number_unsigned()) {
        auto u = m->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (m->is_number_integer()) return m->get<int64_t>();
    return std::nullopt;
}

std::optional<uint64_t> unsigned_integer(const json& v, std::string_view key) {
    const json* m = member(v, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer()) {
        // Negative values such as -1 read as absent. is_number_integer is also true for unsigned
        // values, but those were already taken above.
        auto i = m->get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<double> number(const json& v, std::string_view key) {
    const json* m = member(v, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

const json* object(const json& v, std::string_view key) {
    const json* m = member(v, key);
    return m && m->is_object() ? m : nullptr;
}

const json* array(const json& v, std::string_view key) {
    const json* m = member(v, key);
    return m && m->is_array() ? m : nullptr;
}

}  // namespace tarvo::jr
