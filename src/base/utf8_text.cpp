/*
 * Decodes UTF-8 one character at a time with decode_one, which never fails but yields U+FFFD for a
 * bad sequence. Checking, repair, lower-casing, trimming, counting and prefixing are all built on
 * it. map_chars pairs decode_one with encode to rewrite text character by character. The other
 * functions only read the positions decode_one advances, so they cut text only on character
 * boundaries.
 */
#include "base/utf8_text.h"

#include <locale.h>
#include <wctype.h>


namespace tarvo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at text[i]; advances i. Invalid input gives U+FFFD
// and consumes the longest maximal prefix of a valid sequence (at least one byte).
char32_t decode_one(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // These bounds limit the second byte. They are narrowed below for E0 and F0 (no overlong
    // forms), ED (no surrogates) and F4 (nothing above U+10FFFF), then reset to 80..BF for the
    // later bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    std::size_t k = i + 1;
    for (int n = 1; n < len; ++n, ++k) {
        if (k >= text.size()) {
            i = k;
            return kReplacement;
        }
        unsigned char b = byte(k);
        if (b < lo || b > hi) {
            // The bad byte is not consumed: for E2 82 41, i moves past E2 82 only, and the A is
            // decoded next.
            i = k;
            return kReplacement;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

template <typename F>
std::string map_chars(std::string_view text, F f) {
    std::string out;
    out.reserve(text.size());
    // The reserve is only a guess: a lone invalid byte grows to the three bytes of U+FFFD.
    for (std::size_t i = 0; i < text.size();) encode(f(decode_one(text, i)), out);
    return out;
}

// The C.UTF-8 locale carries the Unicode case mappings; it is built into the
// C library, so it is always there.
locale_t unicode_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t before = i;
        // A real U+FFFD in the input also decodes to kReplacement. It is told apart by having
        // taken exactly its own three bytes, EF BF BD.
        if (decode_one(text, i) == kReplacement && !(i - before == 3 && text.substr(before, 3) == "\xEF\xBF\xBD"))
            return false;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    return map_chars(text, [](char32_t c) { return c; });
}

std::string lower_utf8(std::string_view text) {
    locale_t loc = unicode_locale();
    return map_chars(text, [loc](char32_t c) -> char32_t {
        // ASCII is lowered directly, without the locale. If the locale could not be made, other
        // characters stay unchanged.
        if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
        if (!loc) return c;
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    });
}

std::string_view trim_unicode_space(std::string_view text) {
    // Decode forwards once, remembering where the last non-space character ends.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = decode_one(text, i);
        if (!is_unicode_space(c)) {
            if (begin == text.size()) begin = start;
            end = i;
        }
    }
    // For "  a b ", begin is 2 and end is 5, giving "a b". Empty or all-space text leaves begin at
    // text.size() and end at 0.
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    // Each invalid sequence counts as one character, since decode_one returns it as one U+FFFD.
    for (std::size_t i = 0; i < text.size(); ++n) decode_one(text, i);
    return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    // The cut falls only after whole sequences. max_chars 0 gives an empty view; a count beyond
    // the text's length gives the whole text.
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) decode_one(text, i);
    return text.substr(0, i);
}

}  // namespace tarvo
