/*
 * Answers requests for clip files, with support for a single HTTP byte range. read_range turns a
 * "bytes=" value into an inclusive Span checked against the file size. open_span opens and
 * measures the file, applies read_range and seeks to the span start, or else gives a 404, 416 or
 * 500 answer. clip_head then builds the 200 or 206 head. serve_clip reads the span, capped at
 * kMaxRangeBytes, into the body in one go. stream_clip uses no cap and keeps the file open in a
 * ClipStream, and read_clip_piece then drains it, lowering `left` to zero.
 */
#include "library/clip_serve.h"

#include "library/clip_path.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tarvo {

namespace {

// One or more ASCII digits after an optional single "+", within 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
    // Only one leading "+" is dropped. So "+5" gives 5, while "++5" fails at the digit check on
    // its second "+".
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks for overflow before the multiply: v*10+d fits only if v <= (UINT64_MAX-d)/10. A
        // value one past UINT64_MAX is refused here instead of wrapping around.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Any value outside the grammar answers Whole, so a malformed header is served as the whole file
// rather than refused. For a list such as "bytes=0-1,5-6", `b` is "1,5-6", which fails to parse.
RangeOutcome read_range(std::optional<std::string_view> range, uint64_t size, uint64_t cap, Span& span) {
    if (!range || !range->starts_with("bytes=")) return RangeOutcome::Whole;
    std::string_view ranges = range->substr(6);
    const std::size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::Whole;
    const std::string_view a = ranges.substr(0, dash);
    const std::string_view b = ranges.substr(dash + 1);
    // For an empty file `last` is 0, and start >= size below then makes every range unsatisfiable.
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
            // An end past the file is clamped: with size 100, "bytes=10-500" gives 10..99.
            end = std::min(*to, last);
        }
    } else {
        if (b.empty()) return RangeOutcome::Whole;
        auto suffix = parse_number(b);
        if (!suffix) return RangeOutcome::Whole;
        end = last;
        // The suffix form takes the last N bytes. With size 100, "-30" gives 70..99, and "-500"
        // gives 0..99. "-0" gives start 100, which equals size and so is unsatisfiable.
        start = *suffix > size ? 0 : size - *suffix;
    }
    // A reversed range such as "bytes=50-10" lands here, as does a start at or past the end of the
    // file.
    if (start >= size || start > end) return RangeOutcome::Unsatisfiable;
    span.start = start;
    // Limits the length to `cap` bytes. With cap 4194304, start 0 and end 9999999, the end becomes
    // 4194303. Since `end` is at most size-1, a cap of UINT64_MAX never shortens a span.
    span.end = end - start >= cap ? start + (cap - 1) : end;
    span.partial = true;
    return RangeOutcome::Partial;
}

namespace {

PageResponse unreadable() { return text_response(500, "text/plain", "lecture impossible"); }

// Opens the file and works out the span to answer: the error answer, or
// nullopt with `file` open, `span` and `size` set. A whole empty file is an
// empty span (`count` 0), not a failed one-byte read.
std::optional<PageResponse> open_span(const std::string& path, std::optional<std::string_view> range, uint64_t cap,
                                      std::ifstream& file, Span& span, uint64_t& size, uint64_t& count) {
    file.open(path, std::ios::binary);
    if (!file.is_open()) return text_response(404, "text/plain", "introuvable");

    size = 0;
    file.seekg(0, std::ios::end);
    const std::streamoff end_pos = file.tellg();
    // If tellg fails it yields -1, so the size stays 0. The clear() after it resets the flags left
    // by the seek to the end, so the later seekg can work.
    if (file && end_pos > 0) size = static_cast<uint64_t>(end_pos);
    file.clear();

    span = Span{};
    // This default covers the whole file. read_range leaves `span` untouched when it returns
    // Whole, so this default is what gets served.
    span.end = size == 0 ? 0 : size - 1;
    if (read_range(range, size, cap, span) == RangeOutcome::Unsatisfiable) {
        PageResponse r;
        r.status = 416;
        // The 416 answer carries the file size in content-range and has no body.
        r.headers = {{"content-range", "bytes */" + std::to_string(size)}};
        return r;
    }
    // A whole empty file has span 0..0 but a count of 0. Every other case counts end-start+1, e.g.
    // 100 for a whole 100-byte file.
    count = (span.partial || size > 0) ? span.end - span.start + 1 : 0;
    file.seekg(static_cast<std::streamoff>(span.start));
    if (!file) return unreadable();
    return std::nullopt;
}

// content-length is the span length, not the file size. content-range is added only to a 206
// answer.
PageResponse clip_head(const std::string& path, const Span& span, uint64_t size, uint64_t count) {
    PageResponse r;
    r.status = span.partial ? 206 : 200;
    r.headers = {{"content-type", clip_media_type(path)}, {"accept-ranges", "bytes"}, {"content-length", std::to_string(count)}};
    if (span.partial) {
        r.headers.emplace_back("content-range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" +
                                                    std::to_string(size));
    }
    return r;
}

}  // namespace

// The extension is lowered in ASCII, so "a.MKV" counts as mkv. A name with no extension is served
// as mp4.
std::string clip_media_type(std::string_view path) {
    const NameParts parts = split_name(file_name(path));
    std::string ext(parts.extension);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return parts.has_extension && ext == "mkv" ? "video/x-matroska" : "video/mp4";
}

PageResponse serve_clip(const std::string& path, std::optional<std::string_view> range) {
    std::ifstream file;
    Span span;
    uint64_t size = 0, count = 0;
    // The cap only limits ranges. A whole-file answer still reads the full file into `body`.
    if (auto error = open_span(path, range, kMaxRangeBytes, file, span, size, count)) return std::move(*error);

    std::string body;
    try {
        // A count too large to allocate throws here, and both kinds of failure become a 500
        // answer.
        body.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return unreadable();
    } catch (const std::length_error&) {
        return unreadable();
    }
    file.read(body.data(), static_cast<std::streamsize>(count));
    // A short read, e.g. from a file that shrank since it was measured, gives 500 rather than a
    // truncated body.
    if (static_cast<uint64_t>(file.gcount()) != count) return unreadable();

    PageResponse r = clip_head(path, span, size, count);
    r.body = std::move(body);
    return r;
}

ClipStream stream_clip(const std::string& path, std::optional<std::string_view> range) {
    ClipStream stream;
    Span span;
    uint64_t size = 0, count = 0;
    // With no cap, a range runs to its clamped end, and the file stays open in the stream.
    if (auto error = open_span(path, range, UINT64_MAX, stream.file, span, size, count)) {
        stream.file.close();
        stream.response = std::move(*error);
        return stream;
    }
    // A file that gives no byte at all is answered as unreadable before any
    // head goes out.
    if (count > 0 && stream.file.peek() == std::char_traits<char>::eof()) {
        stream.file.close();
        stream.response = unreadable();
        return stream;
    }
    stream.response = clip_head(path, span, size, count);
    // `left` is the number of bytes still owed; read_clip_piece counts it down to zero.
    stream.left = count;
    return stream;
}

bool read_clip_piece(ClipStream& stream, std::string& piece, std::size_t max) {
    // If either `left` or `max` is 0, this returns false without reading anything.
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(stream.left, max));
    if (want == 0) return false;
    piece.resize(want);
    stream.file.read(piece.data(), static_cast<std::streamsize>(want));
    // A short read empties `piece` and sets `left` to 0, so every later call also returns false.
    if (static_cast<std::size_t>(stream.file.gcount()) != want) {
        piece.clear();
        stream.left = 0;
        return false;
    }
    stream.left -= want;
    return true;
}

}  // namespace tarvo
