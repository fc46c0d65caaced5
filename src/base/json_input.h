// Reading JSON that comes from outside the program: site replies, the update
// feed, OBS messages and the files other programs may write. Every reading
// stops at the first array or object nested deeper than kJsonDepthLimit,
// before the reader goes any deeper: a value nested thousands of levels deep
// would otherwise be built, copied and freed by recursion that runs out of
// stack. Why a text was refused is said in French, in one wording:
//   "JSON invalide (ligne 1, colonne 5)"
//   "JSON trop imbriqué (plus de 64 niveaux)"
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo {

// The deepest nesting of arrays and objects read from outside; every message
// and file the program reads stays within a few levels of it.
inline constexpr std::size_t kJsonDepthLimit = 64;

// "JSON invalide (ligne L, colonne C)" for a reading that stopped after
// `position` bytes of `text`.
std::string json_syntax_fault(std::string_view text, std::size_t position);
// "JSON trop imbriqué (plus de 64 niveaux)".
std::string json_depth_fault();

namespace json_input_detail {

// Passes every event on to the caller's handler, counting how deep the
// arrays and objects are, and stops the reading at the first one too deep.
template <class Handler>
class DepthLimit {
public:
    using json = nlohmann::json;

    DepthLimit(Handler& inner, std::string_view text) : inner_(inner), text_(text) {}

    bool null() { return inner_.null(); }
    bool boolean(bool value) { return inner_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return inner_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return inner_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return inner_.number_float(value, text);
    }
    bool string(json::string_t& value) { return inner_.string(value); }
    bool binary(json::binary_t& value) { return inner_.binary(value); }
    bool start_object(std::size_t elements) { return deeper() && inner_.start_object(elements); }
    bool key(json::string_t& value) { return inner_.key(value); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t elements) { return deeper() && inner_.start_array(elements); }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
        fault_ = json_syntax_fault(text_, position);
        (void)inner_.parse_error(position, token, error);
        return false;
    }

    // Why the reading stopped, or nothing when only the handler refused.
    const std::optional<std::string>& fault() const { return fault_; }

private:
    bool deeper() {
        if (++depth_ <= kJsonDepthLimit) return true;
        fault_ = json_depth_fault();
        return false;
    }

    Handler& inner_;
    std::string_view text_;
    std::size_t depth_ = 0;
    std::optional<std::string> fault_;
};

}  // namespace json_input_detail

// Reads `text` as exactly one JSON value, with nothing but white space around
// it, giving its events to `handler` (nlohmann's SAX interface). True when
// the text was read whole and the handler took every event; otherwise
// `fault`, when given, says why ("contenu JSON refusé" when the handler
// itself refused an event).
template <class Handler>
bool read_json_events(std::string_view text, Handler& handler, std::string* fault = nullptr) {
    json_input_detail::DepthLimit<Handler> limit(handler, text);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &limit, nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok && fault) *fault = limit.fault().value_or("contenu JSON refusé");
    return ok;
}

// The JSON value of `text`, or nothing with the reason in `fault` when given.
std::optional<nlohmann::json> read_json(std::string_view text, std::string* fault = nullptr);

}  // namespace tarvo
