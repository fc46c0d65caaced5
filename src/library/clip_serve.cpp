#include "library/clip_serve.h"

#include <algorithm>
#include <fstream>
#include <new>
#include <stdexcept>

namespace tarvo {

namespace {

// One or more ASCII digits after an optional single "+", within 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

struct Span {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
    bool partial = false;
};

enum class RangeOutcome { Whole, Partial, Unsatisfiable };

// Reads the Range value against the file size; span is set for Partial.
RangeOutcome read_range(std::optional<std::string_view> range, uint64_t size, Span& span) {
    if (!range || !range->starts_with("bytes=")) return RangeOutcome::Whole;
    std::string_view ranges = range->substr(6);
    const std::size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::Whole;
    const std::string_view a = ranges.substr(0, dash);
    const std::string_view b = ranges.substr(dash + 1);
    const uint64_t last = size == 0 ? 0 : size - 1;

    uint64_t start = 0, end = 0;
    if (!a.empty()) {
        auto first = parse_number(a);
        if (!first) return RangeOutcome::Whole;
        start = *first;
        end = last;
        if (!b.empty()) {
            auto to = parse_number(b);
            if (!to) return RangeOutcome::Whole;
            end = std::min(*to, last);
        }
    } else {
        if (b.empty()) return RangeOutcome::Whole;
        auto suffix = parse_number(b);
        if (!suffix) return RangeOutcome::Whole;
        end = last;
        start = *suffix > size ? 0 : size - *suffix;
    }
    if (start >= size || start > end) return RangeOutcome::Unsatisfiable;
    span.start = start;
    span.end = std::min(end, start + (kMaxRangeBytes - 1));
    span.partial = true;
    return RangeOutcome::Partial;
}

}  // namespace

PageResponse serve_clip(const std::string& path, std::optional<std::string_view> range) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return text_response(404, "text/plain", "introuvable");

    uint64_t size = 0;
    file.seekg(0, std::ios::end);
    const std::streamoff end_pos = file.tellg();
    if (file && end_pos > 0) size = static_cast<uint64_t>(end_pos);
    file.clear();

    Span span;
    span.end = size == 0 ? 0 : size - 1;
    switch (read_range(range, size, span)) {
    case RangeOutcome::Unsatisfiable: {
        PageResponse r;
        r.status = 416;
        r.headers = {{"content-range", "bytes */" + std::to_string(size)}};
        return r;
    }
    case RangeOutcome::Partial:
    case RangeOutcome::Whole: break;
    }

    std::string body;
    // An empty file asked for whole is an empty body, not a failed one-byte read.
    if (span.partial || size > 0) {
        const uint64_t count = span.end - span.start + 1;
        try {
            body.resize(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc&) {
            return text_response(500, "text/plain", "lecture impossible");
        } catch (const std::length_error&) {
            return text_response(500, "text/plain", "lecture impossible");
        }
        file.seekg(static_cast<std::streamoff>(span.start));
        if (!file) return text_response(500, "text/plain", "lecture impossible");
        file.read(body.data(), static_cast<std::streamsize>(count));
        if (static_cast<uint64_t>(file.gcount()) != count) return text_response(500, "text/plain", "lecture impossible");
    }

    PageResponse r;
    r.status = span.partial ? 206 : 200;
    r.headers = {{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}, {"content-length", std::to_string(body.size())}};
    if (span.partial) {
        r.headers.emplace_back("content-range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" +
                                                    std::to_string(size));
    }
    r.body = std::move(body);
    return r;
}

}  // namespace tarvo
