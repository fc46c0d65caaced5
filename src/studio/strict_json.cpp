/*
 * Reads JSON more strictly than the library does by itself. Invalid UTF-8 and a leading byte-order
 * mark are refused before any parsing. read_json_events then feeds parse events to StrictBuilder,
 * which rebuilds the value on a stack of open containers. Its false answers stop the read at a
 * repeated key, a binary value or a parse error, and parse_strict_json then gives nothing.
 */
#include "studio/strict_json.h"

#include <string>
#include <vector>

#include "base/json_input.h"
#include "base/utf8_text.h"

namespace tarvo {

namespace {

using json = nlohmann::json;

// Builds the value like the library's own reader, refusing a key that its
// object already holds.
class StrictBuilder {
public:
    // The builder writes straight into `root`, which the caller owns and which must outlive the
    // read; the first value placed replaces it whole.
    explicit StrictBuilder(json& root) : root_(root) {}

    bool null() { return put(json()); }
    bool boolean(bool b) { return put(json(b)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(std::string& s) { return put(json(std::move(s))); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Only the innermost open object is checked. For {"a":1,"a":2} the second "a" finds one
    // already there and the read stops. An accepted key waits in key_ until the next value is
    // placed under it.
    bool key(std::string& k) {
        json& object = *stack_.back();
        if (object.contains(k)) return false;
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json value) {
        stack_.push_back(place(std::move(value)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    // The stack holds pointers into the value being built. A container's parent grows again only
    // after that container is closed and popped, so an array push_back that moves the parent's
    // elements never leaves a pointer in use dangling.
    std::vector<json*> stack_;
    std::string key_;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // the library would skip it silently
    json root;
    StrictBuilder builder(root);
    if (!read_json_events(text, builder)) return std::nullopt;
    return root;
}

}  // namespace tarvo
