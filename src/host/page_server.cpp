/*
 * Answers the requests of the page's own address scheme. serve_page_request splits the target at
 * its first "?" and picks a route by exact path match. The query parsers all go through
 * query_value, which takes the first "&"-piece with the wanted name. Clip routes pass the file
 * through allowed_clip_path and the Range header through usable_range before serve_clip or
 * stream_clip. Overlay images are limited to bare names with an image extension inside
 * overlays_dir, and links are refused. Unknown paths get 404 "introuvable" and refused files get
 * 403 "interdit".
 */
#include "host/page_server.h"

#include <filesystem>

#include "chat/chat_state.h"
#include "host/clip_access.h"
#include "host/embedded_ui.h"
#include "host/percent_decode.h"
#include "library/clip_serve.h"
#include "studio/overlays.h"
#include "studio/preview_slot.h"
#include "platform/file_read.h"

namespace tarvo {

namespace {

PageResponse not_found() { return text_response(404, "text/plain", "introuvable"); }
PageResponse forbidden() { return text_response(403, "text/plain", "interdit"); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The media type of an overlay image name, or nullptr for any other name.
const char* overlay_media_type(std::string_view name) {
    // The extension is what follows the last dot; without a dot the whole name is compared, so
    // "photo" gives nullptr and a bare "png" gives image/png.
    const auto dot = name.rfind('.');
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
    // Lowercased so that "A.PNG" or "b.JpEg" match too.
    for (char& c : ext) c = lower_ascii(c);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return nullptr;
}

// A bare file name: no separator, drive colon, NUL or control character,
// and neither "." nor "..".
bool plain_file_name(std::string_view name) {
    // "." and ".." would name the folder itself or its parent once joined to overlays_dir.
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

PageResponse serve_overlay(const std::optional<std::string>& file) {
    // An absent "f" becomes empty, which plain_file_name refuses, so a missing parameter gives 403
    // rather than 404.
    const std::string name = file.value_or("");
    const char* type = overlay_media_type(name);
    if (!plain_file_name(name) || !type) return forbidden();
    const auto path = overlays_dir() / name;
    std::error_code ec;
    // symlink_status does not follow the link; on an error it reports no link, and the read below
    // decides the answer.
    const auto status = std::filesystem::symlink_status(path, ec);
    // A link could lead anywhere on the disk: only the folder's own files are served.
    if (std::filesystem::is_symlink(status)) return forbidden();
    // A missing or unreadable file gives 404.
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return not_found();
    return text_response(200, type, std::move(*bytes));
}

PageResponse serve_preview(const std::optional<std::string>& query) {
    const auto width = preview_width_parameter(query);
    // With next=1 the slot may wait up to kPreviewNextWait for a newer image; both calls take the
    // clock in 100 ns ticks and the requested width, if any.
    auto image = preview_next_parameter(query) ? preview_slot().request_next(kPreviewNextWait, monotonic_100ns(), width)
                                               : preview_slot().request(monotonic_100ns(), width);
    // No image in the slot gives 204 with an empty body.
    if (!image) return text_response(204, "text/plain", "");
    return text_response(200, std::move(image->media_type), std::move(image->bytes));
}

}  // namespace

RequestTarget split_target(std::string_view target) {
    RequestTarget t;
    // For example, "/clip?f=a%20b" gives path "/clip" and query "f=a%20b", "?x" gives path "/" and
    // query "x", and "/a?" gives a present but empty query.
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    t.path = path.empty() ? std::string("/") : std::string(path);
    if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
    return t;
}

namespace {

// The raw value of the first "{name}=" of a query.
std::optional<std::string_view> query_value(const std::optional<std::string>& query, std::string_view name) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        // The '=' right after the name keeps "fx=1" from matching "f". "f=" counts and yields an
        // empty value, while a bare "f" does not.
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
            return piece.substr(name.size() + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        // Moves past the '&'; an empty piece from "&&" simply fails the test above.
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace

std::optional<std::string> file_parameter(const std::optional<std::string>& query) {
    const auto value = query_value(query, "f");
    if (!value) return std::nullopt;
    // percent_decode never fails, so the result is present whenever an "f=" piece is.
    return percent_decode(*value);
}

std::optional<uint32_t> preview_width_parameter(const std::optional<std::string>& query) {
    const auto value = query_value(query, "w");
    // At most five digits keeps width at or below 99999, so the loop cannot overflow. "640" gives
    // 640; "0", "00", "+5" and "1e3" give nothing.
    if (!value || value->empty() || value->size() > 5) return std::nullopt;
    uint32_t width = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        width = width * 10 + static_cast<uint32_t>(c - '0');
    }
    if (width == 0) return std::nullopt;
    return width;
}

// Compares the raw value: only "next=1" counts, and "next=01" or "next=%31" do not.
bool preview_next_parameter(const std::optional<std::string>& query) { return query_value(query, "next") == "1"; }

std::optional<std::string_view> usable_range(std::optional<std::string_view> range) {
    if (!range) return std::nullopt;
    // Tab passes; any other control or non-ASCII byte drops the whole header, and the clip server
    // then gets no range.
    for (unsigned char c : *range)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return range;
}

PageResponse serve_clip_request(std::optional<std::string_view> file, std::optional<std::string_view> range) {
    // An absent file is also left to allowed_clip_path to judge.
    const auto path = allowed_clip_path(file);
    if (!path) return forbidden();
    return serve_clip(*path, usable_range(range));
}

ClipStream stream_clip_request(std::optional<std::string_view> file, std::optional<std::string_view> range) {
    const auto path = allowed_clip_path(file);
    if (!path) {
        // Only the response is set; the rest of the ClipStream keeps its defaults.
        ClipStream refused;
        refused.response = forbidden();
        return refused;
    }
    return stream_clip(*path, usable_range(range));
}

PageResponse serve_page_request(std::string_view target, std::optional<std::string_view> range) {
    const RequestTarget t = split_target(target);
    // Fixed routes ignore any query; the chat document is built anew for each request.
    if (t.path == "/" || t.path == "/index.html")
        return text_response(200, "text/html; charset=utf-8", std::string(embedded_page()));
    if (t.path == "/logo.png") return text_response(200, "image/png", std::string(embedded_logo()));
    if (t.path == "/chat") return text_response(200, "application/json", chat_document_json());
    if (t.path == "/clip") {
        const auto file = file_parameter(t.query);
        // The decoded name lives in `file` for the whole call, so the view stays valid.
        return serve_clip_request(file ? std::optional<std::string_view>(*file) : std::nullopt, range);
    }
    if (t.path == "/preview") return serve_preview(t.query);
    if (t.path == "/overlay") return serve_overlay(file_parameter(t.query));
    return not_found();
}

}  // namespace tarvo
