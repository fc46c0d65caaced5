// AMF0 as RTMP commands and data messages carry it: an encoder for the values
// a publisher sends and a decoder for what a server answers (numbers, strings
// and objects; booleans, null and undefined are noted but not kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

// The most bytes a string or a key can have: its length takes two bytes.
inline constexpr size_t kAmfMaxString = 65'535;
// The deepest nesting of objects the decoder follows; deeper data stops it.
inline constexpr int kAmfMaxDepth = 32;

struct AmfValue;
using AmfEntries = std::vector<std::pair<std::string_view, AmfValue>>;

struct AmfNull {};
struct AmfObject {
    AmfEntries entries;
};
struct AmfEcmaArray {
    AmfEntries entries;
};

// A value to encode; its texts are borrowed and must outlive the encoding.
struct AmfValue {
    std::variant<double, bool, std::string_view, AmfNull, AmfObject, AmfEcmaArray> v;

    AmfValue(double n) : v(n) {}
    AmfValue(bool b) : v(b) {}
    AmfValue(std::string_view s) : v(s) {}
    AmfValue(const char* s) : v(std::string_view(s)) {}
    AmfValue(AmfNull n) : v(n) {}
    AmfValue(AmfObject o) : v(std::move(o)) {}
    AmfValue(AmfEcmaArray a) : v(std::move(a)) {}
};

// A decoded value.
struct AmfDecoded;
struct AmfIgnored {};
using AmfMap = std::map<std::string, AmfDecoded>;
struct AmfDecoded {
    std::variant<double, std::string, AmfMap, AmfIgnored> v;

    const double* number() const { return std::get_if<double>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    const AmfMap* object() const { return std::get_if<AmfMap>(&v); }
};

// Thrown by the encoder for a string or key longer than kAmfMaxString bytes,
// which the format cannot express.
struct AmfTooLong {
    size_t length;
};

void amf_encode_value(std::vector<uint8_t>& out, const AmfValue& value);
std::vector<uint8_t> amf_encode_values(std::span<const AmfValue> values);
std::vector<uint8_t> amf_encode_values(std::initializer_list<AmfValue> values);

// One value at `pos` (advanced past it); nothing when no value can be read.
std::optional<AmfDecoded> amf_decode_value(std::span<const uint8_t> payload, size_t& pos);
// Every value from the start until the end or the first that cannot be read.
std::vector<AmfDecoded> amf_decode_all(std::span<const uint8_t> payload);

// The property `key` of an object; nothing for any other kind or a missing key.
const AmfDecoded* amf_object_get(const AmfDecoded& value, std::string_view key);

// name, transaction id, null, the argument.
std::vector<uint8_t> amf_command(std::string_view name, double transaction, std::string_view argument);

}  // namespace tarvo
