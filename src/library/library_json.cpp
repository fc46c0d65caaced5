/*
 * Converts between the text of library.json and a list of Entry records. parse_library sends the
 * text through LibraryReader, which receives parser events and tracks its depth: 0 outside, 1 in
 * the top array, 2 in an element. It fills one Entry per element and appends it when the element
 * closes. Any unexpected event returns false and aborts the whole parse. An unknown object key
 * switches on skip mode, which counts nested containers until that key's value ends. library_text
 * writes every field of every entry in a fixed key order, with strict UTF-8 checking.
 */
#include "library/library_json.h"

#include <array>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_input.h"

namespace tarvo {

namespace {

using nlohmann::json;

// The Field order matches kKeys, so index i of kKeys is field i. Count means no field is pending.
enum class Field { Path, Title, Trigger, ClipId, Url, Game, EngineClip, Count };
// The same positions serve both as object key order and as the order of values in an array
// element.
constexpr std::array<std::string_view, 7> kKeys = {"path", "title", "trigger", "clip_id", "url", "game", "engine_clip"};

// Builds the entries from the parser's events; any event out of place stops
// the parse (the handler returns false), which makes the whole text unreadable.
class LibraryReader : public nlohmann::json_sax<json> {
public:
    std::vector<Entry> entries;

    bool null() override { return unusable(); }
    bool boolean(bool v) override {
        if (skip_ > 0 || expecting_skip_) return scalar_skipped();
        Field f;
        // A boolean can only fill engine_clip, which is position 6 in an array element; a boolean
        // in any other slot is refused.
        if (!next_field(f) || f != Field::EngineClip) return false;
        current_.engine_clip = v;
        return true;
    }
    bool number_integer(number_integer_t v) override { return number(v); }
    bool number_unsigned(number_unsigned_t v) override {
        if (skip_ > 0 || expecting_skip_) return scalar_skipped();
        // Values above INT64_MAX, such as 9223372036854775808, are refused rather than converted.
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        return number(static_cast<int64_t>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return unusable(); }
    bool binary(binary_t&) override { return false; }

    bool string(string_t& s) override {
        if (skip_ > 0 || expecting_skip_) return scalar_skipped();
        Field f;
        // Strings fill only the five text fields. text_field's default branch covers Game, because
        // ClipId and EngineClip never reach it.
        if (!next_field(f) || f == Field::ClipId || f == Field::EngineClip) return false;
        text_field(f) = std::move(s);
        return true;
    }

    bool start_object(std::size_t) override {
        if (skip_ > 0 || expecting_skip_) return open_skipped();
        // An object at depth 0 would make the top level an object; one at depth 2 would be nested
        // inside an element. Both are refused.
        if (depth_ != 1) return false;  // the top level and element values are never objects
        depth_ = 2;
        element_ = Element::Object;
        // The entry, the seen flags and the unknown-key list are all reset for each element, so no
        // state carries from one element to the next.
        current_ = Entry{};
        seen_.fill(false);
        seen_unknown_.clear();
        return true;
    }

    bool key(string_t& k) override {
        // Keys inside a skipped value are not checked for duplicates or names.
        if (skip_ > 0) return true;  // keys inside a skipped value
        if (element_ != Element::Object || depth_ != 2) return false;
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (k == kKeys[i]) {
                // A repeated known key, such as "path" twice, makes the whole text unreadable.
                if (seen_[i]) return false;
                seen_[i] = true;
                pending_ = static_cast<Field>(i);
                return true;
            }
        }
        // A repeated unknown key is refused in the same way.
        for (const auto& u : seen_unknown_)
            if (u == k) return false;
        seen_unknown_.push_back(k);
        // The next value is skipped: a scalar just clears this flag, while a container raises
        // skip_ until it closes.
        expecting_skip_ = true;
        return true;
    }

    bool end_object() override {
        if (skip_ > 0) return close_skipped();
        if (element_ != Element::Object || depth_ != 2) return false;
        // Keys that never appeared keep Entry's defaults, e.g. clip_id 0 and engine_clip false.
        entries.push_back(std::move(current_));
        element_ = Element::None;
        depth_ = 1;
        return true;
    }

