// Byte-table helpers of the live tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarvo::test_bytes {

using Bytes = std::vector<uint8_t>;

// Each int keeps only its low eight bits, so 256 would become 0; tables must stay within 0 to 255.
inline Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// Takes the left side by value and appends, leaving both arguments unchanged.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the characters alone, with no terminating zero.
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace tarvo::test_bytes
