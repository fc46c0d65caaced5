#include "host/page_server.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "chat/chat_state.h"
#include "host/clip_access.h"
#include "host/embedded_ui.h"
#include "host/percent_decode.h"
#include "library/clip_serve.h"
#include "studio/overlays.h"
#include "studio/preview_slot.h"

namespace tarvo {

namespace {

PageResponse not_found() { return text_response(404, "text/plain", "introuvable"); }
PageResponse forbidden() { return text_response(403, "text/plain", "interdit"); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The media type of an overlay image name, or nullptr for any other name.
const char* overlay_media_type(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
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
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

PageResponse serve_overlay(const std::optional<std::string>& file) {
    const std::string name = file.value_or("");
    const char* type = overlay_media_type(name);
    if (!plain_file_name(name) || !type) return forbidden();
    // The file itself must lie in the overlays folder: a link leaving it is
    // refused like any other name outside.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = fs::canonical(overlays_dir(), ec);
    if (ec) return not_found();
    const fs::path path = fs::canonical(folder / name, ec);
    if (ec) return not_found();
    if (path.parent_path() != folder) return forbidden();
    if (!fs::is_regular_file(path, ec)) return not_found();
    std::ifstream in(path, std::ios::binary);
    if (!in) return not_found();
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return not_found();
    return text_response(200, type, std::move(bytes));
}

PageResponse serve_preview() {
    auto image = preview_slot().request();
    if (!image) return text_response(204, "text/plain", "");
    return text_response(200, std::move(image->media_type), std::move(image->bytes));
}

}  // namespace

RequestTarget split_target(std::string_view target) {
    RequestTarget t;
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    t.path = path.empty() ? std::string("/") : std::string(path);
    if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
    return t;
}

std::optional<std::string> file_parameter(const std::optional<std::string>& query) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (piece.starts_with("f=")) return percent_decode(piece.substr(2));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::string_view> usable_range(std::optional<std::string_view> range) {
    if (!range) return std::nullopt;
    for (unsigned char c : *range)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return range;
}

PageResponse serve_clip_request(std::optional<std::string_view> file, std::optional<std::string_view> range) {
    const auto path = allowed_clip_path(file);
    if (!path) return forbidden();
    return serve_clip(*path, usable_range(range));
}

ClipStream stream_clip_request(std::optional<std::string_view> file, std::optional<std::string_view> range) {
    const auto path = allowed_clip_path(file);
    if (!path) {
        ClipStream refused;
        refused.response = forbidden();
        return refused;
    }
    return stream_clip(*path, usable_range(range));
}

PageResponse serve_page_request(std::string_view target, std::optional<std::string_view> range) {
    const RequestTarget t = split_target(target);
    if (t.path == "/" || t.path == "/index.html")
        return text_response(200, "text/html; charset=utf-8", std::string(embedded_page()));
    if (t.path == "/logo.png") return text_response(200, "image/png", std::string(embedded_logo()));
    if (t.path == "/chat") return text_response(200, "application/json", chat_document_json());
    if (t.path == "/clip") {
        const auto file = file_parameter(t.query);
        return serve_clip_request(file ? std::optional<std::string_view>(*file) : std::nullopt, range);
    }
    if (t.path == "/preview") return serve_preview();
    if (t.path == "/overlay") return serve_overlay(file_parameter(t.query));
    return not_found();
}

}  // namespace tarvo