    bool start_array(std::size_t) override {
        if (skip_ > 0 || expecting_skip_) return open_skipped();
        // The first array opens the library list itself.
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // An array at depth 2 would be nested inside an element, so it is refused.
        if (depth_ != 1) return false;
        depth_ = 2;
        element_ = Element::Array;
        current_ = Entry{};
        index_ = 0;
        return true;
    }

    bool end_array() override {
        if (skip_ > 0) return close_skipped();
        // Only closing the top array sets done_, so text cut off before that point is reported as
        // incomplete.
        if (depth_ == 1) {
            depth_ = 0;
            done_ = true;
            return true;
        }
        if (element_ != Element::Array || depth_ != 2) return false;
        entries.push_back(std::move(current_));
        element_ = Element::None;
        depth_ = 1;
        return true;
    }

    // Any parser error aborts the parse; nothing is recovered.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool complete() const { return done_; }

private:
    enum class Element { None, Object, Array };

    // A value no field can hold (null, boolean, fraction): refused unless skipped.
    bool unusable() {
        if (skip_ > 0 || expecting_skip_) return scalar_skipped();
        return false;
    }

    // Integers, signed or unsigned, can only fill clip_id.
    bool number(int64_t v) {
        if (skip_ > 0 || expecting_skip_) return scalar_skipped();
        Field f;
        if (!next_field(f) || f != Field::ClipId) return false;
        current_.clip_id = v;
        return true;
    }

    // The field that the next value fills: the key just read in an object,
    // the next position in an array element.
    bool next_field(Field& f) {
        if (depth_ != 2) return false;
        if (element_ == Element::Object) {
            if (pending_ == Field::Count) return false;
            f = pending_;
            pending_ = Field::Count;
            return true;
        }
        if (element_ == Element::Array) {
            // An array element with more than seven values is refused; a shorter one keeps the
            // defaults for the fields it lacks.
            if (index_ >= kKeys.size()) return false;
            f = static_cast<Field>(index_++);
            return true;
        }
        return false;
    }

    std::string& text_field(Field f) {
        switch (f) {
        case Field::Path: return current_.path;
        case Field::Title: return current_.title;
        case Field::Trigger: return current_.trigger;
        case Field::Url: return current_.url;
        default: return current_.game;
        }
    }

    bool scalar_skipped() {
        // A scalar that is itself the unknown key's value ends the skip; a scalar inside a skipped
        // container leaves skip_ as it is.
        if (skip_ == 0) expecting_skip_ = false;
        return true;
    }
    bool open_skipped() {
        expecting_skip_ = false;
        ++skip_;
        return true;
    }
    // When skip_ returns to 0, the skipped value is over, and later events are handled normally
    // again.
    bool close_skipped() {
        --skip_;
        return true;
    }

    int depth_ = 0;  // 0 outside, 1 in the library array, 2 in an element
    Element element_ = Element::None;
    Entry current_;
    std::array<bool, kKeys.size()> seen_{};
    std::vector<std::string> seen_unknown_;
    Field pending_ = Field::Count;
    std::size_t index_ = 0;
    bool expecting_skip_ = false;  // the value of an unknown key comes next
    int skip_ = 0;                 // depth inside a skipped value
    bool done_ = false;
};

}  // namespace

std::optional<std::vector<Entry>> parse_library(std::string_view text) {
    // The parser would quietly step over a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    LibraryReader reader;
    // Both a failed parse and a text that never closed the top array give nullopt.
    if (!read_json_events(text, reader) || !reader.complete()) return std::nullopt;
    return std::move(reader.entries);
}

std::optional<std::string> library_text(const std::vector<Entry>& entries) {
    // ordered_json keeps insertion order, so the keys come out in field order. With no entries,
    // the output is "[]".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
        nlohmann::ordered_json o;
        o["path"] = e.path;
        o["title"] = e.title;
        o["trigger"] = e.trigger;
        o["clip_id"] = e.clip_id;
        o["url"] = e.url;
        o["game"] = e.game;
        o["engine_clip"] = e.engine_clip;
        list.push_back(std::move(o));
    }
    try {
        // Uses an indent of 2 and no ASCII escaping, so non-ASCII text is written as it is. The
        // strict handler throws on invalid UTF-8.
        return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

}  // namespace tarvo
