/*
 * Encodes AMF0 values as a type marker followed by big-endian numbers or length-prefixed strings.
 * Decoding uses a recursive reader that advances one shared position. Objects and ECMA arrays
 * share a reader that loops over key/value pairs until an empty key followed by 0x09, with nesting
 * capped at kAmfMaxDepth. Every decode failure yields nothing rather than an exception, and
 * amf_decode_all stops at the first one. Encoding throws AmfTooLong for a string or key its
 * two-byte length cannot hold.
 */
#include "live/amf0.h"

#include <bit>
#include <cstring>

#include "base/utf8_text.h"

namespace tarvo {

namespace {

// Big-endian: 300 (0x012C) is written as 0x01, 0x2C.
void put_u16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_text(std::vector<uint8_t>& out, std::string_view s) {
    // A 65,536-byte string throws here rather than having its length silently wrapped to 0.
    if (s.size() > kAmfMaxString) throw AmfTooLong{s.size()};
    put_u16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

void put_entries(std::vector<uint8_t>& out, const AmfEntries& entries) {
    for (const auto& [key, value] : entries) {
        put_text(out, key);
        amf_encode_value(out, value);
    }
    // The object end: an empty key (two zero bytes), then the end marker 0x09.
    out.insert(out.end(), {0x00, 0x00, 0x09});
}

bool read_text(std::span<const uint8_t> p, size_t& pos, std::string& text) {
    // Two length bytes and then len bytes must remain. A short buffer returns false with pos left
    // unchanged.
    if (p.size() - pos < 2) return false;
    size_t len = (static_cast<size_t>(p[pos]) << 8) | p[pos + 1];
    if (p.size() - pos - 2 < len) return false;
    std::string_view raw(reinterpret_cast<const char*>(p.data() + pos + 2), len);
    text = valid_utf8(raw);
    // pos moves by the stored length, whatever length valid_utf8 returned.
    pos += 2 + len;
    return true;
}

std::optional<AmfDecoded> decode(std::span<const uint8_t> p, size_t& pos, int depth);

std::optional<AmfDecoded> decode_object(std::span<const uint8_t> p, size_t& pos, int depth) {
    // Each nested object adds one level, so input nested 32 deep fails instead of recursing
    // further.
    if (depth >= kAmfMaxDepth) return std::nullopt;
    // Filled where it is returned from, never moved out of a temporary.
    std::optional<AmfDecoded> object(std::in_place, AmfDecoded{AmfMap{}});
    AmfMap& map = std::get<AmfMap>(object->v);
    for (;;) {
        std::string key;
        if (!read_text(p, pos, key)) return std::nullopt;
        // An empty key ends the object only when 0x09 follows it. Otherwise the empty key is read
        // with a value like any other.
        if (key.empty() && pos < p.size() && p[pos] == 0x09) {
            ++pos;
            return object;
        }
        auto value = decode(p, pos, depth + 1);
        if (!value) return std::nullopt;
        // A repeated key keeps its last value.
        map.insert_or_assign(std::move(key), std::move(*value));
    }
}

std::optional<AmfDecoded> decode(std::span<const uint8_t> p, size_t& pos, int depth) {
    if (pos >= p.size()) return std::nullopt;
    const uint8_t marker = p[pos++];
    switch (marker) {
        case 0x00: {
            // Example: bytes 3F F0 00 00 00 00 00 00 give bits 0x3FF0000000000000, which is 1.0 as
            // an IEEE double.
            if (p.size() - pos < 8) return std::nullopt;
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[pos + i];
            pos += 8;
            return AmfDecoded{std::bit_cast<double>(bits)};
        }
        case 0x01:
            pos += 1;  // the value byte, not kept
            // A boolean cut off at the end still decodes. pos is clamped to the size, so the
            // caller's loop stops.
            if (pos > p.size()) pos = p.size();
            return AmfDecoded{AmfIgnored{}};
        case 0x02: {
            std::string text;
            if (!read_text(p, pos, text)) return std::nullopt;
            return AmfDecoded{std::move(text)};
        }
        // Null and undefined carry no bytes after the marker.
        case 0x05:
        case 0x06:
            return AmfDecoded{AmfIgnored{}};
        case 0x08:
            // The four-byte count is skipped, and the entries are then read up to the end marker
            // exactly as for an object.
            if (p.size() - pos < 4) return std::nullopt;
            pos += 4;  // the entry count, not trusted
            return decode_object(p, pos, depth);
        case 0x03:
            return decode_object(p, pos, depth);
        default:
            // Any other marker is unsupported, which makes amf_decode_all stop there.
            return std::nullopt;
    }
}

}  // namespace

void amf_encode_value(std::vector<uint8_t>& out, const AmfValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                out.push_back(0x00);
                const uint64_t bits = std::bit_cast<uint64_t>(v);
                // The double's bits are written most significant byte first, the reverse of the
                // decoder's loop.
                for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(0x01);
                out.push_back(v ? 0x01 : 0x00);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                out.push_back(0x02);
                put_text(out, v);
            } else if constexpr (std::is_same_v<T, AmfNull>) {
                out.push_back(0x05);
            } else if constexpr (std::is_same_v<T, AmfObject>) {
                out.push_back(0x03);
                put_entries(out, v.entries);
            } else {
                out.push_back(0x08);
                const uint32_t n = static_cast<uint32_t>(v.entries.size());
                for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
                put_entries(out, v.entries);
            }
        },
        value.v);
}

std::vector<uint8_t> amf_encode_values(std::span<const AmfValue> values) {
    std::vector<uint8_t> out;
    for (const AmfValue& v : values) amf_encode_value(out, v);
    return out;
}

std::vector<uint8_t> amf_encode_values(std::initializer_list<AmfValue> values) {
    return amf_encode_values(std::span<const AmfValue>(values.begin(), values.size()));
}

std::optional<AmfDecoded> amf_decode_value(std::span<const uint8_t> payload, size_t& pos) { return decode(payload, pos, 0); }

std::vector<AmfDecoded> amf_decode_all(std::span<const uint8_t> payload) {
    std::vector<AmfDecoded> values;
    size_t pos = 0;
    while (pos < payload.size()) {
        // A failed value may already have moved pos, but the loop stops there, so only the values
        // read before it are returned.
        auto v = amf_decode_value(payload, pos);
        if (!v) break;
        values.push_back(std::move(*v));
    }
    return values;
}

const AmfDecoded* amf_object_get(const AmfDecoded& value, std::string_view key) {
    const AmfMap* map = value.object();
    if (!map) return nullptr;
    // The map's default comparator only takes std::string, so the key is copied for the lookup.
    auto it = map->find(std::string(key));
    return it == map->end() ? nullptr : &it->second;
}

std::vector<uint8_t> amf_command(std::string_view name, double transaction, std::string_view argument) {
    // An RTMP command's layout: name, transaction id, a null command object, then the argument as
    // a string.
    return amf_encode_values({AmfValue(name), AmfValue(transaction), AmfValue(AmfNull{}), AmfValue(argument)});
}

}  // namespace tarvo
