/*
 * Escapes text byte by byte into a JSON string literal, with no check that the bytes are UTF-8.
 */
#include "base/json_write.h"

#include <cstdio>

namespace tarvo {

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // Unsigned, so bytes from 0x80 up are not negative and are copied as they are.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace tarvo
